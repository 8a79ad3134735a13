#include "providers/client/request_race.h"

#include "common/async/timeouts.h"

namespace brackmoor::providers::detail {

common::async::Task<bool> token_or_deadline(common::async::CancellationToken token, Deadline deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  co_await common::async::first_ready(token.wait_quietly(),
                                      common::async::sleep_for_quietly(std::max(left, Deadline::duration::zero())));
  co_return true;
}

std::optional<RaceStop> stop_reason(const common::async::CancellationToken& token, Deadline deadline) {
  if (token.is_cancelled()) return RaceStop::Cancelled;
  if (std::chrono::steady_clock::now() >= deadline) return RaceStop::DeadlinePassed;
  return std::nullopt;
}

}  // namespace brackmoor::providers::detail
