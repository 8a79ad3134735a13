/*
 * Implements cancellation scopes as shared state that a cancel flips once, then wakes waiters,
 * runs callbacks and cascades to child scopes, in that order. Tokens share ownership of the state,
 * while registrations, weak tokens and parent scopes hold it weakly, so a parent never keeps a
 * child alive. One mutex per state guards the flag, the reason, the lists and the progress flags
 * of its callbacks. User callbacks, wake-ups and cascades run outside that mutex, which lets them
 * call back into the same token.
 */
#include "common/async/cancellation_token.h"

#include "common/async/pending_op.h"
#include "common/errors/internal_failure.h"

#include <condition_variable>
#include <exception>
#include <list>
#include <source_location>
#include <thread>
#include <utility>
#include <vector>

namespace brackmoor::common::async {
namespace detail {

// One registered function, shared by the state's list and its registration. It goes from listed to
// taken by a cancel, and then either to dropped or through started to done.
struct CancelCallback {
  explicit CancelCallback(std::function<void()> fn) : fn(std::move(fn)) {}

  std::function<void()> fn;
  // Guarded by the token's mutex.
  bool listed = false;
  bool started = false;
  bool dropped = false;
  bool done = false;
  // Valid only while listed is true; clearing the callback list invalidates it.
  std::list<std::shared_ptr<CancelCallback>>::iterator position{};
};

// Callbacks run on whatever thread cancels; one that throws must not stop
// the others, so its exception is reported and dropped.
void run_callback(const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& error) {
    report_failure(std::source_location::current(), error.what());
  } catch (...) {
    report_failure(std::source_location::current(), "unknown exception");
  }
}

struct CancellationState final : WaiterOwner, std::enable_shared_from_this<CancellationState> {
  bool cancel(std::optional<std::string> why) {
    // A callback may release the last token to this state, so the call holds its own reference
    // until it returns.
    auto keep_alive = shared_from_this();
    std::vector<std::shared_ptr<CancelCallback>> to_run;
    std::vector<std::weak_ptr<CancellationState>> to_cascade;
    std::vector<std::shared_ptr<Pending<>>> to_wake;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return false;
      cancelled = true;
      // Copied rather than moved, because the children receive the same reason below.
      reason = why;
      // Cleared under the same lock that empties the list, so a concurrent reset() never erases
      // through a dead iterator.
      for (auto& callback : callbacks) callback->listed = false;
      to_run.assign(callbacks.begin(), callbacks.end());
      callbacks.clear();
      to_cascade.swap(children);
      to_wake = waiters.claim_all();
      running_callbacks_on = std::this_thread::get_id();
    }
    wake_all(to_wake);
    for (auto& callback : to_run) {
      {
        // Under one lock, either reset() marks the callback dropped first and it is skipped here,
        // or started is set first and reset() waits. If callback A resets B's registration before
        // B's turn, B never runs.
        std::lock_guard lock(mutex);
        // Unregistered by an earlier callback of this same call.
        if (callback->dropped) continue;
        callback->started = true;
      }
      run_callback(callback->fn);
      {
        std::lock_guard lock(mutex);
        // Set under the mutex so that a reset() between testing done and going to sleep cannot
        // miss the notification.
        callback->done = true;
      }
      callbacks_done.notify_all();
    }
    {
      std::lock_guard lock(mutex);
      running_callbacks_on = std::thread::id();
    }
    // Each child takes its own mutex after this one is released, so a cascade never holds two
    // state locks. A child that was already cancelled returns false and keeps its first reason.
    for (auto& weak_child : to_cascade) {
      if (auto child = weak_child.lock()) child->cancel(why);
    }
    return true;
  }

  // Guarded by `mutex`.
  bool cancelled = false;
  std::optional<std::string> reason;
  // Registration order; emptied for good by the cancel.
  std::vector<std::weak_ptr<CancellationState>> children;
  std::list<std::shared_ptr<CancelCallback>> callbacks;
  std::thread::id running_callbacks_on;
  WaitQueue<Pending<>> waiters;

  std::condition_variable callbacks_done;

  // The waiters' wait_until check.
  static bool ready(const WaiterOwner& owner) noexcept { return static_cast<const CancellationState&>(owner).cancelled; }
};

namespace {

Task<void> wait_cancelled(std::shared_ptr<CancellationState> state) {
  // Taken before the pointer is moved from, since the waiters argument may be evaluated after the
  // move.
  CancellationState& s = *state;
  co_await wait_until(std::move(state), s.waiters, &CancellationState::ready);
}

}  // namespace
}  // namespace detail

CancelRegistration::CancelRegistration(std::weak_ptr<detail::CancellationState> state,
                                       std::shared_ptr<detail::CancelCallback> callback) noexcept
    : state_(std::move(state)), callback_(std::move(callback)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    callback_ = std::move(other.callback_);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

// Once this returns, the callback is not running and will not start, except when called from the
// callback itself. It can block, so the caller must not hold a lock the callback needs.
void CancelRegistration::reset() noexcept {
  auto callback = std::move(callback_);
  auto state = state_.lock();
  state_.reset();
  // An expired state also means that no cancel is in progress, since a running cancel holds a
  // reference.
  if (!callback || !state) return;
  std::unique_lock lock(state->mutex);
  if (callback->listed) {
    state->callbacks.erase(callback->position);
    callback->listed = false;
    return;
  }
  // A cancel took it: skip it if it has not started, else wait until it has
  // run, unless we are inside that very cancel.
  if (!callback->started) {
    callback->dropped = true;
    return;
  }
  // Waiting here would deadlock: the callback being waited for is further up this thread's own
  // stack.
  if (state->running_callbacks_on == std::this_thread::get_id()) return;
  state->callbacks_done.wait(lock, [&] { return callback->done; });
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancellationState>()) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::CancellationState> state) noexcept
    : state_(std::move(state)) {}

bool CancellationToken::cancel(std::optional<std::string> reason) const { return state_->cancel(std::move(reason)); }

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

std::optional<std::string> CancellationToken::reason() const {
  std::lock_guard lock(state_->mutex);
  return state_->reason;
}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<detail::CancellationState>();
  std::lock_guard lock(state_->mutex);
  // Pruning on each call keeps short-lived children from piling up in a long-lived parent.
  std::erase_if(state_->children, [](const auto& weak_child) { return weak_child.expired(); });
  if (state_->cancelled) {
    // Nobody else can see the new scope yet: cancelling it is setting it.
    child->cancelled = true;
    child->reason = state_->reason;
    return CancellationToken(std::move(child));
  }
  state_->children.push_back(child);
  return CancellationToken(std::move(child));
}

CancellationToken CancellationToken::linked_child(const CancellationToken& other) const {
  auto linked = child();
  std::optional<std::string> other_reason;
  {
    std::lock_guard lock(other.state_->mutex);
    if (!other.state_->cancelled) {
      other.state_->children.push_back(linked.state_);
      return linked;
    }
    other_reason = other.state_->reason;
  }
  // Does nothing when this token's reason got there first.
  linked.cancel(std::move(other_reason));
  return linked;
}

std::size_t CancellationToken::child_entries() const {
  std::lock_guard lock(state_->mutex);
  return state_->children.size();
}

WeakCancellationToken CancellationToken::weak() const { return WeakCancellationToken(state_); }

std::optional<CancellationToken> WeakCancellationToken::lock() const {
  if (auto state = state_.lock()) return CancellationToken(std::move(state));
  return std::nullopt;
}

Task<void> CancellationToken::wait() const { return detail::wait_cancelled(state_); }

Task<bool> CancellationToken::wait_quietly() const {
  return detail::wait_until_quietly(state_, state_->waiters, &detail::CancellationState::ready);
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> fn) const {
  auto callback = std::make_shared<detail::CancelCallback>(std::move(fn));
  {
    std::lock_guard lock(state_->mutex);
    // Checked and inserted under one lock, so a racing cancel either finds the callback in the
    // list or is seen here, and the function is not lost or run twice.
    if (!state_->cancelled) {
      callback->position = state_->callbacks.insert(state_->callbacks.end(), callback);
      callback->listed = true;
      return CancelRegistration(state_, std::move(callback));
    }
  }
  // Already cancelled: the function runs at once on the calling thread, and the empty registration
  // has nothing to undo.
  detail::run_callback(callback->fn);
  return CancelRegistration();
}

}  // namespace brackmoor::common::async
