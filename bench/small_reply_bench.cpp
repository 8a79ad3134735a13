// A small reply behind a large view: how long after the last byte of a
// line carrying a whole workspace's state view (3, 30 and 61 MB) a small
// reply queued right behind it reaches its reader, on both sides of the
// link, each figure the median of 9 rounds:
// - BM_EngineReply/<MB>: the real engine over its pipes, booted over a
//   workspace whose view is that large, asked "state" and, as the view's
//   first bytes arrive, "lock-state", whose reply waits behind the view;
//   read by a reader that only looks for line feeds (1 MiB reads into one
//   buffer), so the figure is the engine's alone;
// - BM_ShellReply/<MB> and BM_ShellEvent/<MB>: the desktop program's reader
//   of the engine's output (its engine thread, its line assembly, its hand-
//   over to the window side as a page's invoke call and the main window's
//   events are handed over) over a pipe that the benchmark writes the
//   engine's lines into: a view as a page call's reply or as a "state-
//   updated" event, then a small reply; the figure runs from the view's
//   last byte written to the small reply handed to the window side.
// Each figure stands beside the same run's 3 MB figure: a view that small
// costs the link next to nothing after its end, so the figures of the
// larger views show what a view's size adds (goal: nothing a person can
// tell, within 2 ms, at every size).
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 900
// bench-repetitions: 3
// bench-goal: engine, small reply after a 30 MB view | BM_EngineReply/30:after_ms | BM_EngineReply/3:after_ms | < 2 ms
// bench-goal: engine, small reply after a 61 MB view | BM_EngineReply/61:after_ms | BM_EngineReply/3:after_ms | < 2 ms
// bench-goal: shell, small reply after a 30 MB reply | BM_ShellReply/30:after_ms | BM_ShellReply/3:after_ms | < 2 ms
// bench-goal: shell, small reply after a 61 MB reply | BM_ShellReply/61:after_ms | BM_ShellReply/3:after_ms | < 2 ms
// bench-goal: shell, small reply after a 30 MB event | BM_ShellEvent/30:after_ms | BM_ShellEvent/3:after_ms | < 2 ms
// bench-goal: shell, small reply after a 61 MB event | BM_ShellEvent/61:after_ms | BM_ShellEvent/3:after_ms | < 2 ms
#include "shell/link/bridge.h"
#include "shell/link/call_engine.h"
#include "shell/link/engine_reader.h"
#include "shell/link/engine_thread.h"
#include "shell/link/host_request_handler.h"
#include "shell/link/native_frames.h"
#include "shell/pages/page_bridge.h"
#include "spawned_engine.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace bench = brackmoor::bench;
namespace shell = brackmoor::shell;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 9;
constexpr int kChats = 200;
constexpr int kMessages = 100;
constexpr std::size_t kReadBytes = 1 << 20;
constexpr const char* kAt = "2026-11-01T09:00:00.000Z";
constexpr std::string_view kLogLine = "The build log of the release, kept for the record: step passed. ";

double median_ms(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

/// Text of `bytes` bytes taken from the log line, with nothing to escape.
std::string filler(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += kLogLine;
  text.resize(bytes);
  return text;
}

/// workspace.json whose state view is about `megabytes` MB: kChats chats of
/// kMessages messages in one project.
void write_workspace(const std::filesystem::path& data, std::size_t megabytes) {
  const std::size_t per_message = std::max<std::size_t>(16, megabytes * 1'000'000 / (kChats * kMessages) - 80);
  const std::string content = filler(per_message);
  std::string json = R"({"setupComplete":true,"projects":[{"id":"p1","name":"Site","path":")" +
                     (data.string() + "-project") + R"(","access":"workspace"}],"chats":[)";
  for (int chat = 0; chat < kChats; ++chat) {
    if (chat > 0) json += ',';
    json += R"({"id":"c)" + std::to_string(chat) + R"(","projectId":"p1","title":"Chat )" + std::to_string(chat) +
            R"(","access":"inherit","createdAt":")" + kAt + R"(","messages":[)";
    for (int message = 0; message < kMessages; ++message) {
      if (message > 0) json += ',';
      json += R"({"id":"m)" + std::to_string(message) + R"(","role":")" + (message % 2 ? "assistant" : "user") +
              R"(","content":")" + content + R"(","at":")" + kAt + R"("})";
    }
    json += "]}";
  }
  json += R"(],"activeChatId":"c0","activeProjectId":"p1"})";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(data.string() + "-project");
  std::ofstream(data / "workspace.json", std::ios::binary) << json;
}

/// A fresh scratch folder, removed with the object.
struct Scratch {
  std::filesystem::path path;
  Scratch() {
    char pattern[] = "/tmp/brackmoor-small-reply-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    path = pattern;
  }
  ~Scratch() { std::filesystem::remove_all(path); }
};

/// The engine's output read into one buffer, each read's arrival noted; the
/// engine's host requests answered as they come, as the desktop program does.
class TimedOutput {
 public:
  explicit TimedOutput(bench::SpawnedEngine& engine) : engine_(engine) { buffer_.reserve(80 << 20); }

  /// Reads on until the line that starts with `head` has ended; calls
  /// `first_bytes` once that line has begun; when its line feed arrived.
  template <typename OnStart>
  Clock::time_point until_line(std::string_view head, OnStart first_bytes) {
    bool begun = false;
    for (;;) {
      while (next_line_ < buffer_.size()) {
        const std::string_view rest = std::string_view(buffer_).substr(next_line_);
        if (!begun && rest.size() >= head.size() && rest.starts_with(head)) {
          begun = true;
          first_bytes();
        }
        const std::size_t feed = buffer_.find('\n', std::max(next_line_, scanned_));
        if (feed == std::string::npos) {
          scanned_ = buffer_.size();
          break;
        }
        const std::string_view line = std::string_view(buffer_).substr(next_line_, feed - next_line_);
        next_line_ = scanned_ = feed + 1;
        if (line.starts_with(head)) return arrived_;
        if (line.starts_with(R"({"type":"host")")) engine_.write_all(bench::host_answer_line(line));
      }
      if (next_line_ == buffer_.size()) {
        buffer_.clear();
        next_line_ = scanned_ = 0;
      }
      const std::size_t old = buffer_.size();
      buffer_.resize(old + kReadBytes);
      const ssize_t n = ::read(engine_.from, buffer_.data() + old, kReadBytes);
      arrived_ = Clock::now();
      if (n <= 0) std::abort();
      buffer_.resize(old + static_cast<std::size_t>(n));
    }
  }

 private:
  bench::SpawnedEngine& engine_;
  std::string buffer_;
  std::size_t next_line_ = 0;  // where the first line not yet taken begins
  std::size_t scanned_ = 0;    // how far from it no line feed is
  Clock::time_point arrived_{};
};

void BM_EngineReply(benchmark::State& state) {
  Scratch scratch;
  const std::filesystem::path data = scratch.path / "data";
  write_workspace(data, static_cast<std::size_t>(state.range(0)));
  bench::SpawnedEngine engine = bench::SpawnedEngine::start();
  TimedOutput output(engine);
  std::uint64_t id = 0;
  auto invoke = [&](std::string_view method) {
    engine.write_all(R"({"args":{},"channel":"brackmoor:invoke","id":)" + std::to_string(++id) + R"(,"method":")" +
                     std::string(method) + R"(","type":"invoke","window":"main"})" + "\n");
    return R"({"type":"result","id":)" + std::to_string(id) + ",";
  };
  engine.write_all(
      bench::bootstrap_line(bench::runtime_path(), data.string(), R"("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")"));
  output.until_line(invoke("boot-ready"), [] {});
  std::vector<double> after;
  for (auto _ : state) {
    for (int round = 0; round <= kRounds; ++round) {
      const std::string view = invoke("state");
      std::string small;
      const auto view_end = output.until_line(view, [&] { small = invoke("lock-state"); });
      const auto small_end = output.until_line(small, [] {});
      // A reply that passed the view (sent before the view was taken) waited for nothing.
      const double waited = std::chrono::duration<double, std::milli>(small_end - view_end).count();
      if (round > 0) after.push_back(std::max(0.0, waited));
    }
  }
  state.counters["after_ms"] = median_ms(after);
  engine.stop();
}

/// A long value's page text as the application writes it: piece by piece
/// on the link's thread, handed to the window's thread with its line.
template <class Text>
class Written final : public shell::LongValueText {
 public:
  Written(shell::HostRequestHandler& windows, Text text) : windows_(windows), text_(std::move(text)) {}
  void append(std::string_view piece) override { text_.append(piece); }
  void finish(std::string line) override {
    (void)windows_.post_to_ui([text = std::move(text_).finish(), line = std::move(line)] {});
  }

 private:
  shell::HostRequestHandler& windows_;
  Text text_;
};

/// The window side of the desktop program as the link sees it: tasks run
/// in order on a thread of their own, as on the user-interface thread;
/// long events are written into their page scripts as the application
/// writes them.
class WindowSide final : public shell::HostRequestHandler {
 public:
  WindowSide() : thread_([this] { serve(); }) {}
  ~WindowSide() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  bool post_to_ui(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
    return true;
  }
  void handle_host_request(std::string_view, const bj::value&, shell::HostReply reply) override {
    reply.answer(bj::value(nullptr));
  }
  void deliver_event(const std::string&, const std::string&, const bj::value&) override { handed(); }
  // As the application does: the script written on the link's thread as
  // the line arrives, run on the window's.
  std::unique_ptr<shell::LongValueText> long_event_text(const std::string&, const std::string& channel) override {
    return std::make_unique<Written<shell::PageEventTextScript>>(
        *this, shell::PageEventTextScript(channel, shell::kAppLineLimit));
  }
  void emit_to_all_windows(std::string_view, const bj::value&) override {}
  bool has_main_window() override { return true; }
  bj::value read_display_layout() override { return bj::array(); }
  void show_startup_stage(std::string_view, std::string_view) override {}
  void show_deferred_update_notice(std::string_view) override {}
  void show_startup_failure(std::string_view) override {}
  void request_exit(int) override {}

  /// Notes that the small reply was handed over, now.
  void handed() {
    std::lock_guard lock(mutex_);
    handed_at_ = Clock::now();
    wake_.notify_all();
  }
  /// When the small reply was handed over, waiting for it.
  Clock::time_point wait_handed() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return handed_at_.has_value(); });
    return *std::exchange(handed_at_, std::nullopt);
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::optional<Clock::time_point> handed_at_;
  bool stopping_ = false;
  std::thread thread_;
};

enum class LargeLine { Reply, Event };

/// The shell's reader over a pipe this side writes the engine's lines into.
void shell_small_after(benchmark::State& state, LargeLine kind) {
  auto windows = std::make_shared<WindowSide>();
  auto bridge = std::make_shared<shell::Bridge>(windows);
  int to_engine[2];
  int from_engine[2];
  if (::pipe2(to_engine, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(from_engine, O_CLOEXEC) != 0) std::abort();
  // The calls' lines are few and short: the pipe holds them all.
  brackmoor::common::os::UniqueFd engine_in(to_engine[0]);
  bridge->engine_input.lock()->reset(to_engine[1]);
  brackmoor::common::os::UniqueFd engine_out(from_engine[1]);
  // The room the engine asks for in its output pipe.
  (void)::fcntl(from_engine[1], F_SETPIPE_SZ, 1 << 20);
  const std::uint64_t generation = bridge->generation.fetch_add(1) + 1;
  boost::asio::posix::stream_descriptor output(bridge->engine_thread->context(), from_engine[0]);
  shell::run_engine_reader(bridge, std::move(output), generation);

  const std::string view =
      R"({"chats":[{"id":"c1","content":")" + filler(static_cast<std::size_t>(state.range(0)) * 1'000'000) + R"("}]})";
  const bj::value invoke = bj::object{{"type", "invoke"}, {"window", "main"}, {"method", "state"}};
  auto write_all = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(engine_out.get(), bytes.data(), bytes.size());
      if (n <= 0) std::abort();
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  std::vector<double> after;
  std::uint64_t id = 0;
  for (auto _ : state) {
    for (int round = 0; round <= kRounds; ++round) {
      std::string large;
      if (kind == LargeLine::Reply) {
        // As a page's invoke call: its large value written into the page's reply.
        shell::call_engine(
            *bridge, invoke, [](shell::CallReply) {},
            shell::LongValueStart([windows]() -> std::unique_ptr<shell::LongValueText> {
              return std::make_unique<Written<shell::PageRawReply>>(*windows,
                                                                    shell::PageRawReply(shell::kAppLineLimit));
            }));
        large = R"({"type":"result","id":)" + std::to_string(++id) + R"(,"value":)" + view + "}\n";
      } else {
        large =
            R"({"type":"event","window":"main","channel":"brackmoor:event","value":{"type":"state-updated","state":)" +
            view + "}}\n";
      }
      shell::call_engine(*bridge, invoke, [windows](shell::CallReply) { windows->handed(); });
      const std::string small = R"({"type":"result","id":)" + std::to_string(++id) + R"(,"value":{"ok":true}})" + "\n";
      write_all(large);
      const auto view_end = Clock::now();
      write_all(small);
      const auto handed = windows->wait_handed();
      if (round > 0) after.push_back(std::chrono::duration<double, std::milli>(handed - view_end).count());
      char drained[4096];
      while (::read(engine_in.get(), drained, sizeof drained) > 0) {
      }
    }
  }
  state.counters["after_ms"] = median_ms(after);
  engine_out.reset();
  bridge.reset();
}

void BM_ShellReply(benchmark::State& state) { shell_small_after(state, LargeLine::Reply); }
void BM_ShellEvent(benchmark::State& state) { shell_small_after(state, LargeLine::Event); }

BENCHMARK(BM_EngineReply)->Arg(3)->Arg(30)->Arg(61)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShellReply)->Arg(3)->Arg(30)->Arg(61)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShellEvent)->Arg(3)->Arg(30)->Arg(61)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
