/*
 * Backs the sign-in clock with the steady clock, which changes to the system time do not move, and
 * with the common library's timed sleep.
 */
#include "engine/codex_sign_in/sign_in_clock.h"

#include "common/async/timeouts.h"

namespace brackmoor::engine::codex_sign_in_unit {

namespace {

class SteadySignInClock final : public SignInClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  common::async::Task<bool> sleep_quietly(std::chrono::steady_clock::duration duration) override {
    return common::async::sleep_for_quietly(duration);
  }
};

}  // namespace

// The clock has no state, so separate instances are interchangeable.
std::shared_ptr<SignInClock> steady_sign_in_clock() { return std::make_shared<SteadySignInClock>(); }

}  // namespace brackmoor::engine::codex_sign_in_unit
