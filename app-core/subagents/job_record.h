// A subagent job's record as the registry file keeps it: reading one job
// object back, the identifier rule, the bounds of results and details, and
// the pruning of finished jobs.
#pragma once

#include "app-core/core/core_names.h"
#include "app-core/core/subagent_service.h"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

/// Characters of a final answer a job keeps.
inline constexpr std::size_t kJobResultCharacters = 16000;
/// Bytes of compact JSON a job's details may take before they are replaced.
inline constexpr std::size_t kJobDetailsBytes = 32000;
/// Characters of a failed job's error text.
inline constexpr std::size_t kJobErrorCharacters = 1000;
/// Finished jobs the table keeps.
inline constexpr std::size_t kKeptFinishedJobs = 200;

inline constexpr const char* kInterruptedAtStartText =
    "The app closed before this subagent finished. It was not restarted automatically.";

/// A job object read back: the keys in any order, unknown keys dropped,
/// the defaults of the optional keys applied; a missing required key, a key
/// of the wrong type or one given twice is the reader's error text.
std::expected<SubagentJobSnapshot, std::string> deserialize_job_meta(const bj::value& value);

/// Invalid "{label} must be a nonempty identifier under 200 characters."
/// unless `text` has 1 to 200 characters, none below U+0020 nor U+007F.
Status check_identifier(std::string_view text, std::string_view label);

/// The first 16,000 characters.
std::string clip_job_result(std::string_view text);

/// The details unchanged while their compact JSON fits 32,000 bytes,
/// {"clipped": true} beyond; none when they cannot be written.
std::optional<bj::value> clip_job_details(std::optional<bj::value> details);

/// The ids of the finished jobs that leave a table holding `jobs`: the
/// oldest by finishedAt (a missing one first), then by id, beyond 200.
std::vector<std::string> jobs_to_prune(const std::vector<const SubagentJobSnapshot*>& jobs);

}  // namespace brackmoor::core
