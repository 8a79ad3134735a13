#include "secret-https/exchange/tests/support/held_pool.h"

#include <chrono>
#include <thread>

namespace brackmoor::secret_https::testing {

HeldPool::HeldPool() {
  auto state = state_;
  pool_ = std::make_unique<common::async::BlockingPool>(
      2,
      [state] {
        if (state->thread_starts.fetch_add(1) >= 1) state->released.wait();
      },
      1);
  // Posted to a thread that waits, so that the job starts no second one.
  while (pool_->idle_count() == 0) std::this_thread::yield();
  pool_->post([state] {
    state->occupied.store(true);
    state->released.wait();
  });
  while (!state_->occupied.load()) std::this_thread::yield();
}

HeldPool::~HeldPool() {
  let_go();
  pool_.reset();
}

void HeldPool::let_go() {
  if (!state_->let_go.exchange(true)) state_->release.set_value();
}

}  // namespace brackmoor::secret_https::testing
