// One lock per key, made when a key is first asked for and gone once nobody
// holds it or waits for it: an asynchronous lock granted in arrival order,
// found through a registry that keeps only weak entries, prunes the dead
// ones under a plain mutex and never holds that mutex across a wait.
#pragma once

#include "common/async/semaphore.h"
#include "common/async/task.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace brackmoor::common::async {

/// A registry of locks by key; share it by reference-counted handle.
class KeyedLocks {
  struct Entry {
    Semaphore lock{1};
  };

 public:
  /// A held lock of one key; released when destroyed or moved from.
  class Hold {
   public:
    Hold() = default;

   private:
    friend class KeyedLocks;
    Hold(std::shared_ptr<Entry> entry, Permit permit) : entry_(std::move(entry)), permit_(std::move(permit)) {}
    // The permit goes back before the entry it belongs to can go.
    std::shared_ptr<Entry> entry_;
    Permit permit_;
  };

  /// Waits in arrival order for the lock of `key`. Abandoning the wait
  /// leaves the queue without taking the lock.
  Task<Hold> acquire(std::string key);

  /// The keys whose lock still lives (someone holds or waits for it), after
  /// pruning the others.
  std::size_t live_keys();

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<Entry>> entries_;
};

}  // namespace brackmoor::common::async
