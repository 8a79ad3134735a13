#include "common/async/blocking_pool.h"

#include "common/errors/internal_failure.h"

#include <algorithm>
#include <exception>
#include <source_location>
#include <utility>

namespace brackmoor::common::async {

BlockingPool::BlockingPool(std::size_t threads, ThreadStart on_start, std::size_t at_start)
    : max_threads_(std::max<std::size_t>(1, threads)), on_start_(std::move(on_start)) {
  const std::size_t first = at_start == 0 ? max_threads_ : std::min(at_start, max_threads_);
  threads_.reserve(max_threads_);
  try {
    for (std::size_t i = 0; i < first; ++i) {
      start_thread();
      ++spawned_;
    }
  } catch (...) {
    stop();
    for (auto& thread : threads_) thread.join();
    throw;
  }
}

BlockingPool::~BlockingPool() {
  stop();
  {
    // post() adds no thread once the pool stops; one it is adding is waited for.
    std::unique_lock lock(mutex_);
    started_.wait(lock, [this] { return starting_ == 0; });
  }
  {
    std::lock_guard lock(threads_mutex_);
    for (auto& thread : threads_) thread.join();
  }
  std::deque<Job> unrun;
  {
    std::lock_guard lock(mutex_);
    unrun.swap(jobs_);
  }
  // Destroyed outside the lock: a job's destructor may end a wait elsewhere.
  unrun.clear();
}

void BlockingPool::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    // After a stop the job is destroyed unrun when this returns, outside the lock.
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    // The job wakes a sleeper or, with none asleep, a thread not started yet.
    if (!idle_.empty()) {
      Waiter* woken = idle_.back();
      idle_.pop_back();
      woken->woken = true;
      // Told under the lock: once it is released, a woken thread may find the
      // pool stopping and end, and its waiter with it.
      woken->wake.notify_one();
      return;
    }
    if (spawned_ == max_threads_) return;
    ++spawned_;
    ++starting_;
  }
  add_thread();
}

void BlockingPool::start_thread() {
  threads_.emplace_back([this] {
    if (on_start_) on_start_();
    Waiter self;
    serve(self);
  });
}

void BlockingPool::add_thread() {
  try {
    std::lock_guard lock(threads_mutex_);
    start_thread();
  } catch (const std::exception& error) {
    // The pool goes on with the threads it has; the job waits for one of them.
    report_failure(std::source_location::current(), error.what());
    std::lock_guard lock(mutex_);
    --spawned_;
  }
  std::lock_guard lock(mutex_);
  --starting_;
  started_.notify_all();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return spawned_;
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

void BlockingPool::serve(Waiter& self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (jobs_.empty()) {
      self.woken = false;
      idle_.push_back(&self);
      self.wake.wait(lock, [&self] { return self.woken; });
      continue;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& error) {
      report_failure(std::source_location::current(), error.what());
    } catch (...) {
      report_failure(std::source_location::current(), "unknown exception");
    }
    job = nullptr;
    lock.lock();
  }
}

}  // namespace brackmoor::common::async
