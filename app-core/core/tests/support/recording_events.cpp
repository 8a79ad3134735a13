/*
 * Collects what the core delivers under one mutex, so that a test can read it from another thread.
 * Plain and written events end up as trees in the same list, which taken() empties and types()
 * only reads. Views are kept in a list of their own until they are released.
 */
#include "app-core/core/tests/support/recording_events.h"

#include "common/json/json.h"

#include <utility>

namespace brackmoor::core::testing {

void RecordingEvents::deliver(boost::json::value event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

void RecordingEvents::deliver_written(WrittenEvent event) {
  // Parsed before the lock is taken. A text that does not parse adds no event, but its view is
  // still held.
  auto tree = common::json::parse(event.text());
  std::lock_guard lock(mutex_);
  if (tree) events_.push_back(std::move(*tree));
  if (event.view) views_.push_back(std::move(event.view));
}

std::shared_ptr<std::string> RecordingEvents::view_room() {
  std::lock_guard lock(mutex_);
  ++rooms_;
  return std::make_shared<std::string>();
}

std::vector<std::shared_ptr<const std::string>> RecordingEvents::views() {
  std::lock_guard lock(mutex_);
  return views_;
}

void RecordingEvents::release_views() {
  std::lock_guard lock(mutex_);
  views_.clear();
}

std::size_t RecordingEvents::rooms_taken() {
  std::lock_guard lock(mutex_);
  return rooms_;
}

std::vector<boost::json::value> RecordingEvents::taken() {
  std::lock_guard lock(mutex_);
  return std::exchange(events_, {});
}

std::vector<std::string> RecordingEvents::types() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& event : events_) {
    const auto* object = event.if_object();
    const auto* type = object ? object->if_contains("type") : nullptr;
    // An event that is no object, or whose type is no string, still yields an entry, so positions
    // match those of the events.
    out.push_back(type && type->is_string() ? std::string(type->get_string()) : std::string("<none>"));
  }
  return out;
}

}  // namespace brackmoor::core::testing
