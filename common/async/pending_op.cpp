/*
 * Carries each suspended operation from binding to its single completion. Binding links the node
 * into a registry kept per execution context, and an owner may then queue it in a wait list; each
 * structure has its own mutex. Results, cancellation and shutdown compete through try_claim, and
 * the winner completes or drops the handler after unlocking, because that can lock the registry
 * again or destroy other operations.
 */
#include "common/async/pending_op.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brackmoor::common::async::detail {

// Every pending operation of one execution context, so that the context's
// shutdown can destroy their handlers (and the coroutine frames they own),
// just as it destroys the handlers in its own queues. Without this, a frame
// waiting on one of our states forever would keep that state alive, and the
// state the frame: a leak at every shutdown.
struct RegistryCore {
  std::mutex mutex;
  PendingBase* first = nullptr;
  bool closed = false;
};

class PendingRegistry final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit PendingRegistry(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), core_(std::make_shared<RegistryCore>()) {}

  const std::shared_ptr<RegistryCore>& core() const noexcept { return core_; }

 private:
  void shutdown() override {
    // Holds strong references past the unlock: dropping a handler can destroy a coroutine frame
    // and with it other operations, whose destructors lock this same non-recursive mutex.
    std::vector<std::shared_ptr<PendingBase>> abandoned;
    {
      std::lock_guard lock(core_->mutex);
      core_->closed = true;
      for (PendingBase* op = core_->first; op != nullptr;) {
        PendingBase* next = op->registry_next_;
        // An operation being destroyed right now cannot be locked; it is
        // unlinked here and its destructor then finds nothing to do.
        if (auto alive = op->weak_from_this().lock()) abandoned.push_back(std::move(alive));
        op->registered_ = false;
        op->registry_prev_ = op->registry_next_ = nullptr;
        op = next;
      }
      core_->first = nullptr;
    }
    for (auto& op : abandoned) {
      // A lost claim means another path is finishing the operation, so its handler is left alone.
      // A node claimed here may stay in its wait list, where first_live and claim_first discard
      // it.
      if (op->try_claim()) op->drop_handler();
    }
  }

  // Shared with the registered operations, since one may be destroyed after this service and still
  // needs the mutex in detach.
  std::shared_ptr<RegistryCore> core_;
};

boost::asio::execution_context::id PendingRegistry::id;

void WaiterOwner::cancel_waiter(PendingBase& waiter) noexcept {
  std::shared_ptr<PendingBase> unqueued;
  {
    std::lock_guard lock(mutex);
    if (!waiter.try_claim()) return;
    // Null when the cancellation arrives between bind and push; wait_with then sees the claim and
    // does not queue the waiter.
    unqueued = WaitList::unqueue(waiter);
  }
  waiter.abort();
}

PendingBase::~PendingBase() { detach(); }

void PendingBase::request_cancel() noexcept {
  // Set before the claim is tried: even if a result has won, the deferred completion in bind reads
  // this flag and can still turn success into operation_aborted.
  cancel_requested_.store(true, std::memory_order_release);
  if (auto owner = owner_.lock()) {
    owner->cancel_waiter(*this);
    return;
  }
  if (try_claim()) abort();
}

void PendingBase::attach(boost::asio::execution_context& context, std::weak_ptr<WaiterOwner> owner) {
  owner_ = std::move(owner);
  auto core = boost::asio::use_service<PendingRegistry>(context).core();
  std::lock_guard lock(core->mutex);
  if (core->closed) return;
  registry_next_ = core->first;
  if (core->first != nullptr) core->first->registry_prev_ = this;
  core->first = this;
  registered_ = true;
  registry_ = std::move(core);
}

void PendingBase::detach() noexcept {
  if (!registry_) return;
  std::lock_guard lock(registry_->mutex);
  // Both complete and the destructor come here, and shutdown may have unlinked the node already;
  // reading the flag under the mutex makes the unlinking happen once.
  if (!registered_) return;
  if (registry_prev_ != nullptr) {
    registry_prev_->registry_next_ = registry_next_;
  } else {
    registry_->first = registry_next_;
  }
  if (registry_next_ != nullptr) registry_next_->registry_prev_ = registry_prev_;
  registry_prev_ = registry_next_ = nullptr;
  registered_ = false;
}

WaitList::~WaitList() {
  // Owners outlive their waiters' frames, so this is a safety net only.
  for (auto& waiter : claim_all()) waiter->abort();
}

void WaitList::push(std::shared_ptr<PendingBase> waiter) {
  PendingBase& op = *waiter;
  // A std::list iterator survives insertion and removal of other nodes, so unqueue can erase from
  // the middle without a search.
  op.queue_pos_ = list_.insert(list_.end(), std::move(waiter));
  op.queue_ = this;
}

std::shared_ptr<PendingBase> WaitList::unqueue(PendingBase& waiter) {
  WaitList* list = waiter.queue_;
  if (list == nullptr) return nullptr;
  auto node = std::move(*waiter.queue_pos_);
  list->list_.erase(waiter.queue_pos_);
  waiter.queue_ = nullptr;
  return node;
}

PendingBase* WaitList::first_live() {
  while (!list_.empty()) {
    PendingBase* front = list_.front().get();
    // The waiter is returned unclaimed and still queued. Shutdown claims without the owner's
    // mutex, so a later try_claim on it can still fail.
    if (!front->claimed()) return front;
    pop_front();
  }
  return nullptr;
}

std::shared_ptr<PendingBase> WaitList::pop_front() {
  auto node = std::move(list_.front());
  list_.pop_front();
  node->queue_ = nullptr;
  return node;
}

std::shared_ptr<PendingBase> WaitList::claim_first() {
  while (!list_.empty()) {
    // With A claimed and B and C live, A is discarded, B is claimed and returned, and C stays
    // queued.
    auto node = pop_front();
    if (node->try_claim()) return node;
  }
  return nullptr;
}

std::size_t WaitList::live_count() const noexcept {
  std::size_t count = 0;
  for (const auto& node : list_) count += node->claimed() ? 0 : 1;
  return count;
}

std::vector<std::shared_ptr<PendingBase>> WaitList::claim_all() {
  std::vector<std::shared_ptr<PendingBase>> claimed;
  while (!list_.empty()) {
    auto node = pop_front();
    if (node->try_claim()) claimed.push_back(std::move(node));
  }
  return claimed;
}

namespace {

// With `Token` = redirect_error the wait reports its own cancellation in the
// token's error instead of throwing.
template <class Token>
Task<void> wait_with(std::shared_ptr<WaiterOwner> owner, WaitQueue<Pending<>>& list, ReadyCheck ready,
                     Token&& token) {
  {
    std::lock_guard lock(owner->mutex);
    if (ready(*owner)) co_return;
  }
  co_await boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [&](auto handler) {
        auto waiter = std::make_shared<Pending<>>();
        waiter->bind(std::move(handler), owner);
        {
          std::lock_guard lock(owner->mutex);
          // A cancellation or shutdown may have claimed the waiter since bind; that path finishes
          // it, so it must not be queued.
          if (waiter->claimed()) return;
          // Asked again because the condition may have become true after the first check unlocked.
          // That wake-up would have found no waiter here, and the operation would sleep on.
          if (!ready(*owner)) {
            list.push(waiter);
            return;
          }
        }
        if (waiter->try_claim()) waiter->complete({});
      },
      token);
}

}  // namespace

Task<void> wait_until(std::shared_ptr<WaiterOwner> owner, WaitQueue<Pending<>>& list, ReadyCheck ready) {
  return wait_with(std::move(owner), list, ready, boost::asio::use_awaitable);
}

Task<bool> wait_until_quietly(std::shared_ptr<WaiterOwner> owner, WaitQueue<Pending<>>& list, ReadyCheck ready) {
  boost::system::error_code error;
  co_await wait_with(std::move(owner), list, ready, boost::asio::redirect_error(boost::asio::use_awaitable, error));
  co_return !error;
}

Task<bool> suspend_on_flag(std::move_only_function<void(BindFlagWaiter& bind)> start) {
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(boost::system::error_code, bool)>(
      [&start](auto handler) {
        // Captures the handler by reference and moves from it, so `bind` is good for one call,
        // made before start returns.
        BindFlagWaiter bind = [&handler](Pending<bool>& waiter, std::weak_ptr<WaiterOwner> owner) {
          waiter.bind(std::move(handler), std::move(owner));
        };
        start(bind);
      },
      boost::asio::use_awaitable);
}

}  // namespace brackmoor::common::async::detail
