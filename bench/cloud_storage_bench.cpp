// Cloud storage's foundation: opening the data folder's cloud storage (a
// links.json of 10,000 links, about 5 MB, and a "temporary" folder of 2,000
// files) beside Boost.JSON parsing the same bytes plus "rm -rf" of a copy
// of the same tree; and the dispatcher's cost through the real engine, a
// "cloud-discard-temp" round trip beside a "state" round trip (the
// bridge's own floor for a request that reaches the core), the two sent
// turn about.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 900
// clang-format off
// bench-goal: opening the cloud storage beside parsing its links and removing its temporary tree | BM_OpenCloudStorage:median_us | BM_ParseLinksAndRemoveTree:median_us | ratio <= 2
// bench-goal: "cloud-discard-temp" round trip beside "state" | BM_CloudDiscardTempRoundTrip:median_us | BM_CloudDiscardTempRoundTrip:state_median_us | ratio <= 1.3
// clang-format on
#include "cloud/lifecycle/cloud_service_context.h"
#include "cloud/lifecycle/cloud_storage.h"
#include "cloud/records/links_file.h"
#include "common/async/runtime.h"
#include "engine_bridge.h"
#include "scratch_core.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace cloud = brackmoor::cloud;

constexpr int kLinks = 10'000;
constexpr int kTemporaryFiles = 2'000;

/// The text of 10,000 reference links, each about 500 bytes as written.
std::string links_text() {
  std::vector<cloud::CloudLink> links;
  links.reserve(kLinks);
  for (int n = 0; n < kLinks; ++n) {
    cloud::CloudLink link;
    const std::string number = std::to_string(n);
    link.id = "5b1f0c7e-4d2a-4c8e-9a61-" + std::string(12 - number.size(), '0') + number;
    link.connection_id = "c8d6a1f2-77b3-4e0a-8f59-1d2c3b4a5e6f";
    link.file = cloud::CloudEntry{.id = "id:AAAAAAAAAAAAAAAAAAAA" + number,
                                  .name = "quarterly-report-" + number + ".md",
                                  .folder = false,
                                  .size = 18'000u + static_cast<std::uint64_t>(n),
                                  .revision = "015f3c2a9b8d" + number,
                                  .etag = "",
                                  .mime = "text/markdown",
                                  .modified = "2026-11-30T09:15:00Z",
                                  .parent = "id:BBBBBBBBBBBBBBBBBBBB"};
    link.chat_id = "chat-" + std::to_string(n % 50);
    link.project_id = "p1";
    link.project_path = "/home/someone/projects/site";
    link.mode = "reference";
    link.local_path = "/home/someone/.local/share/wrenhollow/cloud-storage/temporary/" + link.id;
    link.base_hash = std::string(64, 'a');
    link.name = link.file.name;
    link.at = "1796000000.125Z";
    links.push_back(std::move(link));
  }
  return cloud::cloud_links_text(links).value();
}

/// A scratch data folder with the cloud storage's links.json.
class ScratchData {
 public:
  ScratchData() {
    char name[] = "/tmp/brackmoor-cloud-bench-XXXXXX";
    path_ = ::mkdtemp(name);
    fs::create_directories(path_ / "cloud-storage" / "temporary");
    fs::permissions(path_ / "cloud-storage", fs::perms::owner_all);
    fs::permissions(path_ / "cloud-storage" / "temporary", fs::perms::owner_all);
    text_ = links_text();
    std::ofstream(path_ / "cloud-storage" / "links.json", std::ios::binary) << text_;
  }
  ~ScratchData() { fs::remove_all(path_); }

  const fs::path& path() const { return path_; }
  const std::string& text() const { return text_; }

  /// 2,000 small files in `folder`, 200 of them in ten subfolders.
  static void fill_tree(const fs::path& folder) {
    fs::create_directories(folder);
    for (int n = 0; n < kTemporaryFiles; ++n) {
      const fs::path place = n % 10 == 0 ? folder / ("part-" + std::to_string(n % 100)) : folder;
      fs::create_directories(place);
      std::ofstream(place / ("copy-" + std::to_string(n))) << "reference copy " << n;
    }
  }

 private:
  fs::path path_;
  std::string text_;
};

void BM_OpenCloudStorage(benchmark::State& state) {
  brackmoor::common::async::Runtime runtime;
  ScratchData data;
  std::vector<double> micros;
  for (auto _ : state) {
    ScratchData::fill_tree(data.path() / "cloud-storage" / "temporary");
    auto context = std::make_shared<cloud::CloudServiceContext>(
        data.path(), runtime.blocking_pool(), cloud::CloudServiceContext::Engine{}, cloud::open_cloud_storage);
    const auto started = Clock::now();
    auto opened = runtime.block_on(context->cloud_storage(brackmoor::common::async::CancellationToken()));
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    if (!opened || (*opened)->links().size() != kLinks) std::abort();
    state.SetIterationTime(elapsed / 1e6);
    micros.push_back(elapsed);
  }
  brackmoor::bench::report_latencies(state, std::move(micros));
}

void BM_ParseLinksAndRemoveTree(benchmark::State& state) {
  ScratchData data;
  const fs::path copy = data.path() / "copy";
  std::vector<double> micros;
  for (auto _ : state) {
    ScratchData::fill_tree(copy);
    const auto started = Clock::now();
    const boost::json::value parsed = boost::json::parse(data.text());
    benchmark::DoNotOptimize(parsed);
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/rm", "rm", "-rf", copy.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::exists(copy)) std::abort();
    state.SetIterationTime(elapsed / 1e6);
    micros.push_back(elapsed);
  }
  brackmoor::bench::report_latencies(state, std::move(micros));
}

BENCHMARK(BM_ParseLinksAndRemoveTree)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(15);
BENCHMARK(BM_OpenCloudStorage)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(15);

/// A data folder with one project chat, for the real engine.
class ChatData {
 public:
  ChatData() {
    char name[] = "/tmp/brackmoor-bench-XXXXXX";
    path_ = ::mkdtemp(name);
    std::ofstream(fs::path(path_) / "workspace.json")
        << R"({"setupComplete":true,"projects":[{"id":"p1","name":"Project","path":"/tmp","access":"workspace"}],)"
        << R"("chats":[{"id":"chat-0","projectId":"p1","title":"Chat","messages":[],)"
        << R"("createdAt":"2026-12-01T10:00:00.000Z"}],"activeChatId":"chat-0","activeProjectId":"p1"})";
  }
  ~ChatData() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct RoundTrip {
  const char* method;
  boost::json::object args;
  const char* expected;
};

const RoundTrip kStateTrip{"state", {}, R"("ok":true)"};
const RoundTrip kDiscardTrip{
    "cloud-discard-temp", {{"chatId", "chat-0"}, {"ids", boost::json::array()}}, R"("value":true)"};

void timed_request(brackmoor::bench::EngineBridge& engine, const RoundTrip& trip, std::vector<double>& micros) {
  const auto started = Clock::now();
  const std::string reply = engine.request(trip.method, trip.args);
  micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  if (reply.find(trip.expected) == std::string::npos) std::abort();
}

// 10,000 of each, sent turn about to one engine, so that what else the
// machine does weighs on both figures alike: an iteration is one
// "cloud-discard-temp" round trip, and its "state" round trip is the
// baseline ("state_median_us").
void BM_CloudDiscardTempRoundTrip(benchmark::State& state) {
  ChatData data;
  brackmoor::bench::EngineBridge engine(data.path());
  // The first cloud call opens the cloud storage; it is not what is timed.
  std::vector<double> discards;
  std::vector<double> states;
  timed_request(engine, kDiscardTrip, discards);
  timed_request(engine, kStateTrip, states);
  discards.clear();
  states.clear();
  for (auto _ : state) {
    timed_request(engine, kStateTrip, states);
    timed_request(engine, kDiscardTrip, discards);
    state.SetIterationTime(discards.back() / 1e6);
  }
  std::sort(states.begin(), states.end());
  state.counters["state_median_us"] = states[states.size() / 2];
  brackmoor::bench::report_latencies(state, std::move(discards));
}
BENCHMARK(BM_CloudDiscardTempRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10'000);

}  // namespace

BENCHMARK_MAIN();
