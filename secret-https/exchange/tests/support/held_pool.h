// A blocking pool whose jobs a test holds back: its one running thread is
// kept busy, and the second thread, which the pool starts only when a job
// finds the first one busy, waits at its start until the test lets go. That
// the second thread started tells the test a job was queued.
#pragma once

#include "common/async/blocking_pool.h"

#include <atomic>
#include <future>
#include <memory>

namespace brackmoor::secret_https::testing {

class HeldPool {
 public:
  /// Starts the pool and occupies its first thread.
  HeldPool();
  /// Lets go, then stops the pool and joins its threads.
  ~HeldPool();
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;

  common::async::BlockingPool& pool() { return *pool_; }
  /// Whether a job was queued behind the held thread.
  bool job_queued() const { return state_->thread_starts.load() >= 2; }
  /// Lets both threads go on; later calls do nothing.
  void let_go();

 private:
  struct State {
    std::atomic<int> thread_starts{0};
    std::atomic<bool> occupied{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> let_go{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<common::async::BlockingPool> pool_;
};

}  // namespace brackmoor::secret_https::testing
