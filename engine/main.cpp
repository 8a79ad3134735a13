// brackmoor_engine: started by the desktop shell with no arguments; talks to
// it over standard input and output. "--version", "--methods" (what it
// accepts and the names of the events it sends the page, for the engine
// console and the page's contract) and "--units" (its units in their
// opening order, with what each needs and provides) answer and end.
#include "common/async/runtime.h"
#include "engine/link/engine_log.h"
#include "engine/failure_hook.h"
#include "engine/method_list.h"
#include "engine/session.h"
#include "engine/unit_list.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

namespace {

constexpr std::size_t kIoThreads = 1;
// A blocking thread sleeps as soon as its job is done. One kept awake (by
// yielding) for the next job took the second of a queued prompt's two saves
// a millisecond apart at once, about 0.1 ms sooner than a sleeping one
// wakes on a virtual machine, but it spent 3 to 4 ms of a processor in
// every turn round (bench/chat_turn_bench's round CPU time).
// The start's blocking jobs run two at a time at most (OpenSSL's set-up
// beside the bootstrap and the record stores; the trust store is read at
// the first TLS request);
// the pool's other threads start when later work first needs them, not on
// the way to the first window.
constexpr std::size_t kBlockingThreadsAtStart = 2;

constexpr char kVersionAnswer[] = "Wrenhollow native engine 0.9.2\n";
constexpr char kFailurePrefix[] = "Native engine failed: ";

void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brackmoor;
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::fwrite(kVersionAnswer, 1, sizeof(kVersionAnswer) - 1, stdout);
    std::fflush(stdout);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--methods") == 0) return engine::print_method_list(stdout);
  if (argc > 1 && std::strcmp(argv[1], "--units") == 0) return engine::print_unit_graph(stdout);

  // Failures are logged once the session has set the log up.
  engine::install_failure_hook();
  // A shell that went away must show up as a failed write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Orphaned grandchildren come back to us, so their groups can be ended.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  std::optional<common::async::Runtime> runtime;
  try {
    // One thread runs the engine's coroutines: the blocking pool takes the
    // heavy work, and every further thread on the one io_context turns a
    // request's hops into cross-thread wake-ups, each post waking the other
    // thread rather than running on the one about to go idle. Measured
    // beside two threads: "state" round trips 85 against 115 us and 29,000
    // against 21,000 requests a second from 16 clients
    // (bench/core_requests_bench), a turn round 11.0 against 12.4 ms
    // (bench/chat_turn_bench), a live-view input 1.0 against 1.4 times its
    // bridge and dispatch (bench/desktop_browser_operations_bench.py).
    // Only the link's large writes into the pipe to the shell go to a
    // thread of their own (engine/link), where the kernel's copy of a
    // "state" reply no longer holds up the requests behind it.
    runtime.emplace(common::async::RuntimeOptions{
        .io_threads = kIoThreads,
        .blocking_threads = 0,
        .blocking_threads_at_start = kBlockingThreadsAtStart});
  } catch (const std::exception& error) {
    write_stderr(std::string("Failed building the Runtime: ") + error.what() + "\n");
    std::abort();
  }

  common::Status outcome =
      runtime->block_on(engine::run_session(runtime->blocking_pool(), STDIN_FILENO, STDOUT_FILENO));

  if (outcome) {
    engine::log_engine_event("engine-exit", "normal");
    std::fflush(stdout);
    runtime.reset();
    return 0;
  }
  engine::log_engine_event("engine-exit", "error");
  write_stderr(kFailurePrefix + outcome.error().display() + "\n");
  // Background work still running simply ends with the process.
  std::_Exit(1);
}
