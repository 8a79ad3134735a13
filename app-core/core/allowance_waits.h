// The waits for provider account allowances, which the core starts once it
// is ready and after a mutation.
#pragma once

#include <memory>

namespace brackmoor::core {

class AppCore;

class AllowanceWaits {
 public:
  virtual ~AllowanceWaits() = default;
  /// Starts the account-allowance wait task.
  virtual void spawn_allowance_task(std::shared_ptr<AppCore> core) = 0;
};

}  // namespace brackmoor::core
