/*
 * Keeps used string buffers so that their allocations can serve again. The kept list is ordered by
 * capacity, largest first, and its byte count is the sum of those capacities, brought back within
 * the budget before the lock is let go. Taking and giving back both stamp the last use, from which
 * the quiet release measures.
 */
#include "engine/retained_buffers.h"

#include <algorithm>
#include <utility>

namespace brackmoor::engine {

std::string RetainedBuffers::take(Clock::time_point now) {
  std::string buffer;
  {
    std::lock_guard lock(mutex_);
    last_use_ = now;
    if (kept_.empty()) return buffer;
    buffer = std::move(kept_.front());
    kept_.erase(kept_.begin());
    kept_bytes_ -= buffer.capacity();
  }
  // Clearing drops the old text but leaves the capacity, which is what the caller wants.
  buffer.clear();
  return buffer;
}

bool RetainedBuffers::give_back(std::string&& buffer, Clock::time_point now) {
  const std::size_t room = buffer.capacity();
  // A refused buffer is not moved from, so it stays with the caller.
  if (room < min_capacity_ || room > budget_) return false;
  // Whatever does not stay is freed after the lock is let go.
  std::vector<std::string> dropped;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    last_use_ = now;
    first = kept_.empty();
    auto place = std::find_if(kept_.begin(), kept_.end(),
                              [room](const std::string& kept) { return kept.capacity() < room; });
    kept_.insert(place, std::move(buffer));
    kept_bytes_ += room;
    // The smallest go first, possibly the one just given. With a budget of 10 and 6 and 3 kept,
    // giving back 4 makes 13; the 3 is dropped and 10 remain.
    while (kept_bytes_ > budget_) {
      kept_bytes_ -= kept_.back().capacity();
      dropped.push_back(std::move(kept_.back()));
      kept_.pop_back();
    }
  }
  return first;
}

bool RetainedBuffers::release_if_quiet(Clock::time_point now, Clock::duration quiet) {
  std::vector<std::string> released;
  {
    std::lock_guard lock(mutex_);
    if (now - last_use_ < quiet) return kept_.empty();
    released.swap(kept_);
    kept_bytes_ = 0;
  }
  return true;
}

void RetainedBuffers::release() {
  // Declared before the lock, so the strings are freed after it is let go.
  std::vector<std::string> released;
  std::lock_guard lock(mutex_);
  released.swap(kept_);
  kept_bytes_ = 0;
}

std::size_t RetainedBuffers::retained_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_bytes_;
}

std::size_t RetainedBuffers::retained_count() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace brackmoor::engine
