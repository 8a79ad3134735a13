// Large byte buffers kept for reuse after a large line has passed, so the
// next one writes into pages already mapped instead of faulting in fresh
// ones. Bounded in bytes, and let go once nobody used them for a while.
#pragma once

#include "common/async/guarded.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace brackmoor::engine {

class RetainedBuffers {
 public:
  using Clock = std::chrono::steady_clock;

  /// Keeps buffers of at least `min_capacity` bytes of room, together at
  /// most `budget` bytes.
  RetainedBuffers(std::size_t min_capacity, std::size_t budget)
      : min_capacity_(min_capacity), budget_(budget) {}
  RetainedBuffers(const RetainedBuffers&) = delete;
  RetainedBuffers& operator=(const RetainedBuffers&) = delete;

  /// The roomiest kept buffer, emptied, or an empty string when none is kept.
  std::string take(Clock::time_point now = Clock::now());
  /// Keeps `buffer`'s room for a later take; the smallest buffers give way
  /// to stay within the budget, and one too small or too large is freed.
  /// True when it was kept and nothing was kept before.
  bool give_back(std::string&& buffer, Clock::time_point now = Clock::now());
  /// Frees every kept buffer once `quiet` has passed since the last take or
  /// give_back; true when nothing is kept afterwards.
  bool release_if_quiet(Clock::time_point now, Clock::duration quiet);
  /// Frees every kept buffer now.
  void release();

  /// Bytes of room kept right now.
  std::size_t retained_bytes() const;
  /// Buffers kept right now.
  std::size_t retained_count() const;

 private:
  struct Kept {
    std::vector<std::string> buffers;  // roomiest first
    std::size_t bytes = 0;
    Clock::time_point last_use{};
  };

  const std::size_t min_capacity_;
  const std::size_t budget_;
  mutable common::async::Guarded<Kept> kept_;
};

}  // namespace brackmoor::engine
