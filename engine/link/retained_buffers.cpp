/*
 * Lends out large string buffers and takes them back, with one lock around the shared list, its
 * byte total and the time of last use. Both take and give_back reset that time, even when take
 * finds nothing, and release_if_quiet empties the list only once it is old enough.
 */
#include "engine/link/retained_buffers.h"

#include <algorithm>
#include <utility>

namespace brackmoor::engine {

std::string RetainedBuffers::take(Clock::time_point now) {
  std::string buffer;
  {
    auto kept = kept_.lock();
    kept->last_use = now;
    if (kept->buffers.empty()) return buffer;
    buffer = std::move(kept->buffers.front());
    kept->buffers.erase(kept->buffers.begin());
    kept->bytes -= buffer.capacity();
  }
  buffer.clear();
  return buffer;
}

bool RetainedBuffers::give_back(std::string&& buffer, Clock::time_point now) {
  const std::size_t room = buffer.capacity();
  if (room < min_capacity_ || room > budget_) return false;
  // Whatever does not stay is freed after the lock is let go.
  std::vector<std::string> dropped;
  bool first = false;
  {
    auto kept = kept_.lock();
    kept->last_use = now;
    first = kept->buffers.empty();
    auto place = std::find_if(kept->buffers.begin(), kept->buffers.end(),
                              [room](const std::string& held) { return held.capacity() < room; });
    // Going in before the first strictly smaller buffer keeps the list roomiest first, so take
    // reads the front and the loop below trims the back. With a budget of 100 and 60 and 30 held,
    // a 40 makes 130; the 30 goes, leaving 100.
    kept->buffers.insert(place, std::move(buffer));
    kept->bytes += room;
    while (kept->bytes > budget_) {
      kept->bytes -= kept->buffers.back().capacity();
      dropped.push_back(std::move(kept->buffers.back()));
      kept->buffers.pop_back();
    }
  }
  return first;
}

bool RetainedBuffers::release_if_quiet(Clock::time_point now, Clock::duration quiet) {
  std::vector<std::string> released;
  {
    auto kept = kept_.lock();
    if (now - kept->last_use < quiet) return kept->buffers.empty();
    released.swap(kept->buffers);
    kept->bytes = 0;
  }
  return true;
}

void RetainedBuffers::release() {
  std::vector<std::string> released;
  // Declared after `released`, so the lock is let go before the strings are freed.
  auto kept = kept_.lock();
  released.swap(kept->buffers);
  kept->bytes = 0;
}

std::size_t RetainedBuffers::retained_bytes() const { return kept_.lock()->bytes; }

std::size_t RetainedBuffers::retained_count() const { return kept_.lock()->buffers.size(); }

}  // namespace brackmoor::engine
