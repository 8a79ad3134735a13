// What locking the app reaches: the units' lock hooks in their order,
// then always the host action chain, even when a service failed to let go;
// the pet window's steps of hiding the private surfaces; and the desktop
// link that ends the chain.
#include "engine/app_lock/lock_service_actions.h"

#include "app-core/core/tests/support/quiet_chain_end.h"
#include "common/json/json.h"
#include "engine/host/absent_services.h"
#include "engine/host/desktop_chain.h"
#include "engine/tests/support/engine_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::engine::app_lock_unit {
namespace {

using testing::EngineTest;
using testing::outcome_text;
using testing::HeldLink;

using Calls = std::vector<std::string>;

/// A chain that records the names it hears and answers as told.
class RecordingChain final : public core::testing::QuietChainEnd {
 public:
  // The list is held by reference and shared with the lock hooks, so their entries and the chain's
  // land in one order. It must outlive the chain.
  RecordingChain(Calls& calls, Result<core::HostActionOutcome> answer) : calls_(calls), answer_(std::move(answer)) {}

  Task<Result<core::HostActionOutcome>> handle_native_action(std::string method, bj::object args,
                                                             core::HostActionContext context) override {
    // A scope that is already cancelled adds " stopped", so an expected entry without it also
    // proves that the chain was handed a live scope.
    calls_.push_back("chain " + method + " " + common::json::to_string(args) +
                     (core::is_cancelled(context.scope) ? " stopped" : ""));
    // The member is copied out, so the chain gives the same answer however often it is called.
    co_return answer_;
  }

 private:
  Calls& calls_;
  Result<core::HostActionOutcome> answer_;
};

/// A lock hook that records its name and answers as told.
core::LifecycleHooks recording_lock_hook(Calls& calls, std::string name, Status answer) {
  core::LifecycleHooks hooks;
  // A lambda coroutine reads its captures through the lambda object, so the hook must stay alive
  // until the task it returned has ended. The list is captured by reference and must live as long.
  hooks.lock = [&calls, name = std::move(name), answer]() -> Task<Status> {
    calls.push_back(name);
    co_return answer;
  };
  return hooks;
}

/// Three units' lock hooks in their order; the MCP hook answers as told.
std::vector<core::LifecycleHooks> recording_hooks(Calls& calls, Status mcp_answer) {
  // Only the last hook can be told to fail; the two before it succeed in each case.
  return {recording_lock_hook(calls, "abort account limits", {}), recording_lock_hook(calls, "stop sign-in", {}),
          recording_lock_hook(calls, "disconnect mcp", std::move(mcp_answer))};
}

// Only the scope matters to these tests, so the chat, project and access stay empty.
core::HostActionContext context_of(core::CancelHandle scope) {
  return core::HostActionContext{.chat_id = std::nullopt, .project = std::nullopt, .access = std::nullopt,
                                 .scope = std::move(scope)};
}

// The chain's entry comes last and carries the caller's arguments unchanged. The same list is
// expected whether or not a hook fails.
const Calls kLockOrder = {"abort account limits", "stop sign-in", "disconnect mcp",
                          R"(chain core:lock-services {"why":"lock"})"};

// `mcp` is what the third hook returns and `chain` what the chain answers; `expected` is the
// action's final outcome as outcome_text writes it.
struct LockCase {
  const char* name;
  Status mcp;
  Result<core::HostActionOutcome> chain;
  const char* expected;
};

class LockServiceActions : public EngineTest {};

TEST_F(LockServiceActions, HooksRunInOrderAndTheChainAlwaysHearsTheLock) {
  const LockCase cases[] = {
      {"all let go", {}, core::HostActionOutcome{true, {}}, "value true"},
      {"MCP failed: the chain is told, then the MCP failure is the answer",
       std::unexpected(CoreError::service("MCP server did not stop.")), core::HostActionOutcome{true, {}},
       R"(error Service("MCP server did not stop."))"},
      {"both failed: the texts joined",
       std::unexpected(CoreError::service("MCP server did not stop.")),
       std::unexpected(CoreError::invalid("Git could not lock.")),
       R"(error Service("MCP server did not stop.; Git could not lock."))"},
      {"an MCP storage failure keeps its kind", std::unexpected(CoreError::storage("disk full")),
       std::unexpected(CoreError::service("browser busy")), R"(error Storage("disk full; browser busy"))"},
      {"only the chain failed", {}, std::unexpected(CoreError::invalid("Git could not lock.")),
       R"(error Invalid("Git could not lock."))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, and declared before the chain that refers to it, so it is destroyed after
    // the chain.
    Calls calls;
    auto chain = std::make_shared<RecordingChain>(calls, c.chain);
    bj::object args{{"why", "lock"}};
    auto outcome = run(lock_services_action(recording_hooks(calls, c.mcp), chain, std::move(args),
                                            context_of(core::new_cancel_scope())));
    EXPECT_EQ(outcome_text(outcome), c.expected);
    EXPECT_EQ(calls, kLockOrder);
  }
}

TEST_F(LockServiceActions, AbsentServicesLeaveOnlyTheChain) {
  Calls calls;
  auto chain = std::make_shared<RecordingChain>(calls, core::HostActionOutcome{true, {}});
  bj::object args{{"why", "lock"}};
  // An empty hook list counts as a success, so the chain's own answer comes back.
  auto outcome = run(lock_services_action({}, chain, std::move(args), context_of(core::new_cancel_scope())));
  EXPECT_EQ(outcome_text(outcome), "value true");
  EXPECT_EQ(calls, Calls{R"(chain core:lock-services {"why":"lock"})"});
}

TEST_F(LockServiceActions, HidingThePrivateSurfacesCompletesWithoutTheShell) {
  // The shell is gone: the pet window's event and hide request fail, which
  // must not keep the chain from hearing the name.
  HeldLink held;
  // Closed before the action starts, so no shell is there to answer the hide request.
  close_desktop_link(*held.link);
  Calls calls;
  auto chain = std::make_shared<RecordingChain>(calls, core::HostActionOutcome{true, {}});
  auto outcome =
      run(hide_private_surfaces_action(held.link, chain, bj::object{}, context_of(core::new_cancel_scope())));
  // This is the chain's answer; the failures on the link leave no trace in it.
  EXPECT_EQ(outcome_text(outcome), "value true");
  EXPECT_EQ(calls, (Calls{"chain core:hide-private-surfaces {}"}));
}

TEST_F(LockServiceActions, TheDesktopEndsTheChainAnsweringItsThreeNamesWithTrue) {
  // Built without a link: the three names are answered without one being handed in.
  host_unit::DesktopNativeHandle desktop;
  for (const char* name : {"core:lock-services", "core:unlock-services", "core:hide-private-surfaces"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcome_text(run(desktop.handle_native_action(name, bj::object{}, context_of(core::new_cancel_scope())))),
              "value true");
  }
  // Names are matched whole: "core:lock-service" lacks just the final "s" and is still refused, as
  // is the empty name.
  for (const char* name : {"core:lock-service", "update-state", ""}) {
    SCOPED_TRACE(name);
    auto refused = run(desktop.handle_native_action(name, bj::object{}, context_of(core::new_cancel_scope())));
    // Must stop the test on a success, since error() may be read only on a failed result.
    ASSERT_FALSE(refused);
    // The name is quoted as received, so the empty one gives "The native service has no handler
    // for .".
    EXPECT_EQ(refused.error(),
              CoreError::invalid(std::string("The native service has no handler for ") + name + "."));
  }
}

}  // namespace
}  // namespace brackmoor::engine::app_lock_unit
