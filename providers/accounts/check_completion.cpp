/*
 * Suspends a coroutine until a shared completion flag is set.
 */
#include "providers/accounts/check_completion.h"

namespace brackmoor::providers {

common::async::Task<void> wait_completion(CompletionReceiver completion) {
  while (true) {
    // Read before the flag, so a finish between the check and the wait is not missed.
    const std::uint64_t seen = completion->notifier.generation();
    if (completion->done.load(std::memory_order_acquire)) co_return;
    co_await completion->notifier.wait_since(seen);
  }
}

}  // namespace brackmoor::providers
