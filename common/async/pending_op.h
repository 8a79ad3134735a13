// The building block of every waiting operation in this folder.
//
// A suspended operation is a `Pending` node: its completion handler, type
// erased, completed exactly once by whoever first claims it: the owner state
// handing over a result, the operation's own cancellation slot, or the
// io_context's shutdown (which destroys the handler, as Asio does with the
// operations it queues). Completions are always posted to the handler's own
// executor, never run inline and never while an owner's mutex is held.
#pragma once

#include "common/async/task.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace brackmoor::common::async::detail {

class PendingBase;
class WaitList;
struct RegistryCore;

/// The shared state a waiter is queued in; it takes back waiters whose
/// operation was cancelled. Owners are always held by std::shared_ptr.
class WaiterOwner {
 public:
  /// Guards the owner's state and every wait list in it.
  mutable std::mutex mutex;

  /// Unqueues `waiter` if nobody completed it yet and completes it with
  /// operation_aborted. Called from the waiter's cancellation slot.
  virtual void cancel_waiter(PendingBase& waiter) noexcept;

 protected:
  WaiterOwner() = default;
  ~WaiterOwner() = default;
};

/// One suspended operation, without its result type.
class PendingBase : public std::enable_shared_from_this<PendingBase> {
 public:
  PendingBase(const PendingBase&) = delete;
  PendingBase& operator=(const PendingBase&) = delete;
  virtual ~PendingBase();

  /// Takes the sole right to complete this operation; false when another path has it.
  bool try_claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  /// Whether some path has taken the right to complete this operation.
  bool claimed() const noexcept { return claimed_.load(std::memory_order_acquire); }
  /// Whether the operation's cancellation slot fired.
  bool cancel_requested() const noexcept { return cancel_requested_.load(std::memory_order_acquire); }

  /// Completes the claimed operation with operation_aborted and an empty result.
  virtual void abort() noexcept = 0;
  /// Entry point of the cancellation slot.
  void request_cancel() noexcept;

 protected:
  PendingBase() = default;

  /// Registers with `context` (so its shutdown can abandon this operation)
  /// and remembers the owner that takes back cancelled waiters.
  void attach(boost::asio::execution_context& context, std::weak_ptr<WaiterOwner> owner);
  /// Leaves the context's registry; the operation has been handed on.
  void detach() noexcept;
  /// Destroys the handler without running it (context shutdown, after a claim).
  virtual void drop_handler() noexcept = 0;

 private:
  friend class PendingRegistry;
  friend class WaitList;

  std::atomic<bool> claimed_{false};
  std::atomic<bool> cancel_requested_{false};
  std::weak_ptr<WaiterOwner> owner_;

  // Registry links, guarded by the registry's mutex.
  std::shared_ptr<RegistryCore> registry_;
  PendingBase* registry_prev_ = nullptr;
  PendingBase* registry_next_ = nullptr;
  bool registered_ = false;

  // Wait-list position, guarded by the owner's mutex.
  WaitList* queue_ = nullptr;
  std::list<std::shared_ptr<PendingBase>>::iterator queue_pos_{};
};

/// The cancellation-slot handler of a pending operation.
class PendingCancellation {
 public:
  explicit PendingCancellation(std::weak_ptr<PendingBase> op) noexcept : op_(std::move(op)) {}

  void operator()(boost::asio::cancellation_type_t type) const noexcept {
    using boost::asio::cancellation_type;
    if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ==
        cancellation_type::none) {
      return;
    }
    if (auto op = op_.lock()) op->request_cancel();
  }

 private:
  std::weak_ptr<PendingBase> op_;
};

/// A suspended operation whose handler takes `(error_code, Args...)`.
template <class... Args>
class Pending : public PendingBase {
  static_assert((std::is_default_constructible_v<Args> && ...),
                "an aborted operation completes with default results");

 public:
  /// `abort_late`: a cancellation that arrives after the result was handed
  /// over but before the handler ran still aborts the operation, dropping the
  /// result (whose destructor gives back what it holds).
  explicit Pending(bool abort_late = true) noexcept : abort_late_(abort_late) {}

  /// Stores the handler, registers with its executor's context and installs
  /// the cancellation handler. Must precede queueing.
  template <class Handler>
  void bind(Handler handler, std::weak_ptr<WaiterOwner> owner) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto executor = boost::asio::get_associated_executor(handler);
    attach(boost::asio::query(executor, boost::asio::execution::context), std::move(owner));
    handler_ = [handler = std::move(handler),
                work = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked)](
                   std::shared_ptr<Pending> self, boost::system::error_code ec, Args... args) mutable {
      boost::asio::defer(work, [handler = std::move(handler), self = std::move(self), ec,
                               result = std::tuple<Args...>(std::move(args)...)]() mutable {
        if (!ec && self->abort_late_ && self->cancel_requested()) {
          ec = boost::asio::error::operation_aborted;
          result = std::tuple<Args...>{};
        }
        std::apply([&](Args&... values) { std::move(handler)(ec, std::move(values)...); }, result);
      });
    };
    if (slot.is_connected()) slot.template emplace<PendingCancellation>(weak_from_this());
  }

  /// Hands `ec` and the result to the claimed operation's handler, posted to
  /// the handler's executor. Call without holding any owner's mutex.
  void complete(boost::system::error_code ec, Args... args) {
    auto handler = std::exchange(handler_, nullptr);
    detach();
    if (handler) {
      handler(std::static_pointer_cast<Pending>(shared_from_this()), ec, std::move(args)...);
    }
  }

  void abort() noexcept override { complete(boost::asio::error::operation_aborted, Args{}...); }

 protected:
  void drop_handler() noexcept override { auto dropped = std::exchange(handler_, nullptr); }

 private:
  bool abort_late_;
  std::move_only_function<void(std::shared_ptr<Pending>, boost::system::error_code, Args...)> handler_;
};

/// A FIFO list of waiters inside an owner, guarded by the owner's mutex.
/// Waiters claimed by the context's shutdown may linger; they are skipped.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList();

  /// Appends a waiter.
  void push(std::shared_ptr<PendingBase> waiter);
  /// Unqueues `waiter` from whichever list holds it; the returned reference
  /// lets the caller drop it after unlocking.
  static std::shared_ptr<PendingBase> unqueue(PendingBase& waiter);
  /// The first waiter nobody claimed yet (dropping abandoned ones), or null.
  PendingBase* first_live();
  /// Removes and returns the first waiter.
  std::shared_ptr<PendingBase> pop_front();
  /// Claims the first unclaimed waiter and removes it; null when none.
  std::shared_ptr<PendingBase> claim_first();
  /// Claims and removes every unclaimed waiter; the list ends empty.
  std::vector<std::shared_ptr<PendingBase>> claim_all();
  /// Number of unclaimed waiters.
  std::size_t live_count() const noexcept;

 private:
  std::list<std::shared_ptr<PendingBase>> list_;
};

/// WaitList with the node type restored.
template <class Node>
class WaitQueue : public WaitList {
 public:
  /// The first unclaimed waiter, or null.
  Node* first_live() { return static_cast<Node*>(WaitList::first_live()); }
  /// Removes and returns the first waiter.
  std::shared_ptr<Node> pop_front() { return std::static_pointer_cast<Node>(WaitList::pop_front()); }
  /// Claims the first unclaimed waiter and removes it; null when none.
  std::shared_ptr<Node> claim_first() { return std::static_pointer_cast<Node>(WaitList::claim_first()); }
  /// Claims and removes every unclaimed waiter.
  std::vector<std::shared_ptr<Node>> claim_all() {
    std::vector<std::shared_ptr<Node>> out;
    for (auto& waiter : WaitList::claim_all()) out.push_back(std::static_pointer_cast<Node>(std::move(waiter)));
    return out;
  }
};

/// Completes every waiter with success; call without holding the owner's mutex.
inline void wake_all(const std::vector<std::shared_ptr<Pending<>>>& waiters) {
  for (const auto& waiter : waiters) waiter->complete({});
}

/// The condition wait_until waits for, asked of the owner under its mutex.
using ReadyCheck = bool (*)(const WaiterOwner& owner);

/// Waits until `ready(*owner)` (evaluated under the owner's mutex) holds,
/// queueing on `list`; completes at once when it already does. Whoever makes
/// the condition true wakes the list. Consumes nothing, so it is safe to race.
Task<void> wait_until(std::shared_ptr<WaiterOwner> owner, WaitQueue<Pending<>>& list, ReadyCheck ready);
/// wait_until whose own cancellation ends it with false instead of throwing;
/// true when it saw the condition.
Task<bool> wait_until_quietly(std::shared_ptr<WaiterOwner> owner, WaitQueue<Pending<>>& list, ReadyCheck ready);

/// Gives the handler of the operation suspend_on_flag suspends on to its
/// waiter, which must not be queued before.
using BindFlagWaiter = std::move_only_function<void(Pending<bool>& waiter, std::weak_ptr<WaiterOwner> owner)>;
/// Suspends the calling coroutine on one operation completed with
/// `(error_code, bool)`. `start` runs as the coroutine suspends: it makes the
/// waiter, binds it, then queues or completes it. The suspension is compiled
/// once, in pending_op.cpp, whatever the waiter carries.
Task<bool> suspend_on_flag(std::move_only_function<void(BindFlagWaiter& bind)> start);

}  // namespace brackmoor::common::async::detail
