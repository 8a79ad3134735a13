// How session events travel to the window: a bounded queue that many
// senders offer to without ever waiting (a full queue drops), and the one
// relay thread that takes them in order, leaves out every event taken
// while the app is locked, and hands the rest to the window as JSON.
#pragma once

#include "files/terminal/session_records.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace brackmoor::files {

namespace detail {
struct SessionEventQueue;
}  // namespace detail

/// A sending end; copies share the queue. The queue closes once every
/// sending end is gone.
class SessionEventSender {
 public:
  explicit SessionEventSender(std::shared_ptr<detail::SessionEventQueue> queue);
  SessionEventSender(const SessionEventSender& other);
  SessionEventSender& operator=(const SessionEventSender& other);
  SessionEventSender(SessionEventSender&& other) noexcept;
  SessionEventSender& operator=(SessionEventSender&& other) noexcept;
  ~SessionEventSender();

  /// Queues the event without waiting; false (the event dropped) when its
  /// receiver is gone, or when the queue is full and the event is output.
  /// A state or exit event finding it full takes the place of the oldest
  /// output waiting (dropped only when none waits).
  bool offer(NativeSessionEvent event) const;

 private:
  std::shared_ptr<detail::SessionEventQueue> queue_;
};

/// The one receiving end.
class SessionEventReceiver {
 public:
  explicit SessionEventReceiver(std::shared_ptr<detail::SessionEventQueue> queue);
  SessionEventReceiver(SessionEventReceiver&&) noexcept = default;
  SessionEventReceiver& operator=(SessionEventReceiver&&) noexcept = default;
  ~SessionEventReceiver();

  /// The next event, waiting as long as it takes; none once every sender
  /// is gone and nothing is queued.
  std::optional<NativeSessionEvent> receive();

 private:
  std::shared_ptr<detail::SessionEventQueue> queue_;
};

/// The queue of the terminal sessions holds this many events.
inline constexpr std::size_t kSessionEventCapacity = 256;

std::pair<SessionEventSender, SessionEventReceiver> make_session_event_channel(
    std::size_t capacity = kSessionEventCapacity);

/// The relay's body: each event in order, dropped when `locked` says so
/// when it is taken, else written as JSON and handed to `sink`; returns
/// once the queue closed and is empty. A probe that throws ends it with
/// its exception.
void relay_terminal_session_events(SessionEventReceiver events, std::function<bool()> locked,
                                   std::function<void(boost::json::value)> sink);

/// Starts the relay on a detached thread "native-sess-evt"; the system's
/// error when the thread cannot be made.
std::expected<void, std::error_code> start_session_event_relay(SessionEventReceiver events,
                                                               std::function<bool()> locked,
                                                               std::function<void(boost::json::value)> sink);

}  // namespace brackmoor::files
