// A tool-less Devin round through the real engine ("send" to "finished"),
// against the stand-in agent bench/devin_stand_in.mjs that answers at once,
// beside the same agent driven directly with the same three requests, from
// its spawn to its exit. The stand-in is a Node program, as the Devin
// program is a program of its own start-up cost; the difference is the
// engine's own share of a round.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 600
// bench-repetitions: 1
// bench-goal: tool-less Devin round beside driving the agent directly | BM_DevinRoundThroughEngine:median_us | BM_AgentDrivenDirectly:median_us | ratio <= 1.3
// bench-goal: the engine's share of that round | BM_DevinRoundThroughEngine:median_us | BM_AgentDrivenDirectly:median_us | difference <= 30 ms
#include "common/json/json.h"
#include "spawned_engine.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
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
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 50;

/// A scratch folder holding the data folder, a project folder and the
/// stand-in agent linked as a program named "devin".
struct DevinBenchFolder {
  DevinBenchFolder() {
    char folder[] = "/tmp/brackmoor-devin-bench-XXXXXX";
    root = ::mkdtemp(folder);
    fs::create_directories(root / "data");
    fs::create_directories(root / "project");
    fs::create_directories(root / "bin");
    std::ofstream(root / "project" / "README.md") << "# Bench\n";
    fs::create_symlink(brackmoor::bench::beside_program("../../bench/devin_stand_in.mjs"), root / "bin" / "devin");
  }
  ~DevinBenchFolder() { fs::remove_all(root); }
  fs::path root;
};

/// The engine as the shell drives it; host requests on the way are
/// answered with null.
class DevinBridge {
 public:
  explicit DevinBridge(const std::string& data) : process_(brackmoor::bench::SpawnedEngine::start()) {
    to_ = ::fdopen(::dup(process_.to), "w");
    from_ = ::fdopen(::dup(process_.from), "r");
    if (!to_ || !from_) std::abort();
    write_line(brackmoor::bench::bootstrap_line(brackmoor::bench::runtime_path(), data));
    if (request("boot-ready", bj::object()).find(R"("ok":true)") == std::string::npos) std::abort();
  }
  ~DevinBridge() {
    std::fclose(to_);
    std::fclose(from_);
    process_.stop();
  }

  /// Sends one request and returns its reply line.
  std::string request(const char* method, const bj::object& args) {
    const auto id = ++last_id_;
    bj::object invoke{{"type", "invoke"}, {"id", id},    {"window", "main"}, {"channel", "brackmoor:invoke"},
                      {"method", method}, {"args", args}};
    write_line(brackmoor::common::json::to_string(invoke) + "\n");
    const std::string marker = R"("type":"result","id":)" + std::to_string(id) + ",";
    for (;;) {
      std::string text = read_line();
      if (text.find(marker) != std::string::npos) return text;
      if (text.find(R"("type":"host")") != std::string::npos) answer_host(text);
    }
  }

  /// The value of a mutation's reply; aborts when it failed.
  bj::value mutate(const char* operation, bj::object value) {
    const std::string reply = request("mutate", bj::object{{"operation", operation}, {"value", std::move(value)}});
    auto parsed = brackmoor::common::json::parse(std::string_view(reply).substr(0, reply.size() - 1));
    if (!parsed) std::abort();
    const bj::value& answer = parsed->at("value");
    if (answer.at("ok") != true) std::abort();
    return answer.at("value");
  }

  /// Reads until the window event of `type`; its line.
  std::string until_event(std::string_view type) {
    const std::string marker = std::string(R"("value":{"type":")") + std::string(type) + "\"";
    for (;;) {
      std::string text = read_line();
      if (text.find(R"("type":"event")") != std::string::npos && text.find(marker) != std::string::npos) return text;
      if (text.find(R"("type":"host")") != std::string::npos) answer_host(text);
    }
  }

 private:
  void write_line(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), to_) != text.size() || std::fflush(to_) != 0) std::abort();
  }
  std::string read_line() {
    char* data = nullptr;
    std::size_t capacity = 0;
    const ssize_t length = ::getline(&data, &capacity, from_);
    if (length <= 0) std::abort();
    std::string text(data, static_cast<std::size_t>(length));
    std::free(data);
    return text;
  }
  void answer_host(const std::string& text) { write_line(brackmoor::bench::host_answer_line(text)); }

  brackmoor::bench::SpawnedEngine process_;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::uint64_t last_id_ = 0;
};

void record_median(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
}

void BM_DevinRoundThroughEngine(benchmark::State& state) {
  DevinBenchFolder folder;
  DevinBridge bridge((folder.root / "data").string());
  bj::value made = bridge.mutate("project", bj::object{{"path", (folder.root / "project").string()},
                                                       {"name", "Bench"},
                                                       {"access", "workspace"}});
  const std::string project(made.at("projects").as_array().back().at("id").as_string());
  made = bridge.mutate("provider-save",
                       bj::object{{"kind", "devin"},
                                  {"name", "Devin"},
                                  {"command", (folder.root / "bin" / "devin").string()},
                                  {"models", bj::array{bj::object{{"id", "swe-1.5"}, {"name", "SWE"}, {"tools", false}}}}});
  const std::string provider(made.at("providers").as_array().back().at("id").as_string());
  made = bridge.mutate("chat-create",
                       bj::object{{"projectId", project},
                                  {"title", "Bench"},
                                  {"activate", false},
                                  {"selection", bj::object{{"providerId", provider}, {"modelId", "swe-1.5"}, {"effort", ""}}}});
  const std::string chat(made.at("createdChatId").as_string());

  std::vector<double> micros;
  for (auto _ : state) {
    const auto started = Clock::now();
    const std::string reply = bridge.request("send", bj::object{{"chatId", chat}, {"prompt", "Say done."}});
    if (reply.find(R"("started":true)") == std::string::npos) std::abort();
    const std::string finished = bridge.until_event("finished");
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    if (finished.find("Done.") == std::string::npos) std::abort();
    state.SetIterationTime(elapsed / 1e6);
    micros.push_back(elapsed);
  }
  record_median(state, micros);
}
BENCHMARK(BM_DevinRoundThroughEngine)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kRounds);

/// Reads one line from `fd` into `buffer`'s front; aborts at the end.
std::string read_agent_line(int fd, std::string& buffer) {
  for (;;) {
    const auto feed = buffer.find('\n');
    if (feed != std::string::npos) {
      std::string line = buffer.substr(0, feed);
      buffer.erase(0, feed + 1);
      return line;
    }
    char chunk[1 << 14];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) std::abort();
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

void write_agent_line(int fd, const bj::object& message) {
  const std::string line = brackmoor::common::json::to_string(message) + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
}

/// The same agent spawned in the project folder, sent the same three
/// requests (the same "initialize" line, "session/new" without servers, a
/// prompt of the same blocks' shape), its answers read, its input closed and
/// its exit awaited.
void BM_AgentDrivenDirectly(benchmark::State& state) {
  DevinBenchFolder folder;
  const std::string program = (folder.root / "bin" / "devin").string();
  const std::string cwd = (folder.root / "project").string();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto started = Clock::now();
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> words{program, "acp", "--model", "swe-1.5"};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    std::string buffer;
    write_agent_line(in[1], bj::object{{"jsonrpc", "2.0"}, {"id", "wrenhollow-1"}, {"method", "initialize"},
                                       {"params", brackmoor::common::json::parse(
                                                      R"({"protocolVersion":1,"clientInfo":{"name":"Wrenhollow",)"
                                                      R"("version":"0.9.2"},"clientCapabilities":{"fs":{)"
                                                      R"("readTextFile":false,"writeTextFile":false},"terminal":false}})")
                                                      .value()}});
    (void)read_agent_line(out[0], buffer);
    write_agent_line(in[1], bj::object{{"jsonrpc", "2.0"}, {"id", "wrenhollow-2"}, {"method", "session/new"},
                                       {"params", bj::object{{"cwd", cwd}, {"mcpServers", bj::array()}}}});
    (void)read_agent_line(out[0], buffer);
    bj::array prompt{bj::object{{"type", "text"}, {"text", "Wrenhollow application instructions:\nBe brief."}},
                     bj::object{{"type", "text"}, {"text", "user:\nSay done."}}};
    write_agent_line(in[1], bj::object{{"jsonrpc", "2.0"}, {"id", "wrenhollow-3"}, {"method", "session/prompt"},
                                       {"params", bj::object{{"sessionId", "stand-in-session"}, {"prompt", prompt}}}});
    while (read_agent_line(out[0], buffer).find(R"("id":"wrenhollow-3")") == std::string::npos) {
    }
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    state.SetIterationTime(elapsed / 1e6);
    micros.push_back(elapsed);
  }
  record_median(state, micros);
}
BENCHMARK(BM_AgentDrivenDirectly)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kRounds);

}  // namespace

BENCHMARK_MAIN();
