// The start-up stages and the engine link as a program: a console window
// side stands in for the toolkit. It logs what the windows would show, one
// JSON object per line on standard output, and answers the engine's window
// requests for "main". SIGTERM is an exit request; SIGINT closes the
// start-up window (the exit goes ahead at once); SIGUSR1 is a close request
// on "main". HARNESS_UI_STALL_SECONDS holds the
// user-interface thread for that long before the display layout.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "common/json/json.h"
#include "shell/link/app_messages.h"
#include "shell/link/bridge.h"
#include "shell/link/host_request_handler.h"
#include "shell/startup/start_backend.h"
#include "shell/startup/startup_trace.h"

namespace {

namespace bj = boost::json;
using namespace brackmoor::shell;

// The backend, signal and main threads may all log. The text is built outside the lock, which
// covers the write and the flush, so lines stay whole and a reader sees each one at once.
void log_line(const bj::object& entry) {
  static std::mutex lock;
  const std::string text = brackmoor::common::json::to_sorted_string(entry) + "\n";
  std::lock_guard guard(lock);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A task queue takes the toolkit's place: other threads post, and the thread inside run()
// executes. lock_ guards the queue, the exit code and ended_; main_exists_ is atomic because it is
// read and set without that lock.
class ConsoleWindows final : public HostRequestHandler {
 public:
  // Returns false once run() has ended; the task is then dropped, since no thread is left to run
  // it.
  bool post_to_ui(std::function<void()> task) override {
    std::lock_guard lock(lock_);
    if (ended_) return false;
    tasks_.push_back(std::move(task));
    ready_.notify_one();
    return true;
  }

  // The user-interface thread: runs tasks until an exit was asked for.
  int run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(lock_);
        ready_.wait(lock, [&] { return !tasks_.empty() || exit_code_.has_value(); });
        // Looked at before the queue, so an exit request overtakes waiting tasks, which then never
        // run. ended_ is set under the same lock, leaving no gap in which a task could still be
        // accepted.
        if (exit_code_) {
          ended_ = true;
          return *exit_code_;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs with the lock released, so a task may itself post another one or request an exit
      // without deadlock.
      task();
    }
  }

  // Each branch logs first and then answers once, so the log entry precedes whatever the engine
  // does on receiving the answer.
  void handle_host_request(std::string_view method, const bj::value& args, HostReply reply) override {
    const bj::object* object = args.if_object();
    // The fallback covers arguments that are no object, a missing key and a value that is no
    // string. A request without "window" therefore concerns "main".
    auto text = [&](std::string_view key, std::string_view fallback) -> std::string {
      const bj::value* found = object ? object->if_contains(key) : nullptr;
      return found && found->is_string() ? std::string(found->get_string()) : std::string(fallback);
    };
    const std::string window = text("window", "main");
    bj::object entry{{"host", method}, {"window", window}};
    if (method == "window-create") {
      if (window == "main") main_exists_.store(true);
      log_line(entry);
      reply.answer(bj::value(true));
    } else if (method == "window-op") {
      entry["op"] = text("op", "");
      log_line(entry);
      // Operations succeed only on "main", and only after its window-create: a window-op sent
      // earlier, or for another window, gets "Window closed".
      if (window != "main" || !main_exists_.load())
        reply.answer(std::unexpected(std::string("Window closed")));
      else
        reply.answer(bj::value(true));
    } else if (method == "quit") {
      log_line(entry);
      // Set before the engine hears the answer, so a start that fails because of this quit is not
      // reported as a failure.
      bridge_->exiting.store(true);
      reply.answer(bj::value(true));
      request_exit(0);
    } else {
      log_line(entry);
      reply.answer(std::unexpected("Unsupported native operation: " + std::string(method)));
    }
  }

  void deliver_event(const std::string& window, const std::string& channel, const bj::value& payload) override {
    log_line({{"event", channel}, {"window", window}, {"value", payload}});
  }

  void emit_to_all_windows(std::string_view channel, const bj::value& payload) override {
    log_line({{"broadcast", channel}, {"value", payload}});
  }

  bool has_main_window() override { return main_exists_.load(); }

  bj::value read_display_layout() override {
    if (const char* stall = std::getenv("HARNESS_UI_STALL_SECONDS"))
      std::this_thread::sleep_for(std::chrono::seconds(std::atoi(stall)));
    bj::object area{{"x", 0}, {"y", 0}, {"width", 1706}, {"height", 933}};
    return bj::array{bj::object{{"id", 0}, {"scaleFactor", 1.5}, {"workArea", std::move(area)}}};
  }

  void show_startup_stage(std::string_view title, std::string_view detail) override {
    log_line({{"stage", title}, {"detail", detail}});
  }

  void show_deferred_update_notice(std::string_view text) override { log_line({{"notice", text}}); }

  void show_startup_failure(std::string_view text) override { log_line({{"dialog", text}}); }

  void request_exit(int code) override {
    std::lock_guard lock(lock_);
    // The first code wins: after a failed start has asked for 1, a later request for 0 still
    // leaves 1.
    if (!exit_code_) exit_code_ = code;
    ready_.notify_one();
  }

  // Not owned. main sets it after building the bridge, which needs this object first, and before
  // any thread starts.
  Bridge* bridge_ = nullptr;

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  bool ended_ = false;
  std::atomic<bool> main_exists_{false};
};

}  // namespace

int main() {
  trace_startup_stage("host-enter");
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  // Blocked before the first thread is created, because threads inherit the mask. Otherwise a
  // signal could reach a thread that does not block it and end the process by its default action.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto windows = std::make_shared<ConsoleWindows>();
  auto bridge = std::make_shared<Bridge>(windows);
  windows->bridge_ = bridge.get();

  std::thread([signals, bridge, windows] {
    for (;;) {
      int number = 0;
      if (sigwait(&signals, &number) != 0) continue;
      if (number == SIGUSR1) {
        // Posted, so the close request runs on the user-interface thread. When it cannot be sent,
        // the harness exits at once with code 0.
        windows->post_to_ui([bridge, windows] {
          log_line({{"close", "main"}});
          if (!send_window_close(*bridge, "main")) windows->request_exit(0);
        });
        continue;
      }
      // Requests the exit directly and not through the queue, so waiting tasks are skipped; a task
      // already running still finishes first.
      if (number == SIGINT) {
        bridge->exiting.store(true);
        windows->request_exit(0);
        continue;
      }
      windows->post_to_ui([bridge, windows] {
        if (request_application_exit(*bridge)) windows->request_exit(0);
      });
    }
  }).detach();

  // The stages wait for the user-interface thread, which is this one, so they need a thread of
  // their own while run() serves the queue.
  std::thread([bridge] { run_backend_thread(bridge); }).detach();
  const int code = windows->run();
  finish_application_exit(*bridge);
  log_line({{"exit", code}});
  std::fflush(stdout);
  // The detached threads may still be running, so the process ends without destroying static
  // objects under them. _Exit need not flush stdio, hence the flush before it.
  std::_Exit(code);
}
