/*
 * Finds or makes the entry of a key under the mutex, then waits on that entry's semaphore with the
 * mutex released.
 */
#include "common/async/keyed_locks.h"

#include <iterator>
#include <utility>

namespace brackmoor::common::async {

namespace {

template <class Map>
void prune_dead(Map& entries) {
  for (auto it = entries.begin(); it != entries.end();) {
    it = it->second.expired() ? entries.erase(it) : std::next(it);
  }
}

}  // namespace

Task<KeyedLocks::Hold> KeyedLocks::acquire(std::string key) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard guard(mutex_);
    prune_dead(entries_);
    std::weak_ptr<Entry>& slot = entries_[key];
    // This strong reference spans the wait, so pruning by other calls can't drop an entry with
    // waiters and give the key a second lock.
    entry = slot.lock();
    if (!entry) {
      entry = std::make_shared<Entry>();
      slot = entry;
    }
  }
  Permit permit = co_await entry->lock.acquire();
  co_return Hold(std::move(entry), std::move(permit));
}

std::size_t KeyedLocks::live_keys() {
  std::lock_guard guard(mutex_);
  prune_dead(entries_);
  return entries_.size();
}

}  // namespace brackmoor::common::async
