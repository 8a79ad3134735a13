// Command job states.
#include "app-core/values/job_status.h"

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

namespace brackmoor::core {

// The views refer to string literals, so they stay valid for the whole run.
std::string_view job_status_text(JobStatus status) {
  switch (status) {
    case JobStatus::Running:
      return "running";
    case JobStatus::Completed:
      return "completed";
    case JobStatus::Failed:
      return "failed";
    case JobStatus::TimedOut:
      return "timed-out";
    case JobStatus::Stopped:
      return "stopped";
    case JobStatus::Interrupted:
      return "interrupted";
  }
  // Reached only by a value outside the enumerators, such as a cast from 9; leaving out `default`
  // lets the compiler warn about an enumerator without a case.
  return "running";
}

boost::json::value job_status_to_json(JobStatus status) {
  return boost::json::value(boost::json::string_view(job_status_text(status)));
}

}  // namespace brackmoor::core
