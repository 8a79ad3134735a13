// "steer-prompt" through the real engine on a running Codex turn whose
// stand-in app server (bench/codex_stand_in.mjs, holding its turn open)
// accepts "turn/steer" at once: the round trip (the checks, the steering
// message saved, the text delivered and its answer), beside "queue-prompt"
// on the same chat in the same run, taken out again untimed. Both save the
// workspace once; they alternate, so both see the same chat.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 600
// bench-repetitions: 1
// bench-goal: "steer-prompt" on a running Codex turn beside "queue-prompt" on the same chat | BM_SteerBesideQueue:steer_median_us | BM_SteerBesideQueue:queue_median_us | ratio <= 1.5
#include "common/json/json.h"
#include "engine_bridge.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

constexpr int kSteers = 100;

/// The id of the prompt a "queue-prompt" answer's state holds last.
std::string last_queued(const std::string& reply, const std::string& chat) {
  auto parsed = brackmoor::common::json::parse(std::string_view(reply).substr(0, reply.size() - 1));
  if (!parsed) std::abort();
  for (const auto& entry : parsed->at("value").at("value").at("chats").as_array()) {
    if (entry.at("id").as_string() == chat) return std::string(entry.at("promptQueue").as_array().back().at("id").as_string());
  }
  std::abort();
}

double median(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  return micros[micros.size() / 2];
}

void BM_SteerBesideQueue(benchmark::State& state) {
  char folder[] = "/tmp/brackmoor-codex-steer-bench-XXXXXX";
  const fs::path root = ::mkdtemp(folder);
  fs::create_directories(root / "data");
  fs::create_directories(root / "project");
  fs::create_directories(root / "bin");
  fs::create_symlink(brackmoor::bench::beside_program("../../bench/codex_stand_in.mjs"), root / "bin" / "codex");
  ::setenv("CODEX_STAND_IN_HOLD", "1", 1);
  {
    brackmoor::bench::EngineBridge bridge((root / "data").string());
    const std::string chat = brackmoor::bench::make_chat(
        bridge, (root / "project").string(),
        bj::object{{"kind", "codex"},
                   {"command", (root / "bin" / "codex").string()},
                   {"models", bj::array{bj::object{{"id", "gpt-bench"}, {"name", "Bench"}, {"tools", false}}}}});
    if (bridge.request("send", bj::object{{"chatId", chat}, {"prompt", "Work."}}).find(R"("started":true)") ==
        std::string::npos) {
      std::abort();
    }
    const bj::object steer{{"chatId", chat}, {"prompt", "Also check the tests."}};
    // The turn takes steering once Codex gave it its id.
    while (bridge.request("steer-prompt", steer).find(R"("steered":true)") == std::string::npos) {
    }
    const bj::object queue{{"chatId", chat}, {"prompt", "Also check the tests."}};
    std::vector<double> steered;
    std::vector<double> queued;
    for (auto _ : state) {
      auto started = Clock::now();
      if (bridge.request("steer-prompt", steer).find(R"("steered":true)") == std::string::npos) std::abort();
      const double steer_elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
      started = Clock::now();
      const std::string reply = bridge.request("queue-prompt", queue);
      const double queue_elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
      if (reply.find(R"("ok":true)") == std::string::npos) std::abort();
      const bj::object removal{{"chatId", chat}, {"id", last_queued(reply, chat)}};
      if (bridge.request("queue-remove", removal).find(R"("ok":true)") == std::string::npos) std::abort();
      state.SetIterationTime(steer_elapsed / 1e6);
      steered.push_back(steer_elapsed);
      queued.push_back(queue_elapsed);
    }
    state.counters["steer_median_us"] = median(steered);
    state.counters["queue_median_us"] = median(queued);
    (void)bridge.request("stop", bj::object{{"chatId", chat}});
    (void)bridge.until_event("finished");
  }
  ::unsetenv("CODEX_STAND_IN_HOLD");
  fs::remove_all(root);
}
BENCHMARK(BM_SteerBesideQueue)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kSteers);

}  // namespace

BENCHMARK_MAIN();
