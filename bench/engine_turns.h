// A chat turn through the real engine over its pipes, as the shell drives
// it, for the benchmarks that time turns from outside: a model API on
// loopback inside the benchmark program (an Ollama API that answers at once
// and times its own work, so that its share can be taken off), the data
// folder it serves (a project, a chat of 200 messages and a short one), the
// engine reading and writing lines as the shell does, and the "send" to
// "finished" round with the "state" round trip that is its bridge's floor.
#pragma once

#include "common/json/json.h"
#include "shell/link/native_frames.h"
#include "spawned_engine.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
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
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brackmoor::bench {

namespace turn_fs = std::filesystem;
namespace turn_json = boost::json;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kTurnChat = "chat-long";
inline constexpr const char* kWarmChat = "chat-warm";
inline constexpr const char* kModelId = "m1";
inline constexpr int kHistoryMessages = 200;
inline constexpr int kAnswerTokens = 200;
/// Turns one engine serves before a fresh one starts over the original
/// workspace, so the timed chat stays within a few messages of 200.
inline constexpr int kTurnsPerEngine = 6;
/// "state" round trips timed after each turn, on the same engine.
inline constexpr int kStateTripsPerTurn = 4;

[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "%s: %.*s\n", program_invocation_short_name, static_cast<int>(what.size()), what.data());
  std::abort();
}

inline double micros_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

/// The median and 90th percentile of `micros` as counters named after `name`.
inline void report(benchmark::State& state, const std::string& name, std::vector<double> micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters[name + "median_us"] = micros[micros.size() / 2];
  state.counters[name + "p90_us"] = micros[micros.size() * 9 / 10];
}

// ---------------------------------------------------------------------------
// The model API on loopback

/// An Ollama chat answer: each of `lines` (one JSON object each) one chunk
/// of the streamed NDJSON body, as Ollama sends them.
inline std::string ollama_chat_reply(const std::vector<turn_json::object>& lines) {
  std::string body;
  for (const turn_json::object& line : lines) {
    const std::string text = common::json::to_string(line) + "\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", text.size());
    body += size;
    body += text;
    body += "\r\n";
  }
  body += "0\r\n\r\n";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
}

/// The closing line of an Ollama answer, with its token counts.
inline turn_json::object ollama_done_line(std::int64_t prompt_tokens, std::int64_t answer_tokens) {
  return turn_json::object{{"model", kModelId},
                           {"created_at", "2026-12-01T10:00:01.000000Z"},
                           {"message", turn_json::object{{"role", "assistant"}, {"content", ""}}},
                           {"done", true},
                           {"done_reason", "stop"},
                           {"prompt_eval_count", prompt_tokens},
                           {"eval_count", answer_tokens}};
}

/// One streamed line of an Ollama answer carrying `content`.
inline turn_json::object ollama_text_line(std::string_view content) {
  return turn_json::object{{"model", kModelId},
                           {"created_at", "2026-12-01T10:00:00.000000Z"},
                           {"message", turn_json::object{{"role", "assistant"}, {"content", content}}},
                           {"done", false}};
}

/// The answer of a plain turn: kAnswerTokens lines of one word each, then
/// the closing line with the token counts.
inline std::string chat_answer_bytes() {
  static constexpr std::string_view kWords[] = {"The ",    "parser ", "now ", "reports ", "the ",   "line ",
                                                "and ",    "column ", "of ",  "each ",    "error ", "it ",
                                                "finds, ", "so ",     "the ", "editor ",  "can ",   "jump "};
  std::vector<turn_json::object> lines;
  for (int i = 0; i < kAnswerTokens; ++i) {
    lines.push_back(ollama_text_line(kWords[static_cast<std::size_t>(i) % std::size(kWords)]));
  }
  lines.push_back(ollama_done_line(9000, kAnswerTokens));
  return ollama_chat_reply(lines);
}

inline constexpr std::string_view kPsAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 13\r\n\r\n{\"models\":[]}";
inline constexpr std::string_view kNotFoundAnswer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

/// When the last round's requests reached the model API and were answered.
struct RoundMarks {
  Clock::time_point chat_in, chat_out, ps_in, ps_out;
};

/// An Ollama API on 127.0.0.1 that answers POST /api/chat and GET /api/ps at
/// once (one thread per connection, keep-alive), and adds up the time it
/// spends on each request from the last byte read to the last byte written.
/// Its chat answers are the plain turn's unless `replies` picks another.
class LoopbackModelApi {
 public:
  /// Picks the whole HTTP answer to a chat request by its body; empty for
  /// the plain turn's answer. Runs on the connection's thread, in the
  /// server's own time.
  using ChatReplies = std::function<std::string(std::string_view body)>;

  explicit LoopbackModelApi(ChatReplies replies = {})
      : chat_answer_(chat_answer_bytes()), replies_(std::move(replies)) {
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
      if (!answer(fd, head, std::string_view(buffer).substr(head_end + 4, body_length))) break;
      buffer.erase(0, head_end + 4 + body_length);
    }
    std::lock_guard guard(mutex_);
    std::erase(connections_, fd);
    ::close(fd);
  }

  /// Answers one whole request; false when the connection is gone.
  bool answer(int fd, std::string_view head, std::string_view body) {
    const bool chat = head.starts_with("POST /api/chat HTTP/1.1\r\n");
    if (chat) {
      std::unique_lock lock(mutex_);
      released_.wait(lock, [this] { return !held_; });
    }
    const auto started = Clock::now();
    std::string_view reply = kNotFoundAnswer;
    std::string picked;
    const bool ps = head.starts_with("GET /api/ps HTTP/1.1\r\n");
    if (chat) {
      if (replies_) picked = replies_(body);
      reply = picked.empty() ? std::string_view(chat_answer_) : std::string_view(picked);
      last_chat_body_ = body.size();
      ++chat_requests_;
    } else if (ps) {
      reply = kPsAnswer;
    } else {
      std::fprintf(stderr, "%s: unexpected request %.*s\n", program_invocation_short_name,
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
  const ChatReplies replies_;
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
inline turn_json::object history_message(int index) {
  const bool user = index % 2 == 0;
  const std::string n = std::to_string(index / 2);
  std::string content =
      user ? "Step " + n + ": please make the parser report the line and column of each error it finds in module " + n +
                 "."
           : "Done for module " + n +
                 ": the parser now keeps the position of every token, reports the line and column of the first "
                 "unexpected one, and the three tests that covered the old message were updated to the new text.";
  turn_json::object message{{"id", std::string(kTurnChat) + "-" + std::to_string(index)},
                            {"role", user ? "user" : "assistant"},
                            {"content", std::move(content)}};
  if (!user) message["status"] = "completed";
  message["at"] = "2026-12-01T10:00:00.000Z";
  return message;
}

/// The model every chat of the workspace uses.
inline turn_json::object turn_selection() {
  return turn_json::object{{"providerId", "ollama-bench"}, {"modelId", kModelId}, {"effort", ""}};
}

/// A chat of the project on turn_selection().
inline turn_json::object turn_chat(std::string_view id, std::string_view title, turn_json::array messages,
                                   std::string_view created_at = "2026-12-01T09:00:00.000Z") {
  return turn_json::object{{"id", id},
                           {"projectId", "p1"},
                           {"title", title},
                           {"selection", turn_selection()},
                           {"access", "inherit"},
                           {"messages", std::move(messages)},
                           {"createdAt", created_at}};
}

/// An old chat whose one answer is `bytes` long: a workspace that has grown.
inline turn_json::object archive_chat(std::size_t bytes) {
  static constexpr std::string_view kLine = "The build log of the release, kept for the record: step passed.\n";
  std::string content;
  content.reserve(bytes);
  while (content.size() + kLine.size() <= bytes) content += kLine;
  content.append(bytes - content.size(), '.');
  turn_json::array messages{
      turn_json::object{
          {"id", "archive-0"}, {"role", "user"}, {"content", "Paste the log."}, {"at", "2026-11-01T09:00:00.000Z"}},
      turn_json::object{{"id", "archive-1"},
                        {"role", "assistant"},
                        {"content", std::move(content)},
                        {"status", "completed"},
                        {"at", "2026-11-01T09:00:01.000Z"}}};
  return turn_chat("chat-archive", "Release log", std::move(messages), "2026-11-01T09:00:00.000Z");
}

/// How a benchmark's data folder differs from the plain one.
struct TurnSetup {
  /// The length of the one answer of an old chat: a workspace that has grown.
  std::size_t archive_bytes = 0;
  /// Local history checkpoints the project before and after each turn.
  bool local_history = true;
  /// Changes to the workspace before it is written (more chats, settings).
  std::function<void(turn_json::object& workspace)> edit_workspace = {};
  /// Runs on the data folder and the project before the engine starts.
  std::function<void(const std::string& data, const std::string& project)> prepare = {};
};

/// One project, the Ollama provider on `base_url`, the timed chat with 200
/// messages and a short chat for the untimed first turn of each engine,
/// changed as `setup` says.
inline std::string turn_workspace_text(const std::string& base_url, const std::string& project,
                                       const TurnSetup& setup = {}) {
  turn_json::array history;
  for (int i = 0; i < kHistoryMessages; ++i) history.push_back(history_message(i));
  turn_json::array warm_history{
      turn_json::object{{"id", "warm-0"}, {"role", "user"}, {"content", "Hello."}, {"at", "2026-12-01T09:00:00.000Z"}},
      turn_json::object{{"id", "warm-1"},
                        {"role", "assistant"},
                        {"content", "Hello. What shall we work on?"},
                        {"status", "completed"},
                        {"at", "2026-12-01T09:00:01.000Z"}}};
  turn_json::object provider{{"id", "ollama-bench"},
                             {"kind", "ollama"},
                             {"protocol", "ollama"},
                             {"mode", "local"},
                             {"name", "Ollama"},
                             {"url", base_url},
                             {"command", ""},
                             {"models", turn_json::array{turn_json::object{{"id", kModelId},
                                                                           {"name", "M1"},
                                                                           {"efforts", turn_json::array()},
                                                                           {"contextWindow", 131072.0},
                                                                           {"tools", true}}}}};
  turn_json::object workspace{
      {"setupComplete", true},
      {"providers", turn_json::array{std::move(provider)}},
      {"selection", turn_selection()},
      {"projects", turn_json::array{turn_json::object{
                       {"id", "p1"}, {"name", "Parser"}, {"path", project}, {"access", "workspace"}}}},
      {"chats", turn_json::array{turn_chat(kTurnChat, "Parser errors", std::move(history)),
                                 turn_chat(kWarmChat, "Warm-up", std::move(warm_history))}},
      {"activeChatId", kTurnChat},
      {"activeProjectId", "p1"}};
  if (setup.archive_bytes > 0) workspace["chats"].as_array().push_back(archive_chat(setup.archive_bytes));
  if (!setup.local_history)
    workspace["settings"] = turn_json::object{{"localHistory", turn_json::object{{"enabled", false}}}};
  if (setup.edit_workspace) setup.edit_workspace(workspace);
  return brackmoor::common::json::to_string(workspace);
}

/// A scratch folder holding the data folder and the project; removed at the end.
struct TurnFolders {
  explicit TurnFolders(const std::string& base_url, const TurnSetup& setup = {}) {
    // TMPDIR may name a memory file system, to see the round without disk syncs.
    const char* base = std::getenv("TMPDIR");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/brackmoor-turn-bench-XXXXXX";
    if (!::mkdtemp(folder.data())) fail("no scratch folder");
    root = folder;
    data = (turn_fs::path(root) / "data").string();
    project = (turn_fs::path(root) / "project").string();
    turn_fs::create_directories(data);
    turn_fs::create_directories(turn_fs::path(project) / "src");
    std::ofstream(turn_fs::path(project) / "README.md") << "# Parser\nA small expression parser.\n";
    std::ofstream(turn_fs::path(project) / "src" / "parser.c")
        << "int parse(const char* text) { return text[0] != 0; }\n";
    std::ofstream(turn_fs::path(data) / "workspace.json") << turn_workspace_text(base_url, project, setup);
    if (setup.prepare) setup.prepare(data, project);
  }
  ~TurnFolders() { turn_fs::remove_all(root); }
  std::string root;
  std::string data;
  std::string project;
};

// ---------------------------------------------------------------------------
// The engine as the shell drives it

/// One line from the engine and when its last byte arrived.
struct EngineLine {
  std::string text;
  Clock::time_point at;
};

/// The "type" of an event line's value, or empty for other lines.
inline std::string_view event_type(std::string_view line) {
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
  explicit TurnEngine(const LoopbackModelApi& api, const TurnSetup& setup = {}) : folders_(api.base_url(), setup) {
    process_ = SpawnedEngine::start();
    write_line(bootstrap_line(runtime_path(), folders_.data));
    expect_ok(await_result(invoke("boot-ready", "{}")), "boot-ready");
    // The first turn of an engine opens its connections and stores; not timed.
    expect_ok(await_result(invoke("send", prompt_args(kWarmChat, "Say hello."))), "send");
    expect_completed(await_event("finished"), kWarmChat);
  }
  ~TurnEngine() { process_.stop(); }
  TurnEngine(const TurnEngine&) = delete;
  TurnEngine& operator=(const TurnEngine&) = delete;

  /// The data folder and the project folder the engine works on.
  const std::string& data_folder() const { return folders_.data; }
  const std::string& project_folder() const { return folders_.project; }

  static std::string prompt_args(std::string_view chat, std::string_view prompt) {
    return brackmoor::common::json::to_string(turn_json::object{{"chatId", chat}, {"prompt", prompt}});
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

  /// The next event of `type` for the chat `chat_id`; earlier events of
  /// other types or chats are passed over.
  EngineLine await_chat_event(std::string_view type, std::string_view chat_id) {
    for (;;) {
      EngineLine line = await_event(type);
      auto parsed = brackmoor::common::json::parse(line.text);
      if (!parsed) fail("an unreadable event");
      const turn_json::value* chat = parsed->at("value").as_object().if_contains("chatId");
      if (chat && chat->is_string() && chat->as_string() == chat_id) return line;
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

  /// CPU time the engine process has used so far, in microseconds, from
  /// its own CPU clock: every thread's user and system time, also that of
  /// threads that have ended.
  double process_cpu_micros() const {
    clockid_t clock;
    timespec used{};
    if (::clock_getcpuclockid(process_.pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) {
      fail("the engine's CPU clock cannot be read");
    }
    return static_cast<double>(used.tv_sec) * 1e6 + static_cast<double>(used.tv_nsec) / 1e3;
  }

  /// CPU time all the engine's threads have used so far, in microseconds.
  double cpu_micros() const {
    double nanos = 0;
    std::error_code error;
    for (const auto& task : turn_fs::directory_iterator("/proc/" + std::to_string(process_.pid) + "/task", error)) {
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
    const turn_json::value& value = parsed->at("value");
    for (const auto& chat : value.at("state").at("chats").as_array()) {
      if (chat.at("id").as_string() != chat_id) continue;
      const turn_json::object& answer = chat.at("messages").as_array().back().as_object();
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
      write_line(host_answer_line(line.text));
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
  SpawnedEngine process_;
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
inline TurnEngine& engine_for(std::unique_ptr<TurnEngine>& engine, LoopbackModelApi& api, int turns,
                              const TurnSetup& setup = {}) {
  if (!engine || engine->turns + turns > kTurnsPerEngine) {
    engine.reset();
    engine = std::make_unique<TurnEngine>(api, setup);
  }
  engine->turns += turns;
  return *engine;
}

/// "state" round trips on `engine`, added to `micros`.
inline void time_state_trips(TurnEngine& engine, std::vector<double>& micros) {
  for (int i = 0; i < kStateTripsPerTurn; ++i) {
    const auto started = Clock::now();
    const EngineLine reply = engine.await_result(engine.invoke("state", "{}"));
    micros.push_back(micros_between(started, reply.at));
    TurnEngine::expect_ok(reply, "state");
  }
}

/// One timed round: "send" to "finished", less the model API's own time,
/// and its parts.
struct TurnRound {
  double overhead_us = 0;    ///< the round less the model API's own time
  double whole_us = 0;       ///< "send" to "finished"
  double model_api_us = 0;   ///< the model API's own time in it
  double engine_cpu_us = 0;  ///< CPU time of all the engine's threads
  double to_started_us = 0;  ///< "send" to "started"
  double to_request_us = 0;  ///< "send" to the chat request
  double streaming_us = 0;   ///< the answer's end to the /api/ps request
  double closing_us = 0;     ///< its answer to "finished"
};

/// One round on `chat` with `prompt`, which must ask the model exactly once;
/// aborts unless its answer completed.
inline TurnRound time_turn_round(TurnEngine& engine, LoopbackModelApi& api, std::string_view chat,
                                 std::string_view prompt) {
  const std::string args = TurnEngine::prompt_args(chat, prompt);
  const auto before = api.chat_requests();
  api.take_own_micros();
  const double cpu_before = engine.cpu_micros();
  const auto started = Clock::now();
  TurnEngine::expect_ok(engine.await_result(engine.invoke("send", args)), "send");
  const EngineLine announced = engine.await_event("started");
  const EngineLine finished = engine.await_event("finished");
  TurnRound round;
  round.whole_us = micros_between(started, finished.at);
  round.model_api_us = api.take_own_micros();
  round.overhead_us = round.whole_us - round.model_api_us;
  round.engine_cpu_us = engine.cpu_micros() - cpu_before;
  if (api.chat_requests() != before + 1) fail("a round that did not ask the model exactly once");
  const RoundMarks marks = api.marks();
  round.to_started_us = micros_between(started, announced.at);
  round.to_request_us = micros_between(started, marks.chat_in);
  round.streaming_us = micros_between(marks.chat_out, marks.ps_in);
  round.closing_us = micros_between(marks.ps_out, finished.at);
  TurnEngine::expect_completed(finished, chat);
  return round;
}

/// The rounds of one benchmark, reported as the median and 90th percentile
/// of each part.
struct TurnRounds {
  void add(const TurnRound& round) {
    overhead.push_back(round.overhead_us);
    whole.push_back(round.whole_us);
    model_api.push_back(round.model_api_us);
    engine_cpu.push_back(round.engine_cpu_us);
    to_started.push_back(round.to_started_us);
    to_request.push_back(round.to_request_us);
    streaming.push_back(round.streaming_us);
    closing.push_back(round.closing_us);
  }
  /// The counters, each name after `prefix`: the overhead as `median_us`
  /// and `p90_us`, the parts as `round_`, `model_api_`, `engine_cpu_`,
  /// `to_started_`, `to_request_`, `streaming_` and `closing_`.
  void report_to(benchmark::State& state, const std::string& prefix = "") const {
    report(state, prefix, overhead);
    report(state, prefix + "round_", whole);
    report(state, prefix + "model_api_", model_api);
    report(state, prefix + "engine_cpu_", engine_cpu);
    report(state, prefix + "to_started_", to_started);
    report(state, prefix + "to_request_", to_request);
    report(state, prefix + "streaming_", streaming);
    report(state, prefix + "closing_", closing);
  }
  std::vector<double> overhead, whole, model_api, engine_cpu, to_started, to_request, streaming, closing;
};

}  // namespace brackmoor::bench
