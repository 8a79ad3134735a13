/*
 * Forwards each stream operation to the event queue inside Impl. The destructor and moves are
 * defined here because unique_ptr needs the complete Impl to destroy it. A moved-from stream has
 * no Impl, so it may only be assigned to or destroyed.
 */
#include "browser-controller/devtools/event_stream.h"

#include "browser-controller/devtools/client_state.h"

namespace brackmoor::browser {

EventStream::EventStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventStream::EventStream(EventStream&& other) noexcept = default;
EventStream& EventStream::operator=(EventStream&& other) noexcept = default;
EventStream::~EventStream() = default;

common::async::Task<std::optional<boost::json::object>> EventStream::next() { return impl_->events.pop(); }

std::optional<boost::json::object> EventStream::try_next() { return impl_->events.try_pop(); }

common::async::Task<bool> EventStream::wait_ready_quietly() { return impl_->events.wait_readable_quietly(); }

bool EventStream::finished() const { return impl_->events.finished(); }

}  // namespace brackmoor::browser
