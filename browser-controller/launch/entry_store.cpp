#include "browser-controller/launch/entry_store.h"

#include <utility>

namespace brackmoor::browser {

void EntryStore::record(const std::string& target, ConsoleEntry entry) {
  std::lock_guard lock(mutex_);
  auto queue = queues_.find(target);
  if (queue == queues_.end()) {
    if (queues_.size() >= kEntryStoreTargets) return;
    queue = queues_.try_emplace(target).first;
  }
  queue->second.push_back(std::move(entry));
  while (queue->second.size() > kEntriesPerTarget) queue->second.pop_front();
}

std::vector<ConsoleEntry> EntryStore::entries(const std::string& target) const {
  std::lock_guard lock(mutex_);
  const auto queue = queues_.find(target);
  if (queue == queues_.end()) return {};
  return {queue->second.begin(), queue->second.end()};
}

std::size_t EntryStore::target_count() const {
  std::lock_guard lock(mutex_);
  return queues_.size();
}

void record_console_entry(EntryStore& store, const std::string& target, ConsoleEntry entry) {
  store.record(target, std::move(entry));
}

}  // namespace brackmoor::browser
