// A whole chat turn through the real engine over its pipes, as the shell
// drives it, against a model API on loopback inside this program (an Ollama
// API that answers at once and times its own work, so that its share can be
// taken off): the engine's overhead of one round, "send" to "finished" on a
// chat of 200 messages, beside the "state" round trip of the same engine
// (the bridge's floor); the hand-over from one turn's "finished" to the
// "started" of the prompt queued meanwhile; and the same turn in a workspace
// grown by an old answer of 10 or 100 MB, beside the same turn in the plain
// workspace. The engine's lines are read as the shell's engine thread reads
// them: its line assembler, each line parsed.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 900
// bench-goal: engine overhead of one turn round | BM_TurnRoundEngineOverhead/1:median_us | BM_TurnRoundEngineOverhead/1:state_median_us | < 15 ms
// bench-goal: the same round beside it with local history off | BM_TurnRoundEngineOverhead/1:median_us | BM_TurnRoundEngineOverhead/0:median_us | -
// bench-goal: finished to the queued turn's started | BM_QueuedTurnHandOver:median_us | BM_QueuedTurnHandOver:state_median_us | < 5 ms
// bench-goal: turn with 10 MB more workspace beside 1.5x the plain turn + 20 ms | BM_TurnInLargeWorkspace/10:median_us | BM_TurnInLargeWorkspace/10:allowance_us | ratio <= 1
// bench-goal: turn with 100 MB more workspace beside the plain turn | BM_TurnInLargeWorkspace/100:median_us | BM_TurnInLargeWorkspace/0:median_us | -
// bench-goal: peak memory with 100 MB beside 2.5x the workspace + 64 MiB | BM_TurnInLargeWorkspace/100:peak_memory_mib | BM_TurnInLargeWorkspace/100:memory_allowance_mib | ratio <= 1
#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/saving.h"
#include "common/async/runtime.h"
#include "common/json/json.h"

#include "shell/link/native_frames.h"

#include "scratch_core.h"
#include "spawned_engine.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kTurnChat = "chat-long";
constexpr const char* kWarmChat = "chat-warm";
constexpr const char* kModelId = "m1";
constexpr int kHistoryMessages = 200;
constexpr int kAnswerTokens = 200;
/// Turns one engine serves before a fresh one starts over the original
/// workspace, so the timed chat stays within a few messages of 200.
constexpr int kTurnsPerEngine = 6;
/// "state" round trips timed after each turn, on the same engine.
constexpr int kStateTripsPerTurn = 4;

[[noreturn]] void fail(std::string_view what) {
  std::fprintf(stderr, "chat_turn_bench: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

double micros_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

/// The median and 90th percentile of `micros` as counters named after `name`.
void report(benchmark::State& state, const std::string& name, std::vector<double> micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters[name + "median_us"] = micros[micros.size() / 2];
  state.counters[name + "p90_us"] = micros[micros.size() * 9 / 10];
}

// ---------------------------------------------------------------------------
// The model API on loopback

/// The NDJSON answer: kAnswerTokens lines of one word each, then the closing
/// line with the token counts, each line one chunk as Ollama sends them.
std::string chat_answer_bytes() {
  static constexpr std::string_view kWords[] = {"The ",   "parser ", "now ",   "reports ", "the ",  "line ",
                                                "and ",   "column ", "of ",    "each ",    "error ", "it ",
                                                "finds, ", "so ",    "the ",   "editor ",  "can ",  "jump "};
  std::string body;
  auto add_chunk = [&body](const std::string& line) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", line.size());
    body += size;
    body += line;
    body += "\r\n";
  };
  for (int i = 0; i < kAnswerTokens; ++i) {
    bj::object line{{"model", kModelId},
                    {"created_at", "2026-12-01T10:00:00.000000Z"},
                    {"message", bj::object{{"role", "assistant"},
                                           {"content", kWords[static_cast<std::size_t>(i) % std::size(kWords)]}}},
                    {"done", false}};
    add_chunk(brackmoor::common::json::to_string(line) + "\n");
  }
  bj::object done{{"model", kModelId},
                  {"created_at", "2026-12-01T10:00:01.000000Z"},
                  {"message", bj::object{{"role", "assistant"}, {"content", ""}}},
                  {"done", true},
                  {"done_reason", "stop"},
                  {"prompt_eval_count", 9000},
                  {"eval_count", kAnswerTokens}};
  add_chunk(brackmoor::common::json::to_string(done) + "\n");
  body += "0\r\n\r\n";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
}

constexpr std::string_view kPsAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 13\r\n\r\n{\"models\":[]}";
constexpr std::string_view kNotFoundAnswer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

/// When the last round's requests reached the model API and were answered.
struct RoundMarks {
  Clock::time_point chat_in, chat_out, ps_in, ps_out;
};

/// An Ollama API on 127.0.0.1 that answers POST /api/chat and GET /api/ps at
/// once (one thread per connection, keep-alive), and adds up the time it
/// spends on each request from the last byte read to the last byte written.
class LoopbackModelApi {
 public:
  LoopbackModelApi() : chat_answer_(chat_answer_bytes()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      fail("the model API cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackModelApi() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
      held_ = false;
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    released_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
    ::close(listener_);
  }
  LoopbackModelApi(const LoopbackModelApi&) = delete;
  LoopbackModelApi& operator=(const LoopbackModelApi&) = delete;

  /// The base address a provider record names.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  /// Makes the next chat request wait for release_answer() before it is answered.
  void hold_next_answer() {
    std::lock_guard guard(mutex_);
    held_ = true;
  }
  /// Lets a held chat request be answered.
  void release_answer() {
    {
      std::lock_guard guard(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  /// The server's own time since the last call, in microseconds.
  double take_own_micros() { return static_cast<double>(own_nanos_.exchange(0)) / 1000.0; }
  /// The marks of the last chat request and the last /api/ps request.
  RoundMarks marks() {
    std::lock_guard guard(mutex_);
    return marks_;
  }
  /// Chat requests answered so far.
  std::uint64_t chat_requests() const { return chat_requests_.load(); }
  /// The body size of the last chat request.
  std::size_t last_chat_body_bytes() const { return last_chat_body_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;  // shut down
      std::lock_guard guard(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      connections_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string buffer;
    char chunk[1 << 16];
    for (;;) {
      const auto head_end = buffer.find("\r\n\r\n");
      std::size_t body_length = 0;
      if (head_end != std::string::npos) body_length = content_length(std::string_view(buffer).substr(0, head_end));
      if (head_end == std::string::npos || buffer.size() < head_end + 4 + body_length) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      const std::string_view head = std::string_view(buffer).substr(0, head_end);
      if (!answer(fd, head, body_length)) break;
      buffer.erase(0, head_end + 4 + body_length);
    }
    std::lock_guard guard(mutex_);
    std::erase(connections_, fd);
    ::close(fd);
  }

  /// Answers one whole request; false when the connection is gone.
  bool answer(int fd, std::string_view head, std::size_t body_length) {
    const bool chat = head.starts_with("POST /api/chat HTTP/1.1\r\n");
    if (chat) {
      std::unique_lock lock(mutex_);
      released_.wait(lock, [this] { return !held_; });
    }
    const auto started = Clock::now();
    std::string_view reply = kNotFoundAnswer;
    const bool ps = head.starts_with("GET /api/ps HTTP/1.1\r\n");
    if (chat) {
      reply = chat_answer_;
      last_chat_body_ = body_length;
      ++chat_requests_;
    } else if (ps) {
      reply = kPsAnswer;
    } else {
      std::fprintf(stderr, "chat_turn_bench: unexpected request %.*s\n",
                   static_cast<int>(head.find('\r')), head.data());
    }
    while (!reply.empty()) {
      const ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      reply.remove_prefix(static_cast<std::size_t>(n));
    }
    const auto answered = Clock::now();
    own_nanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(answered - started).count();
    std::lock_guard guard(mutex_);
    if (chat) {
      marks_.chat_in = started;
      marks_.chat_out = answered;
    } else if (ps) {
      marks_.ps_in = started;
      marks_.ps_out = answered;
    }
    return true;
  }

  static std::size_t content_length(std::string_view head) {
    std::string lower(head);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("\r\ntransfer-encoding:") != std::string::npos) fail("a chunked request body");
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  }

  const std::string chat_answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  bool stopping_ = false;
  RoundMarks marks_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::atomic<std::int64_t> own_nanos_{0};
  std::atomic<std::uint64_t> chat_requests_{0};
  std::atomic<std::size_t> last_chat_body_{0};
};

// ---------------------------------------------------------------------------
// The data folder

/// A user's question and an assistant's answer of the length a working chat has.
bj::object history_message(int index) {
  const bool user = index % 2 == 0;
  const std::string n = std::to_string(index / 2);
  std::string content =
      user ? "Step " + n + ": please make the parser report the line and column of each error it finds in module " +
                 n + "."
           : "Done for module " + n +
                 ": the parser now keeps the position of every token, reports the line and column of the first "
                 "unexpected one, and the three tests that covered the old message were updated to the new text.";
  bj::object message{{"id", std::string(kTurnChat) + "-" + std::to_string(index)},
                     {"role", user ? "user" : "assistant"},
                     {"content", std::move(content)}};
  if (!user) message["status"] = "completed";
  message["at"] = "2026-12-01T10:00:00.000Z";
  return message;
}

/// An old chat whose one answer is `bytes` long: a workspace that has grown.
bj::object archive_chat(const bj::object& selection, std::size_t bytes) {
  static constexpr std::string_view kLine = "The build log of the release, kept for the record: step passed.\n";
  std::string content;
  content.reserve(bytes);
  while (content.size() + kLine.size() <= bytes) content += kLine;
  content.append(bytes - content.size(), '.');
  bj::array messages{bj::object{{"id", "archive-0"}, {"role", "user"}, {"content", "Paste the log."}, {"at", "2026-11-01T09:00:00.000Z"}},
                     bj::object{{"id", "archive-1"},
                                {"role", "assistant"},
                                {"content", std::move(content)},
                                {"status", "completed"},
                                {"at", "2026-11-01T09:00:01.000Z"}}};
  return bj::object{{"id", "chat-archive"},       {"projectId", "p1"},        {"title", "Release log"},
                    {"selection", selection}, {"access", "inherit"}, {"messages", std::move(messages)},
                    {"createdAt", "2026-11-01T09:00:00.000Z"}};
}

/// One project, the Ollama provider on `base_url`, the timed chat with 200
/// messages and a short chat for the untimed first turn of each engine;
/// with `archive_bytes`, an old chat holding one answer that long. Local
/// history, on unless the workspace turns it off, checkpoints the project
/// before and after each turn.
std::string turn_workspace_text(const std::string& base_url, const std::string& project,
                                std::size_t archive_bytes = 0, bool local_history = true) {
  const bj::object selection{{"providerId", "ollama-bench"}, {"modelId", kModelId}, {"effort", ""}};
  bj::array history;
  for (int i = 0; i < kHistoryMessages; ++i) history.push_back(history_message(i));
  bj::array warm_history{bj::object{{"id", "warm-0"}, {"role", "user"}, {"content", "Hello."}, {"at", "2026-12-01T09:00:00.000Z"}},
                         bj::object{{"id", "warm-1"},
                                    {"role", "assistant"},
                                    {"content", "Hello. What shall we work on?"},
                                    {"status", "completed"},
                                    {"at", "2026-12-01T09:00:01.000Z"}}};
  bj::object provider{
      {"id", "ollama-bench"}, {"kind", "ollama"}, {"protocol", "ollama"}, {"mode", "local"},
      {"name", "Ollama"},     {"url", base_url},  {"command", ""},
      {"models", bj::array{bj::object{
                     {"id", kModelId}, {"name", "M1"}, {"efforts", bj::array()}, {"contextWindow", 131072.0}, {"tools", true}}}}};
  auto chat = [&](const char* id, const char* title, bj::array messages) {
    return bj::object{{"id", id},       {"projectId", "p1"},        {"title", title},
                      {"selection", selection}, {"access", "inherit"}, {"messages", std::move(messages)},
                      {"createdAt", "2026-12-01T09:00:00.000Z"}};
  };
  bj::object workspace{
      {"setupComplete", true},
      {"providers", bj::array{std::move(provider)}},
      {"selection", selection},
      {"projects", bj::array{bj::object{{"id", "p1"}, {"name", "Parser"}, {"path", project}, {"access", "workspace"}}}},
      {"chats", bj::array{chat(kTurnChat, "Parser errors", std::move(history)), chat(kWarmChat, "Warm-up", std::move(warm_history))}},
      {"activeChatId", kTurnChat},
      {"activeProjectId", "p1"}};
  if (archive_bytes > 0) workspace["chats"].as_array().push_back(archive_chat(selection, archive_bytes));
  if (!local_history) workspace["settings"] = bj::object{{"localHistory", bj::object{{"enabled", false}}}};
  return brackmoor::common::json::to_string(workspace);
}

/// A scratch folder holding the data folder and the project; removed at the end.
struct TurnFolders {
  explicit TurnFolders(const std::string& base_url, std::size_t archive_bytes = 0, bool local_history = true) {
    // TMPDIR may name a memory file system, to see the round without disk syncs.
    const char* base = std::getenv("TMPDIR");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/brackmoor-turn-bench-XXXXXX";
    if (!::mkdtemp(folder.data())) fail("no scratch folder");
    root = folder;
    data = (fs::path(root) / "data").string();
    const fs::path project = fs::path(root) / "project";
    fs::create_directories(data);
    fs::create_directories(project / "src");
    std::ofstream(project / "README.md") << "# Parser\nA small expression parser.\n";
    std::ofstream(project / "src" / "parser.c") << "int parse(const char* text) { return text[0] != 0; }\n";
    std::ofstream(fs::path(data) / "workspace.json") << turn_workspace_text(base_url, project.string(), archive_bytes, local_history);
  }
  ~TurnFolders() { fs::remove_all(root); }
  std::string root;
  std::string data;
};

// ---------------------------------------------------------------------------
// The engine as the shell drives it

/// One line from the engine and when its last byte arrived.
struct EngineLine {
  std::string text;
  Clock::time_point at;
};

/// The "type" of an event line's value, or empty for other lines.
std::string_view event_type(std::string_view line) {
  if (!line.starts_with(R"({"type":"event")")) return {};
  static constexpr std::string_view kValueType = R"("value":{"type":")";
  const auto at = line.find(kValueType);
  if (at == std::string_view::npos) return {};
  const auto begin = at + kValueType.size();
  return line.substr(begin, line.find('"', begin) - begin);
}

/// The engine over a fresh copy of the data folder: booted, its first turn
/// (on the short chat) already run, and every host request answered with null.
class TurnEngine {
 public:
  explicit TurnEngine(const LoopbackModelApi& api, std::size_t archive_bytes = 0, bool local_history = true)
      : folders_(api.base_url(), archive_bytes, local_history) {
    process_ = brackmoor::bench::SpawnedEngine::start();
    write_line(brackmoor::bench::bootstrap_line(brackmoor::bench::runtime_path(), folders_.data));
    expect_ok(await_result(invoke("boot-ready", "{}")), "boot-ready");
    // The first turn of an engine opens its connections and stores; not timed.
    expect_ok(await_result(invoke("send", prompt_args(kWarmChat, "Say hello."))), "send");
    expect_completed(await_event("finished"), kWarmChat);
  }
  ~TurnEngine() { process_.stop(); }
  TurnEngine(const TurnEngine&) = delete;
  TurnEngine& operator=(const TurnEngine&) = delete;

  static std::string prompt_args(std::string_view chat, std::string_view prompt) {
    return brackmoor::common::json::to_string(bj::object{{"chatId", chat}, {"prompt", prompt}});
  }

  /// Sends a request; its id.
  std::uint64_t invoke(std::string_view method, std::string_view args_json) {
    const auto id = ++last_id_;
    std::string line = R"({"type":"invoke","id":)" + std::to_string(id) +
                       R"(,"window":"main","channel":"brackmoor:invoke","method":")" + std::string(method) +
                       R"(","args":)" + std::string(args_json) + "}\n";
    write_line(line);
    return id;
  }

  /// The reply to request `id`; events that arrive first are kept in order.
  EngineLine await_result(std::uint64_t id) {
    const std::string marker = R"({"type":"result","id":)" + std::to_string(id) + ",";
    for (;;) {
      EngineLine line = next_line();
      if (line.text.starts_with(marker)) return line;
      if (!event_type(line.text).empty()) pending_events_.push_back(std::move(line));
    }
  }

  /// The next event of `type`; earlier events of other types are passed over.
  EngineLine await_event(std::string_view type) {
    for (;;) {
      EngineLine line;
      if (!pending_events_.empty()) {
        line = std::move(pending_events_.front());
        pending_events_.pop_front();
      } else {
        line = next_line();
      }
      const std::string_view kind = event_type(line.text);
      // A "finished" whose view is too large for a line comes as its notice.
      if (type == "finished" && kind == "run-error" && is_finished_notice(line.text)) return line;
      if (kind == "error" || kind == "run-error") fail(line.text);
      if (kind == type) return line;
    }
  }

  static bool is_finished_notice(std::string_view line) {
    return event_type(line) == "run-error" && line.find(R"("refreshKind":"finished")") != std::string_view::npos;
  }

  /// The engine's peak resident memory so far, in bytes.
  double peak_memory_bytes() const {
    std::ifstream status("/proc/" + std::to_string(process_.pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
    }
    fail("no peak memory in /proc");
  }

  /// The reader's own time since the last call, in microseconds: while it
  /// assembles and parses a line, the engine's next lines wait for it.
  double take_reader_micros() { return std::exchange(reader_own_us_, 0.0); }
  /// The reader's own time on the last line it returned.
  double last_line_micros() const { return last_line_us_; }

  /// CPU time all the engine's threads have used so far, in microseconds.
  double cpu_micros() const {
    double nanos = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(process_.pid) + "/task", error)) {
      std::ifstream stat(task.path() / "schedstat");
      double on_cpu = 0;
      if (stat >> on_cpu) nanos += on_cpu;
    }
    return nanos / 1000.0;
  }

  /// Aborts unless the state a "finished" event carries shows the chat's
  /// answer completed with the model API's whole text.
  static void expect_completed(const EngineLine& finished, std::string_view chat_id) {
    if (is_finished_notice(finished.text)) return;  // no view to look at
    auto parsed = brackmoor::common::json::parse(finished.text);
    if (!parsed) fail("an unreadable finished event");
    const bj::value& value = parsed->at("value");
    for (const auto& chat : value.at("state").at("chats").as_array()) {
      if (chat.at("id").as_string() != chat_id) continue;
      const bj::object& answer = chat.at("messages").as_array().back().as_object();
      if (answer.at("id") != value.at("messageId") || answer.at("status") != "completed" ||
          answer.at("content").as_string().size() < kAnswerTokens * 3) {
        fail("the turn did not complete: " + brackmoor::common::json::to_string(answer));
      }
      return;
    }
    fail("the finished event does not show the chat");
  }

  static void expect_ok(const EngineLine& reply, std::string_view what) {
    if (reply.text.find(R"("ok":true)") == std::string::npos) fail(std::string(what) + ": " + reply.text);
  }

  /// Turns run on this engine after its first.
  int turns = 0;

 private:
  void write_line(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(process_.to, text.data(), text.size());
      if (n <= 0) fail("the engine's input closed");
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  /// The next line that is not a host request (those are answered here).
  EngineLine next_line() {
    for (;;) {
      EngineLine line = read_line();
      if (!line.text.starts_with(R"({"type":"host")")) return line;
      write_line(brackmoor::bench::host_answer_line(line.text));
    }
  }

  /// The next line as the shell's engine thread takes it: read 8 KiB at a
  /// time, assembled by the shell's own line assembler and parsed whole
  /// before the next read, as the shell does before it hands an event on.
  EngineLine read_line() {
    for (;;) {
      if (input_.empty()) {
        const ssize_t n = ::read(process_.from, chunk_.data(), chunk_.size());
        if (n <= 0) fail("the engine's output closed");
        arrived_ = Clock::now();
        input_ = std::string_view(chunk_.data(), static_cast<std::size_t>(n));
      }
      const auto taking = Clock::now();
      auto line = assembler_.take(input_);
      if (!line) fail(line.error());
      if (!*line) {
        reader_own_us_ += micros_between(taking, Clock::now());
        continue;
      }
      if (!brackmoor::common::json::parse(**line)) fail("an unreadable line");
      EngineLine taken{std::string(**line), arrived_};
      last_line_us_ = micros_between(taking, Clock::now());
      reader_own_us_ += last_line_us_;
      return taken;
    }
  }

  TurnFolders folders_;
  brackmoor::bench::SpawnedEngine process_;
  std::uint64_t last_id_ = 0;
  brackmoor::shell::AppLineAssembler assembler_;
  double reader_own_us_ = 0;  ///< the reader's own work: assembling and parsing lines
  double last_line_us_ = 0;   ///< the part of it the last line took
  std::array<char, brackmoor::shell::kAppReadBuffer> chunk_{};
  std::string_view input_;  ///< read and not yet assembled
  Clock::time_point arrived_;
  std::deque<EngineLine> pending_events_;
};

/// The engine for the next `turns` turns: a fresh one when the current one
/// would take the timed chat too far past 200 messages.
TurnEngine& engine_for(std::unique_ptr<TurnEngine>& engine, LoopbackModelApi& api, int turns,
                       bool local_history = true) {
  if (!engine || engine->turns + turns > kTurnsPerEngine) {
    engine.reset();
    engine = std::make_unique<TurnEngine>(api, 0, local_history);
  }
  engine->turns += turns;
  return *engine;
}

/// "state" round trips on `engine`, added to `micros`.
void time_state_trips(TurnEngine& engine, std::vector<double>& micros) {
  for (int i = 0; i < kStateTripsPerTurn; ++i) {
    const auto started = Clock::now();
    const EngineLine reply = engine.await_result(engine.invoke("state", "{}"));
    micros.push_back(micros_between(started, reply.at));
    TurnEngine::expect_ok(reply, "state");
  }
}

/// "send" to "finished" on the 200-message chat, less the model API's own
/// time; beside it the whole round, the model API's share, the round's
/// stretches between the engine's events and the model API's requests, and
/// the "state" round trip of the same engines; with local history on (1),
/// the turn's two checkpoints of the project included, and off (0).
void BM_TurnRoundEngineOverhead(benchmark::State& state) {
  LoopbackModelApi api;
  std::unique_ptr<TurnEngine> engine;
  std::vector<double> overhead, whole, server, state_trips, engine_cpu;
  // send to "started"; send to the chat request; the answer's end to the
  // /api/ps request; its answer to "finished".
  std::vector<double> to_started, to_request, streaming, closing;
  const std::string args = TurnEngine::prompt_args(kTurnChat, "Now make the lexer report positions the same way.");
  for (auto _ : state) {
    TurnEngine& turn_engine = engine_for(engine, api, 1, state.range(0) != 0);
    const auto before = api.chat_requests();
    api.take_own_micros();
    const double cpu_before = turn_engine.cpu_micros();
    const auto started = Clock::now();
    TurnEngine::expect_ok(turn_engine.await_result(turn_engine.invoke("send", args)), "send");
    const EngineLine announced = turn_engine.await_event("started");
    const EngineLine finished = turn_engine.await_event("finished");
    const double round = micros_between(started, finished.at);
    const double own = api.take_own_micros();
    engine_cpu.push_back(turn_engine.cpu_micros() - cpu_before);
    if (api.chat_requests() != before + 1) fail("a round that did not ask the model exactly once");
    state.SetIterationTime((round - own) / 1e6);
    overhead.push_back(round - own);
    whole.push_back(round);
    server.push_back(own);
    const RoundMarks marks = api.marks();
    to_started.push_back(micros_between(started, announced.at));
    to_request.push_back(micros_between(started, marks.chat_in));
    streaming.push_back(micros_between(marks.chat_out, marks.ps_in));
    closing.push_back(micros_between(marks.ps_out, finished.at));
    TurnEngine::expect_completed(finished, kTurnChat);
    time_state_trips(turn_engine, state_trips);
  }
  report(state, "", overhead);
  report(state, "round_", whole);
  report(state, "model_api_", server);
  report(state, "state_", state_trips);
  report(state, "engine_cpu_", engine_cpu);
  report(state, "to_started_", to_started);
  report(state, "to_request_", to_request);
  report(state, "streaming_", streaming);
  report(state, "closing_", closing);
  state.counters["request_bytes"] = static_cast<double>(api.last_chat_body_bytes());
}
BENCHMARK(BM_TurnRoundEngineOverhead)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

/// One turn on `chat` and the prompt queued while it ran (its answer held
/// until the prompt is queued): the time from the first's "finished" to the
/// queued turn's "started", once both turns have ended.
double time_hand_over(TurnEngine& engine, LoopbackModelApi& api, std::string_view chat) {
  api.hold_next_answer();
  TurnEngine::expect_ok(
      engine.await_result(
          engine.invoke("send", TurnEngine::prompt_args(chat, "Now make the lexer report positions the same way."))),
      "send");
  TurnEngine::expect_ok(
      engine.await_result(engine.invoke("queue-prompt", TurnEngine::prompt_args(chat, "Then update the changelog."))),
      "queue-prompt");
  api.release_answer();
  const EngineLine finished = engine.await_event("finished");
  const EngineLine next = engine.await_event("started");
  TurnEngine::expect_completed(finished, chat);
  TurnEngine::expect_completed(engine.await_event("finished"), chat);
  return micros_between(finished.at, next.at);
}

/// One turn's "finished" to the "started" of the prompt queued while it ran,
/// on an engine in use: each engine's first hand-over (on the short chat,
/// so the timed chat keeps its length) is not timed but reported apart, as
/// the first turn of an engine is. Beside it the "state" round trip of the
/// same engines.
void BM_QueuedTurnHandOver(benchmark::State& state) {
  LoopbackModelApi api;
  std::unique_ptr<TurnEngine> engine;
  std::vector<double> hand_over, first_hand_over, state_trips;
  for (auto _ : state) {
    const bool fresh = !engine || engine->turns + 2 > kTurnsPerEngine;
    TurnEngine& turn_engine = engine_for(engine, api, 2);
    if (fresh) first_hand_over.push_back(time_hand_over(turn_engine, api, kWarmChat));
    const double elapsed = time_hand_over(turn_engine, api, kTurnChat);
    state.SetIterationTime(elapsed / 1e6);
    hand_over.push_back(elapsed);
    time_state_trips(turn_engine, state_trips);
  }
  report(state, "", hand_over);
  report(state, "first_of_engine_", first_hand_over);
  report(state, "state_", state_trips);
}
BENCHMARK(BM_QueuedTurnHandOver)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

/// A turn on the 200-message chat in a workspace that also holds one old
/// answer of range(0) MiB (0: the same turn in the plain workspace, the
/// baseline): "send" to "finished" less the model API's own time, on a fresh
/// engine each time, and the engine's peak memory. The view such a workspace
/// sends with every turn event grows with it; past the line limit each is
/// sent as its short notice instead.
void BM_TurnInLargeWorkspace(benchmark::State& state) {
  // The plain turn's median, from the run without an old answer before this one.
  static double plain_turn_us = 0;
  LoopbackModelApi api;
  const std::size_t archive_bytes = static_cast<std::size_t>(state.range(0)) << 20;
  std::vector<double> overhead, engine_cpu, peak, whole_rounds, reader_work;
  const std::string args = TurnEngine::prompt_args(kTurnChat, "Now make the lexer report positions the same way.");
  for (auto _ : state) {
    TurnEngine engine(api, archive_bytes);
    api.take_own_micros();
    const double cpu_before = engine.cpu_micros();
    const auto started = Clock::now();
    engine.take_reader_micros();
    TurnEngine::expect_ok(engine.await_result(engine.invoke("send", args)), "send");
    const EngineLine finished = engine.await_event("finished");
    const double whole = micros_between(started, finished.at);
    // The reader's work on "finished" itself came after it arrived.
    const double reader = engine.take_reader_micros() - engine.last_line_micros();
    const double round = whole - api.take_own_micros() - reader;
    whole_rounds.push_back(whole);
    reader_work.push_back(reader);
    engine_cpu.push_back(engine.cpu_micros() - cpu_before);
    TurnEngine::expect_completed(finished, kTurnChat);
    state.SetIterationTime(round / 1e6);
    overhead.push_back(round);
    peak.push_back(engine.peak_memory_bytes());
  }
  report(state, "", overhead);
  report(state, "round_", whole_rounds);
  report(state, "shell_reader_", reader_work);
  report(state, "engine_cpu_", engine_cpu);
  std::sort(peak.begin(), peak.end());
  std::sort(overhead.begin(), overhead.end());
  const double workspace_mib = static_cast<double>(state.range(0));
  if (state.range(0) == 0) plain_turn_us = overhead[overhead.size() / 2];
  // What the turn may cost: half as much again as the plain turn, and 20 ms
  // for each 10 MB; and the memory: 2.5 times the workspace and 64 MiB.
  state.counters["allowance_us"] = plain_turn_us * 1.5 + 2000.0 * workspace_mib;
  state.counters["peak_memory_mib"] = peak.back() / (1 << 20);
  state.counters["memory_allowance_mib"] = 2.5 * workspace_mib + 64;
  state.counters["workspace_mib"] = workspace_mib;
}
BENCHMARK(BM_TurnInLargeWorkspace)->Arg(0)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

/// The core over a copy of the same workspace, in-process.
struct InProcessTurnCore {
  InProcessTurnCore() : folders("http://127.0.0.1:9") {
    app = brackmoor::core::open_core(brackmoor::bench::scratch_core_args(runtime, folders.data),
                                     brackmoor::core::CoreServices{})
              .value();
  }
  ~InProcessTurnCore() { app.reset(); }
  TurnFolders folders;
  brackmoor::common::async::Runtime runtime;
  std::shared_ptr<brackmoor::core::AppCore> app;
};

/// One save of the same workspace after a change, in-process: a round waits
/// for one before "started" and one before "finished".
void BM_TurnWorkspaceSaveInProcess(benchmark::State& state) {
  InProcessTurnCore opened;
  std::vector<double> micros;
  int counter = 0;
  for (auto _ : state) {
    with_workspace(*opened.app, [&counter](brackmoor::core::WorkspaceState& workspace) {
      workspace.settings["benchCounter"] = ++counter;
    });
    const auto started = Clock::now();
    if (!opened.runtime.block_on(brackmoor::core::save_workspace(opened.app))) fail("a save failed");
    const double elapsed = micros_between(started, Clock::now());
    state.SetIterationTime(elapsed / 1e6);
    micros.push_back(elapsed);
  }
  report(state, "", micros);
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(fs::path(opened.folders.data) / "workspace.json"));
}
BENCHMARK(BM_TurnWorkspaceSaveInProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

/// The workspace's state view built and written, in-process: "started",
/// "finished" and "prompt-queue" each carry one.
void BM_TurnStateViewInProcess(benchmark::State& state) {
  InProcessTurnCore opened;
  std::vector<double> micros;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    const std::string text = brackmoor::common::json::to_string(bj::value(brackmoor::core::workspace_state_view(*opened.app)));
    const double elapsed = micros_between(started, Clock::now());
    state.SetIterationTime(elapsed / 1e6);
    micros.push_back(elapsed);
    bytes = text.size();
  }
  report(state, "", micros);
  state.counters["view_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TurnStateViewInProcess)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
