// Hands one event of a command job to an observer that may fail: the job's
// own threads go on whatever the observer does.
#pragma once

#include <functional>
#include <utility>

namespace brackmoor::files {

/// Calls `observer` with `event` when there is one; an exception escaping
/// the observer is caught and dropped, so the caller goes on as if the call
/// had returned.
template <class Event>
void call_job_observer(const std::function<void(Event)>& observer, Event event) noexcept {
  if (!observer) return;
  try {
    observer(std::move(event));
  } catch (...) {
    // The observer's failure is its own; the job's next step comes next.
  }
}

}  // namespace brackmoor::files
