// The state of a command job and its written form.
#pragma once

#include <boost/json/fwd.hpp>

#include <string_view>

namespace brackmoor::core {

/// The state of a command job, in declaration order.
enum class JobStatus {
  Running,
  Completed,
  Failed,
  TimedOut,
  Stopped,
  Interrupted,
};

/// "running", "completed", "failed", "timed-out", "stopped" or "interrupted".
std::string_view job_status_text(JobStatus status);
/// The written form: a JSON string holding the status's text.
boost::json::value job_status_to_json(JobStatus status);

}  // namespace brackmoor::core
