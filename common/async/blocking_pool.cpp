#include "common/async/blocking_pool.h"

#include "common/errors/internal_failure.h"

#include <algorithm>
#include <exception>
#include <source_location>
#include <utility>

namespace brackmoor::common::async {

BlockingPool::BlockingPool(std::size_t threads, ThreadStart on_start, std::chrono::microseconds linger)
    : linger_(linger) {
  const std::size_t count = std::max<std::size_t>(1, threads);
  threads_.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this, on_start] {
        if (on_start) on_start();
        Waiter self;
        serve(self);
      });
    }
  } catch (...) {
    stop();
    for (auto& thread : threads_) thread.join();
    throw;
  }
}

BlockingPool::~BlockingPool() {
  stop();
  for (auto& thread : threads_) thread.join();
  std::deque<Job> unrun;
  {
    std::lock_guard lock(mutex_);
    unrun.swap(jobs_);
  }
  // Destroyed outside the lock: a job's destructor may end a wait elsewhere.
  unrun.clear();
}

void BlockingPool::post(Job job) {
  std::lock_guard lock(mutex_);
  // After a stop the job is destroyed unrun when this returns, outside the lock.
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  queued_.store(jobs_.size(), std::memory_order_release);
  // A lingering thread takes the first job; any further one wakes a sleeper.
  if (jobs_.size() > (lingering_ ? 1U : 0U) && !idle_.empty()) {
    Waiter* woken = idle_.back();
    idle_.pop_back();
    woken->woken = true;
    // Told under the lock: once it is released, a woken thread may find the
    // pool stopping and end, and its waiter with it.
    woken->wake.notify_one();
  }
}

void BlockingPool::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (Waiter* waiter : idle_) {
    waiter->woken = true;
    waiter->wake.notify_one();  // under the lock, as in post
  }
  idle_.clear();
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void BlockingPool::linger() const {
  const auto until = std::chrono::steady_clock::now() + linger_;
  while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
}

void BlockingPool::serve(Waiter& self) {
  std::unique_lock lock(mutex_);
  bool may_linger = false;  // only right after a job
  for (;;) {
    if (stopping_) return;
    if (jobs_.empty() && may_linger && !lingering_ && linger_ > std::chrono::microseconds::zero()) {
      may_linger = false;
      lingering_ = true;
      lock.unlock();
      linger();
      lock.lock();
      lingering_ = false;
      continue;
    }
    may_linger = false;
    if (jobs_.empty()) {
      self.woken = false;
      idle_.push_back(&self);
      self.wake.wait(lock, [&self] { return self.woken; });
      continue;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    queued_.store(jobs_.size(), std::memory_order_release);
    lock.unlock();
    try {
      job();
    } catch (const std::exception& error) {
      report_failure(std::source_location::current(), error.what());
    } catch (...) {
      report_failure(std::source_location::current(), "unknown exception");
    }
    job = nullptr;
    may_linger = true;
    lock.lock();
  }
}

}  // namespace brackmoor::common::async
