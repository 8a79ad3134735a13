// The end of a check or probe as its waiters see it: a flag that is set
// once, when the work ends (or its task is torn down), and wakes every
// waiter. A waiter that comes later sees it at once.
#pragma once

#include "common/async/notifier.h"
#include "common/async/task.h"

#include <atomic>
#include <memory>

namespace brackmoor::providers {

struct CheckCompletion {
  std::atomic<bool> done{false};
  common::async::Notifier notifier;
};
using CompletionReceiver = std::shared_ptr<CheckCompletion>;

/// Sets the flag when it goes, so a task that never reached its end still
/// releases its waiters.
class CompletionSender {
 public:
  explicit CompletionSender(CompletionReceiver completion) : completion_(std::move(completion)) {}
  CompletionSender(CompletionSender&& other) noexcept = default;
  CompletionSender& operator=(CompletionSender&&) = delete;
  CompletionSender(const CompletionSender&) = delete;
  CompletionSender& operator=(const CompletionSender&) = delete;
  ~CompletionSender() { finish(); }

  void finish() noexcept {
    if (!completion_) return;
    completion_->done.store(true, std::memory_order_release);
    completion_->notifier.notify_all();
    completion_.reset();
  }

 private:
  CompletionReceiver completion_;
};

/// Waits until the flag is set.
common::async::Task<void> wait_completion(CompletionReceiver completion);

}  // namespace brackmoor::providers
