/*
 * Supplies the production clock, which pairs steady time with the run time's timers, so changes to
 * the system's wall clock do not move cache expiry.
 */
#include "browser/policy/policy_clock.h"

#include "common/async/timeouts.h"

namespace brackmoor::browser {
namespace {

class SteadyPolicyClock final : public PolicyClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  common::async::Task<bool> sleep_quietly(std::chrono::steady_clock::duration duration) override {
    return common::async::sleep_for_quietly(duration);
  }
};

}  // namespace

// The local static is initialised once, even when several threads make the first call together.
std::shared_ptr<PolicyClock> steady_policy_clock() {
  // Stateless: one for every policy.
  static const auto clock = std::make_shared<SteadyPolicyClock>();
  return clock;
}

}  // namespace brackmoor::browser
