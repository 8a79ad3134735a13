#include "browser/proxy/proxy_state.h"

#include "common/async/guarded.h"
#include "common/async/task_set.h"

namespace brackmoor::browser {

namespace async = common::async;

struct TunnelRegistry::Impl {
  explicit Impl(const boost::asio::any_io_executor& executor) : tasks(executor) {}

  mutable async::Guarded<bool> closed{false};
  /// Spawned into and trimmed under `closed`'s lock; joined after it.
  mutable async::TaskSet<void> tasks;
};

ProxyState::ProxyState(const boost::asio::any_io_executor& executor)
    : tasks(std::make_unique<TunnelRegistry>(executor)) {}

ProxyState::~ProxyState() = default;

std::shared_ptr<ProxyState> new_proxy_state(const boost::asio::any_io_executor& executor) {
  return std::make_shared<ProxyState>(executor);
}

TunnelRegistry::TunnelRegistry(const boost::asio::any_io_executor& executor)
    : impl_(std::make_unique<Impl>(executor)) {}

TunnelRegistry::~TunnelRegistry() = default;

bool TunnelRegistry::spawn(async::Task<void> task) {
  const auto closed = impl_->closed.lock();
  if (*closed) return false;
  // Outcomes of ended tunnels are of no interest; taking them keeps the set small.
  while (impl_->tasks.try_next()) {
  }
  impl_->tasks.spawn(std::move(task));
  return true;
}

std::size_t TunnelRegistry::running() const {
  const auto held = impl_->closed.lock();
  while (impl_->tasks.try_next()) {
  }
  return impl_->tasks.size();
}

async::Task<void> TunnelRegistry::abort_and_drain() {
  {
    const auto closed = impl_->closed.lock();
    *closed = true;
    impl_->tasks.cancel_all();
  }
  // No spawn can follow the close, so the set only shrinks while it is joined.
  co_await impl_->tasks.join_all();
}

}  // namespace brackmoor::browser
