// Command job records: one job's state as it is handed out and as it is
// stored in command-jobs/<id>.json, with its strict reader and the folder's
// record files.
#pragma once

#include "files/access/file_error.h"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::files {

/// Where a job stands; the order is the declared one.
enum class JobStatus : std::uint8_t { Running, Completed, Failed, TimedOut, Stopped, Interrupted };

/// "running", "completed", "failed", "timed-out", "stopped" or "interrupted".
std::string_view job_status_text(JobStatus status);

inline constexpr std::uint64_t kDefaultOutputLimit = 64'000;
/// The largest record file read.
inline constexpr std::uint64_t kJobRecordSizeLimit = 4 * 1024 * 1024;

inline constexpr const char* kInvalidCommandRecordText = "Invalid command record.";
inline constexpr const char* kAppRestartedText = "The app restarted. This command was not restarted automatically.";

/// One command job.
struct JobRecord {
  std::string id;
  std::string chat_id;
  std::string project_id;
  std::string command;
  JobStatus status = JobStatus::Running;
  std::optional<std::int32_t> code;   ///< the exit code; none while running or when the process gave none
  std::optional<std::string> signal;  ///< the name of the signal that ended the process
  std::string output;                 ///< the newest output, at most output_limit UTF-16 units
  std::string started_at;
  std::optional<std::string> finished_at;
  bool timed_out = false;
  bool cancelled = false;
  std::optional<std::string> error;
  std::optional<bool> diff_scan_limited;                 ///< present once the changes were scanned
  std::optional<std::vector<std::string>> changed_files;  ///< present once the changes were scanned
  bool output_truncated = false;
  std::uint64_t output_limit = kDefaultOutputLimit;
  std::uint64_t output_bytes = 0;  ///< raw bytes read from both pipes
  std::uint64_t log_bytes = 0;     ///< raw bytes written to the log
  bool log_truncated = false;
  std::optional<std::uint64_t> timeout_ms;

  friend bool operator==(const JobRecord&, const JobRecord&) = default;
};

/// The record as its JSON object, members in the stored order; "code" is
/// always there (null when absent), the other optional members only when present.
boost::json::object job_record_json(const JobRecord& record);
/// The record's stored text: job_record_json written compactly.
std::string job_record_text(const JobRecord& record);

/// Reads a stored record strictly: one JSON object, no key twice, each
/// known key of its exact type, the required keys present; unknown keys are
/// read past. None when the text is not such a record.
std::optional<JobRecord> parse_job_record(std::string_view text);

/// True for 36 bytes of digits, "a" to "f" and hyphens.
bool is_valid_job_id(std::string_view id);

/// A stored "running" record as this engine reports it: "interrupted",
/// with the restart sentence as its error.
void mark_interrupted(JobRecord& record);

/// Writes `record` as "<id>.json" in `folder`, atomically through
/// "<id>.json.<uuid>.tmp", mode 0600.
std::expected<void, FileError> write_job_record(const std::filesystem::path& folder, const JobRecord& record);

/// Reads "<id>.json" of `folder`: a link, a folder, more than 4 MiB or
/// content that is no record give "Invalid command record." (kind 17),
/// other failures the described I/O error.
std::expected<JobRecord, FileError> read_job_record(const std::filesystem::path& folder, std::string_view id);

/// A record file of the folder: the id its name gives and what it holds.
struct StoredJob {
  std::string id;
  JobRecord record;
};

/// The ids of the entries of `folder` named "<valid id>.json", in listing
/// order; an unlistable folder gives none.
std::vector<std::string> list_job_record_ids(const std::filesystem::path& folder);

/// Every readable record of `folder` named "<valid id>.json", in listing
/// order; anything else is skipped, and an unlistable folder gives none.
std::vector<StoredJob> load_job_records(const std::filesystem::path& folder);

}  // namespace brackmoor::files
