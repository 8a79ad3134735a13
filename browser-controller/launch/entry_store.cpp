/*
 * Keeps one bounded queue per target under a single lock; readers get copies, so no reference into
 * the map outlives the lock.
 */
#include "browser-controller/launch/entry_store.h"

#include <utility>

namespace brackmoor::browser {

void EntryStore::record(const std::string& target, ConsoleEntry entry) {
  const auto queues = queues_.lock();
  auto queue = queues->find(target);
  if (queue == queues->end()) {
    // Only a new target meets this limit: with 24 queues, a known target still records while a
    // 25th is dropped.
    if (queues->size() >= kEntryStoreTargets) return;
    queue = queues->try_emplace(target).first;
  }
  // Appended first, then trimmed: the 101st entry pushes out the first.
  queue->second.push_back(std::move(entry));
  while (queue->second.size() > kEntriesPerTarget) queue->second.pop_front();
}

std::vector<ConsoleEntry> EntryStore::entries(const std::string& target) const {
  const auto queues = queues_.lock();
  const auto queue = queues->find(target);
  if (queue == queues->end()) return {};
  return {queue->second.begin(), queue->second.end()};
}

std::size_t EntryStore::target_count() const {
  const auto queues = queues_.lock();
  return queues->size();
}

void record_console_entry(EntryStore& store, const std::string& target, ConsoleEntry entry) {
  store.record(target, std::move(entry));
}

}  // namespace brackmoor::browser
