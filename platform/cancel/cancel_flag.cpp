#include "platform/cancel/cancel_flag.h"

#include <atomic>

namespace brackmoor::platform {
namespace detail {

// The boolean is what readers look at; the token is only the notifier: its
// waiters register before they test, so a set that falls between a
// waiter's test and its sleep still wakes it.
struct CancelFlagState {
  std::atomic<bool> set{false};
  common::async::CancellationToken notifier;
};

}  // namespace detail

CancelFlag::CancelFlag() : state_(std::make_shared<detail::CancelFlagState>()) {}

bool CancelFlag::is_set() const noexcept { return state_->set.load(std::memory_order_acquire); }

void CancelFlag::set() const {
  if (state_->set.exchange(true, std::memory_order_acq_rel)) return;
  state_->notifier.cancel();
}

common::async::Task<void> CancelFlag::wait() const {
  auto state = state_;
  co_await state->notifier.wait();
}

common::async::Task<bool> CancelFlag::wait_quietly() const {
  auto state = state_;
  co_return co_await state->notifier.wait_quietly();
}

CancelFlag new_cancel_flag() { return CancelFlag(); }

bool is_cancel_flag_set(const CancelFlag& flag) noexcept { return flag.is_set(); }

OperationResult<void> check_cancel_flag(const CancelFlag& flag) {
  if (flag.is_set()) return std::unexpected(OperationError::cancelled());
  return {};
}

void set_cancel_flag(const CancelFlag& flag) { flag.set(); }

common::async::Task<void> wait_cancel_flag(CancelFlag flag) { co_await flag.wait(); }

CancelFlagLink::CancelFlagLink(CancelFlag flag, common::async::CancelRegistration watcher) noexcept
    : flag_(std::move(flag)), watcher_(std::move(watcher)) {}

CancelFlagLink::CancelFlagLink(CancelFlagLink&& other) noexcept
    : flag_(other.flag_), watcher_(std::move(other.watcher_)), released_(other.released_) {
  other.released_ = true;
}

CancelFlagLink& CancelFlagLink::operator=(CancelFlagLink&& other) noexcept {
  if (this != &other) {
    release();
    flag_ = other.flag_;
    watcher_ = std::move(other.watcher_);
    released_ = other.released_;
    other.released_ = true;
  }
  return *this;
}

CancelFlagLink::~CancelFlagLink() { release(); }

void CancelFlagLink::release() noexcept {
  if (released_) return;
  released_ = true;
  flag_.set();
  watcher_.reset();
}

CancelFlagLink spawn_with_cancel_flag(const common::async::CancellationToken& scope) {
  CancelFlag flag;
  // Runs at once, inline, when the scope is already cancelled: the flag is
  // then set before anyone else can see it.
  auto watcher = scope.on_cancel([flag] { flag.set(); });
  return CancelFlagLink(std::move(flag), std::move(watcher));
}

}  // namespace brackmoor::platform
