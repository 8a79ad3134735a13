// The events of one protocol name on one session (or on the browser), in the
// order the browser sent them.
#pragma once

#include "common/async/task.h"

#include <boost/json/object.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace brackmoor::browser {

/// How many events a stream holds that its reader has not taken; the
/// connection's reader never waits for a slow stream, so a flood past this
/// drops the newest events of that stream alone.
inline constexpr std::size_t kEventStreamRoom = 4'096;

/// One subscription. It ends when its session detaches or the connection
/// ends; dropping it unsubscribes.
class EventStream {
 public:
  EventStream(EventStream&& other) noexcept;
  EventStream& operator=(EventStream&& other) noexcept;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  /// Unsubscribes; events not taken are dropped.
  ~EventStream();

  /// The next event's "params", waiting for one; nothing once the stream
  /// ended. Consumes: do not race it (race wait_ready_quietly instead).
  common::async::Task<std::optional<boost::json::object>> next();
  /// The next event's "params" when one is there; never waits.
  std::optional<boost::json::object> try_next();
  /// Completes once try_next has an event or the stream ended; false when
  /// the wait itself was cancelled. Safe to race.
  common::async::Task<bool> wait_ready_quietly();
  /// Whether the stream ended and every event was taken.
  bool finished() const;

  struct Impl;
  /// A stream over its queue (the client makes them).
  explicit EventStream(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brackmoor::browser
