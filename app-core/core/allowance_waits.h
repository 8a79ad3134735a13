// The waits for provider account allowances, which the core starts once it
// is ready and after a mutation.
#pragma once

#include "app-core/core/core_names.h"

#include <memory>

namespace brackmoor::core {

class AppCore;

class AllowanceWaits {
 public:
  virtual ~AllowanceWaits() = default;
  /// Starts the periodic account-allowance wait task.
  virtual void spawn_allowance_task(std::shared_ptr<AppCore> core) = 0;
  /// Runs one pass over the chats unless one runs already or automatic work
  /// is not allowed (then succeeds at once); the failed save that ended the
  /// pass, if any.
  virtual Task<Status> start_allowance_waits(std::shared_ptr<AppCore> core) = 0;
};

}  // namespace brackmoor::core
