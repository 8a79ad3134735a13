// The units' lifecycle hooks as the engine runs them: each kind in the
// order of the unit list, the shutdown hooks in the reverse order. The
// units that run hooks (the app lock, the host's actions) are built
// before the tables that gather them, so they hold the list, which start
// fills once the tables are built and before any request is served.
#pragma once

#include "app-core/core/unit.h"
#include "common/async/guarded.h"

#include <string>
#include <vector>

namespace brackmoor::engine {

using common::CoreError;
using common::Status;
using common::async::Task;

/// Between two failures that one step reports together.
inline constexpr std::string_view kLockFailureSeparator = "; ";

/// `first`'s text, "; " and `second`'s text, keeping the kind of `first`
/// where that kind carries a text (a Service error otherwise).
CoreError joined_failure(const CoreError& first, const CoreError& second);

/// The hooks of every unit, in the order of the list.
class LifecycleHookList {
 public:
  /// Hands in the hooks once the tables are built.
  void bind(std::vector<core::LifecycleHooks> hooks);
  /// The hooks in the list's order; none before they are handed in.
  std::vector<core::LifecycleHooks> hooks() const;

 private:
  mutable common::async::Guarded<std::vector<core::LifecycleHooks>> hooks_;
};

/// Every start hook in order; the first failure stops them.
Task<Status> run_start_hooks(std::vector<core::LifecycleHooks> hooks);
/// Every lock hook in order, whatever the ones before reported; their
/// failures joined in order.
Task<Status> run_lock_hooks(std::vector<core::LifecycleHooks> hooks);
/// Every locking hook in order.
void run_locking_hooks(const std::vector<core::LifecycleHooks>& hooks);
/// Every unlock hook in order, told whether the app is now unlocked.
Task<void> run_unlock_hooks(std::vector<core::LifecycleHooks> hooks, bool unlocked);
/// Every release hook in order, for the chat.
Task<void> run_release_hooks(std::vector<core::LifecycleHooks> hooks, std::string chat_id);
/// Every shutdown hook, the last unit's first.
Task<void> run_shutdown_hooks(std::vector<core::LifecycleHooks> hooks);
/// Every completion hook in order.
Task<void> run_completion_hooks(std::vector<core::LifecycleHooks> hooks);

}  // namespace brackmoor::engine
