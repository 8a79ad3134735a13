/*
 * Runs call_backend with small coroutines whose outcome is known and checks which value or error
 * code comes back, including when the deadline or the caller's token ends the wait. The tests set
 * the timings or the backend in the fixture's shared state before each call, since the call reads
 * them from there.
 */
#include "remote/server/replies.h"

#include "common/async/tests/support/async_test_support.h"
#include "remote/server/tests/support/fake_backend.h"
#include "remote/server/tests/support/server_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace brackmoor::remote {
namespace {

using namespace std::chrono_literals;
using common::async::CancellationToken;
using common::async::Task;

// An operation that never answers; `dropped` counts its destruction at the
// wait, which is how a bounded call lets go of it.
Task<BackendResult<int>> never_answers(std::shared_ptr<std::atomic<int>> dropped) {
  // The guard lives in the coroutine frame, so its destructor also runs when the frame is
  // destroyed while suspended at the wait below.
  struct Dropped {
    std::atomic<int>& count;
    ~Dropped() { ++count; }
  } guard{*dropped};
  const CancellationToken never;
  co_await never.wait();
  co_return 0;
}

Task<BackendResult<int>> answers(BackendResult<int> result) { co_return result; }

class CallBackendTest : public common::async::testing::AsyncTest {
 protected:
  // Takes the task by value and uses it up, so each call needs a fresh one.
  std::expected<int, ApiError> call(Task<BackendResult<int>> op, CancellationToken cancel) {
    return run(call_backend(state_, std::move(op), std::move(cancel)));
  }

  RemoteServerState state_;
};

TEST_F(CallBackendTest, GivesTheValueOrTheFailureKindsCode) {
  state_.timings.backend_timeout = 30s;
  EXPECT_EQ(call(answers(7), CancellationToken()), 7);
  EXPECT_EQ(call(answers(std::unexpected(BackendErrorKind::Conflict)), CancellationToken()),
            std::unexpected(errors::conflict));
  EXPECT_EQ(call(answers(std::unexpected(BackendErrorKind::OutcomeUnknown)), CancellationToken()),
            std::unexpected(errors::outcome_unknown));
}

// The call's own race, which it runs when its deadline would come before
// the request's (behind the guard the request's race ends it otherwise).
TEST_F(CallBackendTest, DropsAnOperationThatOutlivesItsDeadlineOrItsRequest) {
  state_.timings.request_timeout = 1h;
  state_.timings.backend_timeout = 150ms;
  auto dropped = std::make_shared<std::atomic<int>>(0);
  EXPECT_EQ(call(never_answers(dropped), CancellationToken()), std::unexpected(errors::backend_timeout));
  EXPECT_EQ(dropped->load(), 1);

  // Thirty seconds keeps the deadline out of the next two calls, so the token must be what ends
  // them.
  state_.timings.backend_timeout = 30s;
  const CancellationToken stopped;
  stopped.cancel();
  // The count still rises here: the guard exists only once the body has started, so even a token
  // cancelled beforehand drops a started operation.
  EXPECT_EQ(call(never_answers(dropped), stopped), std::unexpected(errors::shutting_down));
  EXPECT_EQ(dropped->load(), 2);

  // Cancels from another thread while the call is already waiting. The lambda refers to
  // `stopping`, so the thread is joined before the scope ends.
  const CancellationToken stopping;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    stopping.cancel();
  });
  EXPECT_EQ(call(never_answers(dropped), stopping), std::unexpected(errors::shutting_down));
  canceller.join();
  EXPECT_EQ(dropped->load(), 3);
}

TEST_F(CallBackendTest, AChatOutsideThePrincipalsProjectsIsAsMissingAsAnUnknownOne) {
  auto backend = std::make_shared<testing::FakeBackend>();
  // D exists, but in a project the principal lacks, while X is in no project; both must give the
  // same error.
  backend->chat_projects = {{"C", "P"}, {"D", "Q"}};
  state_.backend = backend;
  RequestContext context;
  context.principal.name = "Phone";
  context.principal.project_ids = {"P"};
  struct Case {
    std::string chat;
    std::expected<std::string, ApiError> visible;
  };
  const Case cases[] = {
      {"C", std::string("P")},
      {"D", std::unexpected(errors::not_found)},
      {"X", std::unexpected(errors::not_found)},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(run(visible_chat(state_, context, row.chat)), row.visible) << row.chat;
  }
}

}  // namespace
}  // namespace brackmoor::remote
