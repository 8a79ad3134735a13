#include "files/terminal/session_events.h"

#include "common/async/guarded.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>

namespace brackmoor::files {

namespace detail {

struct SessionEventQueue {
  struct Waiting {
    std::deque<NativeSessionEvent> events;
    std::size_t senders = 0;
    bool receiver_gone = false;
  };

  explicit SessionEventQueue(std::size_t room) : capacity(room) {}

  common::async::Guarded<Waiting> waiting;
  std::condition_variable readable;  ///< with `waiting`: an event or the last sender's leave
  const std::size_t capacity;
};

}  // namespace detail

namespace {

void join_sender(detail::SessionEventQueue* queue) {
  if (!queue) return;
  ++queue->waiting.lock()->senders;
}

void leave_sender(detail::SessionEventQueue* queue) {
  if (!queue) return;
  --queue->waiting.lock_even_if_poisoned()->senders;
  queue->readable.notify_all();
}

}  // namespace

SessionEventSender::SessionEventSender(std::shared_ptr<detail::SessionEventQueue> queue) : queue_(std::move(queue)) {
  join_sender(queue_.get());
}

SessionEventSender::SessionEventSender(const SessionEventSender& other) : queue_(other.queue_) {
  join_sender(queue_.get());
}

SessionEventSender& SessionEventSender::operator=(const SessionEventSender& other) {
  if (this == &other) return *this;
  join_sender(other.queue_.get());
  leave_sender(queue_.get());
  queue_ = other.queue_;
  return *this;
}

SessionEventSender::SessionEventSender(SessionEventSender&& other) noexcept : queue_(std::move(other.queue_)) {}

SessionEventSender& SessionEventSender::operator=(SessionEventSender&& other) noexcept {
  if (this == &other) return *this;
  leave_sender(queue_.get());
  queue_ = std::move(other.queue_);
  return *this;
}

SessionEventSender::~SessionEventSender() { leave_sender(queue_.get()); }

bool SessionEventSender::offer(NativeSessionEvent event) const {
  if (!queue_) return false;
  {
    auto waiting = queue_->waiting.lock();
    if (waiting->receiver_gone) return false;
    auto& events = waiting->events;
    if (events.size() >= queue_->capacity) {
      // Output may be lost to a slow window, a session's state and end may
      // not: they take the place of the oldest output still waiting.
      if (event.kind == NativeSessionEvent::Kind::Data) return false;
      const auto output = std::find_if(events.begin(), events.end(), [](const NativeSessionEvent& queued) {
        return queued.kind == NativeSessionEvent::Kind::Data;
      });
      if (output == events.end()) return false;
      events.erase(output);
    }
    events.push_back(std::move(event));
  }
  queue_->readable.notify_one();
  return true;
}

SessionEventReceiver::SessionEventReceiver(std::shared_ptr<detail::SessionEventQueue> queue)
    : queue_(std::move(queue)) {}

SessionEventReceiver::~SessionEventReceiver() {
  if (!queue_) return;
  auto waiting = queue_->waiting.lock_even_if_poisoned();
  waiting->receiver_gone = true;
  waiting->events.clear();
}

std::optional<NativeSessionEvent> SessionEventReceiver::receive() {
  auto waiting = queue_->waiting.lock();
  waiting.wait(queue_->readable,
               [](const detail::SessionEventQueue::Waiting& now) { return !now.events.empty() || now.senders == 0; });
  if (waiting->events.empty()) return std::nullopt;
  NativeSessionEvent event = std::move(waiting->events.front());
  waiting->events.pop_front();
  return event;
}

std::pair<SessionEventSender, SessionEventReceiver> make_session_event_channel(std::size_t capacity) {
  auto queue = std::make_shared<detail::SessionEventQueue>(capacity);
  return {SessionEventSender(queue), SessionEventReceiver(queue)};
}

void relay_terminal_session_events(SessionEventReceiver events, std::function<bool()> locked,
                                   std::function<void(boost::json::value)> sink) {
  while (auto event = events.receive()) {
    // A probe that throws is a fault of its own: it ends the relay rather
    // than being taken for the lock.
    if (locked && locked()) continue;
    boost::json::value value;
    try {
      value = serialize_native_session_event(*event);
    } catch (const std::exception&) {
      continue;
    }
    if (sink) sink(std::move(value));
  }
}

std::expected<void, std::error_code> start_session_event_relay(SessionEventReceiver events,
                                                               std::function<bool()> locked,
                                                               std::function<void(boost::json::value)> sink) {
  try {
    std::thread relay([events = std::move(events), locked = std::move(locked), sink = std::move(sink)]() mutable {
      // A name that cannot be set leaves the thread unnamed.
      ::pthread_setname_np(::pthread_self(), "native-sess-evt");
      relay_terminal_session_events(std::move(events), std::move(locked), std::move(sink));
    });
    relay.detach();
  } catch (const std::system_error& failure) {
    return std::unexpected(failure.code());
  }
  return {};
}

}  // namespace brackmoor::files
