// The time the policy is measured by: the age of a cached resolution and the
// resolver's time limit. Sessions read the steady clock; tests hand in a
// clock they move by hand.
#pragma once

#include "common/async/task.h"

#include <chrono>
#include <memory>

namespace brackmoor::browser {

class PolicyClock {
 public:
  virtual ~PolicyClock() = default;
  /// The current instant.
  virtual std::chrono::steady_clock::time_point now() const = 0;
  /// Waits `duration`: true once it has passed, false when the wait itself
  /// was abandoned (it lost a race).
  virtual common::async::Task<bool> sleep_quietly(std::chrono::steady_clock::duration duration) = 0;
};

/// The steady clock and the run time's timers.
std::shared_ptr<PolicyClock> steady_policy_clock();

}  // namespace brackmoor::browser
