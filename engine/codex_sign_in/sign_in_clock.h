// The time a sign-in attempt is measured by: the age of its link and the
// waits of its start and stop. The engine reads the steady clock; tests hand
// in a clock they move by hand.
#pragma once

#include "common/async/task.h"

#include <chrono>
#include <memory>

namespace brackmoor::engine::codex_sign_in_unit {

class SignInClock {
 public:
  virtual ~SignInClock() = default;
  /// The current instant.
  virtual std::chrono::steady_clock::time_point now() const = 0;
  /// Waits `duration`: true once it has passed, false when the wait itself
  /// was abandoned (it lost a race).
  virtual common::async::Task<bool> sleep_quietly(std::chrono::steady_clock::duration duration) = 0;
};

/// The steady clock and the run time's timers.
std::shared_ptr<SignInClock> steady_sign_in_clock();

}  // namespace brackmoor::engine::codex_sign_in_unit
