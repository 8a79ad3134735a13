// The allowance wait loop: passes over the user chats that pause a running
// turn whose account allowance reached the threshold, drop pauses that no
// longer apply, ask for fresh account readings once the windows should have
// reset, and resume a chat once its provider confirms the renewal.
#pragma once

#include "app-core/core/allowance_waits.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace brackmoor::core {

/// Unix milliseconds; tests step it by hand.
using WallClockMs = std::function<std::int64_t()>;

struct AllowanceWaitTiming {
  WallClockMs now_ms;  ///< none: the system clock
  /// Between the end of one periodic pass and the start of the next.
  std::chrono::steady_clock::duration period = std::chrono::seconds(15);
};

class AllowanceWaitLoop final : public AllowanceWaits {
 public:
  explicit AllowanceWaitLoop(AllowanceWaitTiming timing = {});

  // AllowanceWaits
  void spawn_allowance_task(std::shared_ptr<AppCore> core) override;
  Task<Status> start_allowance_waits(std::shared_ptr<AppCore> core) override;

 private:
  Task<Status> run_allowance_waits(std::shared_ptr<AppCore> core);
  Task<Status> visit_chat(std::shared_ptr<AppCore> core, std::string chat_id, bool smart, double threshold);

  AllowanceWaitTiming timing_;
};

}  // namespace brackmoor::core
