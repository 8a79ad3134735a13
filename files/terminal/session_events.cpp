#include "files/terminal/session_events.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace brackmoor::files {

namespace detail {

struct SessionEventQueue {
  explicit SessionEventQueue(std::size_t room) : capacity(room) {}

  std::mutex mutex;
  std::condition_variable readable;
  std::deque<NativeSessionEvent> events;
  const std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_gone = false;
};

}  // namespace detail

namespace {

void join_sender(detail::SessionEventQueue* queue) {
  if (!queue) return;
  const std::lock_guard lock(queue->mutex);
  ++queue->senders;
}

void leave_sender(detail::SessionEventQueue* queue) {
  if (!queue) return;
  {
    const std::lock_guard lock(queue->mutex);
    --queue->senders;
  }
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
    const std::lock_guard lock(queue_->mutex);
    if (queue_->receiver_gone) return false;
    auto& events = queue_->events;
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
  const std::lock_guard lock(queue_->mutex);
  queue_->receiver_gone = true;
  queue_->events.clear();
}

std::optional<NativeSessionEvent> SessionEventReceiver::receive() {
  std::unique_lock lock(queue_->mutex);
  queue_->readable.wait(lock, [this] { return !queue_->events.empty() || queue_->senders == 0; });
  if (queue_->events.empty()) return std::nullopt;
  NativeSessionEvent event = std::move(queue_->events.front());
  queue_->events.pop_front();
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
