/*
 * Gives the server's tests ample limits and a way to park a request and watch its fate. hold()
 * counts the arrival and suspends, a guard in its frame tells release from teardown, and
 * wait_for() polls a counter from the test's thread.
 */
#include "common/http/tests/support/server_test_support.h"

#include "common/async/tests/support/async_test_support.h"

#include <chrono>
#include <thread>

namespace brackmoor::common::http::testing {

namespace {

struct AbandonedUnlessReleased {
  std::atomic<int>& count;
  bool released = false;
  ~AbandonedUnlessReleased() {
    if (!released) ++count;
  }
};

}  // namespace

ServerOptions roomy_options(std::size_t max_connections) {
  ServerOptions options;
  options.max_connections = max_connections;
  options.head_timeout = std::chrono::seconds(15);
  options.body_timeout = std::chrono::seconds(15);
  options.body_limit = 1000;
  return options;
}

async::Task<void> HeldRequests::hold(const async::CancellationToken& release) {
  AbandonedUnlessReleased guard{abandoned};
  ++held;
  co_await release.wait();
  // Reached only when the wait ends normally; a coroutine destroyed while suspended skips this,
  // and the guard's destructor counts it.
  guard.released = true;
}

bool HeldRequests::wait_for(const std::atomic<int>& count, int expected) {
  const auto deadline = std::chrono::steady_clock::now() + async::testing::kWaitBound;
  // Waits for the exact value: a count already at 2 when 1 is expected runs into the deadline and
  // gives false.
  while (count.load() != expected) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace brackmoor::common::http::testing
