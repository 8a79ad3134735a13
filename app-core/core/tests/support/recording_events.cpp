#include "app-core/core/tests/support/recording_events.h"

#include <utility>

namespace brackmoor::core::testing {

void RecordingEvents::deliver(boost::json::value event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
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
    out.push_back(type && type->is_string() ? std::string(type->get_string()) : std::string("<none>"));
  }
  return out;
}

}  // namespace brackmoor::core::testing
