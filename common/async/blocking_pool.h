// The pool for blocking jobs (SQLite, big file I/O, zlib, durable saves).
//
// A job goes to the thread that became idle last. Under light load the same
// one or two threads take every job, with their caches, their allocator's
// arena and the processor they last ran on still warm. A pool that woke its
// longest-idle thread instead would hand each job to a cold thread; on a
// virtual machine that made a workspace save about a third slower.
//
// A pool may start only some of its threads at once and the rest as jobs
// need them: starting a thread costs about half a millisecond on a virtual
// machine (its stack and guard page mapped, its first page faults), which a
// program's start would otherwise wait out for every thread it may ever use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brackmoor::common::async {

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;
  /// Runs on each thread before its first job (to name it, for instance).
  using ThreadStart = std::function<void()>;

  /// Runs up to `threads` threads (at least one): `at_start` of them (all
  /// when zero, at least one) start here, each further one when a job is
  /// queued and no thread is free for it.
  explicit BlockingPool(std::size_t threads, ThreadStart on_start = {}, std::size_t at_start = 0);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  /// Stops the pool and joins its threads, once a thread being started has
  /// started; jobs still queued are destroyed without running.
  ~BlockingPool();

  /// Queues `job`. Once the pool is stopping the job is destroyed unrun.
  /// An exception escaping a job is reported and the thread goes on.
  void post(Job job);

  /// Lets each thread finish the job it runs, then end; queued jobs are not
  /// started. Returns at once; the destructor joins.
  void stop();

  /// Threads started so far.
  std::size_t thread_count() const;
  /// Threads waiting for a job.
  std::size_t idle_count() const;

 private:
  struct Waiter {
    std::condition_variable wake;
    bool woken = false;
  };

  void serve(Waiter& self);
  /// Starts one thread running `serve`.
  void start_thread();
  /// Starts the thread that post() asked for, outside the pool's lock.
  void add_thread();

  mutable std::mutex mutex_;
  std::deque<Job> jobs_;
  /// Idle threads, the most recently idle last.
  std::vector<Waiter*> idle_;
  bool stopping_ = false;
  const std::size_t max_threads_;
  const ThreadStart on_start_;
  /// Threads started or being started, and those being started.
  std::size_t spawned_ = 0;
  std::size_t starting_ = 0;
  std::condition_variable started_;
  /// Guards threads_, to which post() adds.
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace brackmoor::common::async
