// Claude Code rounds through the real engine, against the stand-in program
// bench/claude_stand_in.py that answers every line at once:
// - a tool-less round ("send" to "finished"), beside a script running the
//   same stand-in directly with what the engine makes of a round: the same
//   "--version" probe, the same private settings file and argument list,
//   the initialize request and its reply, the prompt read to its result,
//   the context query, the closed input and the program's exit. The
//   difference is the engine's own share of a round.
// - 10,000 text deltas of 40 bytes streamed by the stand-in, from the first
//   "delta" the host reads to the last, beside the same 10,000 deltas from
//   the fake model server (tests/fakes/fake_model_server.py, also Python)
//   through an "ollama" round of the same engine: the Claude Code reading
//   beside the HTTP stream reading the engine already has.
// - The same with 200,000 deltas of one character each: a flood that the
//   host reads as fast as it can, joined on the link while it falls behind,
//   timed from the prompt to the last delta (joined deltas can reach the
//   host in a few lines, which makes first to last say little).
// The host counts the deltas' characters, not their events: deltas that
// wait for it arrive joined.
// Each figure and its baseline alternate, one of each an iteration, so both
// are timed at the same moments of a machine whose load moves.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 900
// bench-repetitions: 1
// bench-goal: tool-less Claude Code round beside driving the stand-in directly | BM_ClaudeRoundBesideDirect:median_us | BM_ClaudeRoundBesideDirect:direct_median_us | ratio <= 1.3
// bench-goal: 10,000 deltas first to last at the host beside an Ollama round's | BM_DeltaStreams:claude_median_ms | BM_DeltaStreams:ollama_median_ms | ratio <= 1.2
// bench-goal: the prompt to the first Claude Code delta (the program's start included) | BM_DeltaStreams:claude_prompt_to_first_delta_ms | BM_DeltaStreams:ollama_prompt_to_first_delta_ms | -
// bench-goal: 200,000 one-character deltas, the prompt to the last at the host, beside an Ollama round's | BM_OneCharacterFloods:claude_prompt_to_last_delta_ms | BM_OneCharacterFloods:ollama_prompt_to_last_delta_ms | ratio <= 1.2
#include "common/json/json.h"
#include "engine_bridge.h"
#include "program_round.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 50;
constexpr const char* kDeltaMarker = R"("value":{"type":"delta","delta":")";

/// The deltas of one benchmark's streams: how many, of which text (plain
/// letters and digits, so a delta's text needs no escapes), and how many
/// streams of each source.
struct StreamSpec {
  int deltas;
  const char* text;
  int streams;
  std::size_t characters() const { return static_cast<std::size_t>(deltas) * std::string_view(text).size(); }
};
constexpr StreamSpec kDeltaStreams{10000, "0123456789abcdefghijklmnopqrstuvwxyzABCD", 15};  // 40 bytes each
constexpr StreamSpec kOneCharacterFloods{200000, "x", 7};

/// The data folder, a project folder and the stand-in linked as a program
/// named "claude".
struct ClaudeBenchFolder : brackmoor::bench::ProgramBenchFolder {
  ClaudeBenchFolder() : ProgramBenchFolder("claude", "../../bench/claude_stand_in.py", "claude") {}
};

using brackmoor::bench::mutate;

/// A project and a provider in the engine's workspace, and new chats on the
/// provider's one model.
struct BenchChats {
  BenchChats(brackmoor::bench::EngineBridge& bridge, const fs::path& project, bj::object provider, const char* model)
      : bridge(bridge), model(model) {
    bj::value made = mutate(bridge, "project", bj::object{{"path", project.string()}, {"name", "Bench"},
                                                         {"access", "workspace"}});
    project_id = std::string(made.at("projects").as_array().back().at("id").as_string());
    made = mutate(bridge, "provider-save", std::move(provider));
    provider_id = std::string(made.at("providers").as_array().back().at("id").as_string());
  }
  /// A new chat's id.
  std::string next() {
    bj::value made = mutate(
        bridge, "chat-create",
        bj::object{{"projectId", project_id},
                   {"title", "Bench"},
                   {"activate", false},
                   {"selection", bj::object{{"providerId", provider_id}, {"modelId", model}, {"effort", ""}}}});
    return std::string(made.at("createdChatId").as_string());
  }
  brackmoor::bench::EngineBridge& bridge;
  const char* model;
  std::string project_id;
  std::string provider_id;
};

bj::object claude_provider(const ClaudeBenchFolder& folder) {
  return bj::object{{"kind", "claude-code"},
                    {"name", "Claude Code"},
                    {"command", (folder.root / "bin" / "claude").string()},
                    {"models", bj::array{bj::object{{"id", "claude-x-1"},
                                                    {"name", "Claude"},
                                                    {"tools", false},
                                                    {"contextWindow", 200000}}}}};
}

void record_median(benchmark::State& state, std::vector<double>& values, const char* name) {
  std::sort(values.begin(), values.end());
  state.counters[name] = values[values.size() / 2];
}

void send(brackmoor::bench::EngineBridge& bridge, const std::string& chat) {
  const std::string reply = bridge.request("send", bj::object{{"chatId", chat}, {"prompt", "Say done."}});
  if (reply.find(R"("started":true)") == std::string::npos) std::abort();
}

/// One round through the engine, "send" to "finished", in microseconds.
double engine_round_us(brackmoor::bench::EngineBridge& bridge, const std::string& chat) {
  const auto started = Clock::now();
  send(bridge, chat);
  const std::string finished = bridge.until_event("finished");
  const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
  if (finished.find("Done.") == std::string::npos) std::abort();
  return elapsed;
}

void write_json_line(brackmoor::bench::SpawnedEngine& program, const bj::object& message) {
  program.write_all(brackmoor::common::json::to_string(message) + "\n");
}

/// The program's "--version" answer read to its exit, as detection does.
void probe_version(const std::string& program) {
  auto probe = brackmoor::bench::SpawnedEngine::start({program, "--version"});
  if (probe.read_line().find("(Claude Code)") == std::string::npos) std::abort();
  ::waitpid(probe.pid, nullptr, 0);
  ::close(probe.to);
  ::close(probe.from);
}

/// The control request line with a fresh id; the id.
std::string control_request(brackmoor::bench::SpawnedEngine& program, int number, bj::object request) {
  const std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + number);
  write_json_line(program, bj::object{{"type", "control_request"}, {"request_id", id}, {"request", std::move(request)}});
  return id;
}

void read_until(brackmoor::bench::SpawnedEngine& program, const std::string& marker) {
  while (program.read_line().find(marker) == std::string::npos) {
  }
}

/// The same stand-in run as the engine runs it for one round: its version
/// probe, its private settings folder and file, the round's argument list,
/// the initialize request with the hook, the prompt read to its result, the
/// context query, the closed input, the exit and the folder's removal; in
/// microseconds. `number` counts the control requests for their ids.
double direct_round_us(const std::string& program, const bj::value& hooks, int& number) {
  const auto started = Clock::now();
  probe_version(program);
  char settings_folder[] = "/tmp/brackmoor-claude-settings-bench-XXXXXX";
  if (::mkdtemp(settings_folder) == nullptr) std::abort();
  const std::string settings = std::string(settings_folder) + "/settings.json";
  std::ofstream(settings) << R"({"autoCompactEnabled":true})";
  auto claude = brackmoor::bench::SpawnedEngine::start(
      {program, "--print", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
       "--include-partial-messages", "--permission-prompt-tool", "stdio", "--no-session-persistence",
       "--strict-mcp-config", "--setting-sources=", "--no-chrome", "--model", "claude-x-1", "--permission-mode",
       "default", "--disallowedTools", "Agent,Task,TaskOutput,TaskStop,EnterWorktree,ExitWorktree", "--autocompact",
       "140000", "--safe-mode", "--tools", "", "--disallowedTools", "mcp__*", "--settings", settings});
  const std::string initialize = control_request(
      claude, ++number,
      bj::object{{"subtype", "initialize"},
                 {"appendSystemPrompt", "Wrenhollow application instructions:\nBe brief."},
                 {"hooks", hooks}});
  read_until(claude, initialize);
  write_json_line(claude, bj::object{{"type", "user"},
                                     {"uuid", "00000000-0000-4000-8000-000000000000"},
                                     {"session_id", ""},
                                     {"parent_tool_use_id", nullptr},
                                     {"message", bj::object{{"role", "user"},
                                                            {"content", bj::array{bj::object{
                                                                            {"type", "text"},
                                                                            {"text", "User:\nSay done."}}}}}}});
  read_until(claude, R"("type":"result")");
  const std::string usage =
      control_request(claude, ++number, bj::object{{"subtype", "get_context_usage"}, {"detail", "summary"}});
  read_until(claude, usage);
  ::close(claude.to);
  ::waitpid(claude.pid, nullptr, 0);
  ::close(claude.from);
  fs::remove_all(settings_folder);
  return std::chrono::duration<double, std::micro>(Clock::now() - started).count();
}

/// A round through the engine and the stand-in driven directly, one of each
/// an iteration; the iteration's time is the engine's round.
void BM_ClaudeRoundBesideDirect(benchmark::State& state) {
  ::unsetenv("BRACKMOOR_STAND_IN_DELTAS");
  ClaudeBenchFolder folder;
  brackmoor::bench::EngineBridge bridge((folder.root / "data").string());
  const std::string chat = BenchChats(bridge, folder.root / "project", claude_provider(folder), "claude-x-1").next();
  const std::string program = (folder.root / "bin" / "claude").string();
  const bj::value hooks = brackmoor::common::json::parse(
                              R"({"PreToolUse":[{"matcher":".*","hookCallbackIds":["brackmoor_pretool"]}]})")
                              .value();
  int number = 0;
  std::vector<double> engine_micros;
  std::vector<double> direct_micros;
  for (auto _ : state) {
    engine_micros.push_back(engine_round_us(bridge, chat));
    direct_micros.push_back(direct_round_us(program, hooks, number));
    state.SetIterationTime(engine_micros.back() / 1e6);
  }
  record_median(state, engine_micros, "median_us");
  record_median(state, direct_micros, "direct_median_us");
}
BENCHMARK(BM_ClaudeRoundBesideDirect)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kRounds);

/// One stream's times at the host: its "delta" events first to last, and
/// from the prompt to the first and to the last, in milliseconds.
struct StreamTimes {
  double first_to_last_ms = 0;
  double prompt_to_first_ms = 0;
  double prompt_to_last_ms = 0;
};

/// The length of a delta event's text (one without escapes); none for
/// another line.
std::optional<std::size_t> delta_characters(const std::string& event) {
  const std::size_t at = event.find(kDeltaMarker);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t begin = at + std::string_view(kDeltaMarker).size();
  return event.find('"', begin) - begin;
}

/// Sends the prompt in a new chat (a chat that kept the answers would
/// compact its history) and times the host's "delta" events up to the
/// round's "finished"; nothing when the round failed or its deltas did not
/// carry `spec`'s text whole (`error` says why). The time to the first
/// delta shows a stream that reaches the host late in one burst, which would
/// look quick first to last.
std::optional<StreamTimes> time_delta_stream(brackmoor::bench::EngineBridge& bridge, BenchChats& chats,
                                             const StreamSpec& spec, std::string& error) {
  const std::string chat = chats.next();  // before the prompt: its time is not the stream's
  const auto sent = Clock::now();
  send(bridge, chat);
  std::size_t characters = 0;
  Clock::time_point first;
  Clock::time_point last;
  for (;;) {
    const std::string event = bridge.next_event();
    if (const auto carried = delta_characters(event)) {
      last = Clock::now();
      if (characters == 0) first = last;
      characters += *carried;
    } else if (event.find(R"("value":{"type":"error")") != std::string::npos) {
      error = event;
    } else if (event.find(R"("value":{"type":"finished")") != std::string::npos) {
      break;
    }
  }
  if (!error.empty() || characters != spec.characters()) {
    if (error.empty()) error = std::to_string(characters) + " characters of deltas";
    return std::nullopt;
  }
  return StreamTimes{std::chrono::duration<double, std::milli>(last - first).count(),
                     std::chrono::duration<double, std::milli>(first - sent).count(),
                     std::chrono::duration<double, std::milli>(last - sent).count()};
}

/// The fake model server on loopback with a script of `rounds` Ollama chat
/// rounds, each the deltas of `spec`; stopped and reaped when done.
struct FakeModelServer {
  FakeModelServer(const fs::path& folder, int rounds, const StreamSpec& spec) {
    const std::string delta = R"({"model":"m1","message":{"role":"assistant","content":")" + std::string(spec.text) +
                              R"("},"done":false})" + "\n";
    const std::string done = R"({"model":"m1","message":{"role":"assistant","content":""},"done":true,)"
                             R"("done_reason":"stop","prompt_eval_count":10,"eval_count":)" +
                             std::to_string(spec.deltas) + "}\n";
    bj::array steps;
    for (int round = 0; round < rounds; ++round) {
      steps.push_back(bj::object{
          {"expect", bj::object{{"method", "POST"}, {"path", "/api/chat"}}},
          {"reply", bj::object{{"headers", bj::object{{"content-type", "application/x-ndjson"}}},
                               {"chunks", bj::array{bj::object{{"repeatData", delta}, {"count", spec.deltas}},
                                                    bj::object{{"data", done}}}}}}});
      steps.push_back(bj::object{{"expect", bj::object{{"method", "GET"}, {"path", "/api/ps"}}},
                                 {"reply", bj::object{{"json", bj::object{{"models", bj::array()}}}}},
                                 {"repeat", "any"}});
    }
    const std::string script = (folder / "script.json").string();
    std::ofstream(script) << brackmoor::common::json::to_string(bj::object{{"steps", std::move(steps)}});
    process = brackmoor::bench::SpawnedEngine::start(
        {"/usr/bin/python3", brackmoor::bench::beside_program("../../tests/fakes/fake_model_server.py"), "--script",
         script, "--record", "/dev/null", "--ready-file", (folder / "ready.json").string()});
    const std::string ready = process.read_line();
    const auto at = ready.find(R"("baseUrl": ")");
    if (at == std::string::npos) std::abort();
    const auto begin = at + 12;
    base_url = ready.substr(begin, ready.find('"', begin) - begin);
  }
  ~FakeModelServer() {
    ::kill(process.pid, SIGTERM);
    ::waitpid(process.pid, nullptr, 0);
    ::close(process.to);
    ::close(process.from);
  }
  brackmoor::bench::SpawnedEngine process;
  std::string base_url;
};

/// The deltas of `spec` in a Claude Code round and in an Ollama round, one
/// of each an iteration, each engine on its own data folder; the iteration's
/// time is the Claude Code stream's. A round that fails ends the benchmark.
void time_delta_streams(benchmark::State& state, const StreamSpec& spec) {
  ::setenv("BRACKMOOR_STAND_IN_DELTAS", std::to_string(spec.deltas).c_str(), 1);
  ::setenv("BRACKMOOR_STAND_IN_TEXT", spec.text, 1);
  ClaudeBenchFolder claude_folder;
  brackmoor::bench::EngineBridge claude_bridge((claude_folder.root / "data").string());
  ::unsetenv("BRACKMOOR_STAND_IN_DELTAS");
  BenchChats claude_chats(claude_bridge, claude_folder.root / "project", claude_provider(claude_folder), "claude-x-1");

  ClaudeBenchFolder ollama_folder;
  FakeModelServer server(ollama_folder.root, spec.streams + 1, spec);
  brackmoor::bench::EngineBridge ollama_bridge((ollama_folder.root / "data").string());
  BenchChats ollama_chats(ollama_bridge, ollama_folder.root / "project",
                          bj::object{{"kind", "ollama"},
                                     {"protocol", "ollama"},
                                     {"mode", "local"},
                                     {"name", "Ollama"},
                                     {"url", server.base_url},
                                     {"models", bj::array{bj::object{{"id", "m1"}, {"name", "M1"}, {"tools", true}}}}},
                          "m1");

  std::vector<double> claude_ms;
  std::vector<double> ollama_ms;
  std::vector<double> claude_first_ms;
  std::vector<double> ollama_first_ms;
  std::vector<double> claude_whole_ms;
  std::vector<double> ollama_whole_ms;
  for (auto _ : state) {
    std::string error;
    const std::optional<StreamTimes> claude = time_delta_stream(claude_bridge, claude_chats, spec, error);
    const std::optional<StreamTimes> ollama =
        claude ? time_delta_stream(ollama_bridge, ollama_chats, spec, error) : std::nullopt;
    if (!claude || !ollama) {
      // Skipped, not aborted: the fake model server is stopped on the way out.
      state.SkipWithError(("the round failed: " + error).c_str());
      break;
    }
    claude_ms.push_back(claude->first_to_last_ms);
    ollama_ms.push_back(ollama->first_to_last_ms);
    claude_first_ms.push_back(claude->prompt_to_first_ms);
    ollama_first_ms.push_back(ollama->prompt_to_first_ms);
    claude_whole_ms.push_back(claude->prompt_to_last_ms);
    ollama_whole_ms.push_back(ollama->prompt_to_last_ms);
    state.SetIterationTime(claude->first_to_last_ms / 1e3);
  }
  if (claude_ms.size() != static_cast<std::size_t>(spec.streams)) return;
  record_median(state, claude_ms, "claude_median_ms");
  record_median(state, ollama_ms, "ollama_median_ms");
  record_median(state, claude_first_ms, "claude_prompt_to_first_delta_ms");
  record_median(state, ollama_first_ms, "ollama_prompt_to_first_delta_ms");
  record_median(state, claude_whole_ms, "claude_prompt_to_last_delta_ms");
  record_median(state, ollama_whole_ms, "ollama_prompt_to_last_delta_ms");
}

void BM_DeltaStreams(benchmark::State& state) { time_delta_streams(state, kDeltaStreams); }
BENCHMARK(BM_DeltaStreams)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kDeltaStreams.streams);

void BM_OneCharacterFloods(benchmark::State& state) { time_delta_streams(state, kOneCharacterFloods); }
BENCHMARK(BM_OneCharacterFloods)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kOneCharacterFloods.streams);

}  // namespace

BENCHMARK_MAIN();
