#include "files/jobs/job_record.h"

#include "common/json/json.h"
#include "common/os/files.h"
#include "common/text/ids.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <limits>
#include <system_error>

namespace brackmoor::files {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

constexpr std::array<std::string_view, 6> kJobStatusTexts{"running", "completed", "failed",
                                                          "timed-out", "stopped", "interrupted"};

std::optional<JobStatus> job_status_from(std::string_view text) {
  for (std::size_t i = 0; i < kJobStatusTexts.size(); ++i) {
    if (kJobStatusTexts[i] == text) return static_cast<JobStatus>(i);
  }
  return std::nullopt;
}

// The strict readers of one member: false when the value has another type.
bool read_text(const bj::value& value, std::string& out) {
  if (!value.is_string()) return false;
  out.assign(value.get_string().data(), value.get_string().size());
  return true;
}

bool read_optional_text(const bj::value& value, std::optional<std::string>& out) {
  if (value.is_null()) return true;
  std::string text;
  if (!read_text(value, text)) return false;
  out = std::move(text);
  return true;
}

bool read_flag(const bj::value& value, bool& out) {
  if (!value.is_bool()) return false;
  out = value.get_bool();
  return true;
}

// Integers only as written without fraction or exponent (the parser keeps
// those as int64 or uint64).
bool read_u64(const bj::value& value, std::uint64_t& out) {
  if (const auto* u = value.if_uint64()) {
    out = *u;
    return true;
  }
  if (const auto* i = value.if_int64(); i && *i >= 0) {
    out = static_cast<std::uint64_t>(*i);
    return true;
  }
  return false;
}

bool read_code(const bj::value& value, std::optional<std::int32_t>& out) {
  if (value.is_null()) return true;
  const auto* i = value.if_int64();
  if (!i || *i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  out = static_cast<std::int32_t>(*i);
  return true;
}

bool read_member(std::string_view key, const bj::value& value, JobRecord& record, unsigned& required) {
  // The required keys, one bit each.
  enum : unsigned { kId = 1, kChat = 2, kProject = 4, kCommand = 8, kStatus = 16, kOutput = 32, kStarted = 64 };
  if (key == "id") {
    required |= kId;
    return read_text(value, record.id);
  }
  if (key == "chatId") {
    required |= kChat;
    return read_text(value, record.chat_id);
  }
  if (key == "projectId") {
    required |= kProject;
    return read_text(value, record.project_id);
  }
  if (key == "command") {
    required |= kCommand;
    return read_text(value, record.command);
  }
  if (key == "status") {
    required |= kStatus;
    auto status = value.is_string() ? job_status_from(value.get_string()) : std::nullopt;
    if (!status) return false;
    record.status = *status;
    return true;
  }
  if (key == "code") return read_code(value, record.code);
  if (key == "signal") return read_optional_text(value, record.signal);
  if (key == "output") {
    required |= kOutput;
    return read_text(value, record.output);
  }
  if (key == "startedAt") {
    required |= kStarted;
    return read_text(value, record.started_at);
  }
  if (key == "finishedAt") return read_optional_text(value, record.finished_at);
  if (key == "timedOut") return read_flag(value, record.timed_out);
  if (key == "cancelled") return read_flag(value, record.cancelled);
  if (key == "error") return read_optional_text(value, record.error);
  if (key == "diffScanLimited") {
    if (value.is_null()) return true;
    bool limited = false;
    if (!read_flag(value, limited)) return false;
    record.diff_scan_limited = limited;
    return true;
  }
  if (key == "changedFiles") {
    if (value.is_null()) return true;
    if (!value.is_array()) return false;
    std::vector<std::string> paths;
    for (const bj::value& path : value.get_array()) {
      if (!read_text(path, paths.emplace_back())) return false;
    }
    record.changed_files = std::move(paths);
    return true;
  }
  if (key == "outputTruncated") return read_flag(value, record.output_truncated);
  if (key == "outputLimit") return read_u64(value, record.output_limit);
  if (key == "outputBytes") return read_u64(value, record.output_bytes);
  if (key == "logBytes") return read_u64(value, record.log_bytes);
  if (key == "logTruncated") return read_flag(value, record.log_truncated);
  if (key == "timeoutMs") {
    if (value.is_null()) return true;
    std::uint64_t limit = 0;
    if (!read_u64(value, limit)) return false;
    record.timeout_ms = limit;
    return true;
  }
  return true;  // a later version's key: read past
}

constexpr unsigned kAllRequiredKeys = 127;

bool has_record_name(std::string_view name, std::string& id) {
  constexpr std::string_view kSuffix = ".json";
  if (name.size() < kSuffix.size() || !name.ends_with(kSuffix)) return false;
  id = std::string(name.substr(0, name.size() - kSuffix.size()));
  return is_valid_job_id(id);
}

}  // namespace

std::string_view job_status_text(JobStatus status) { return kJobStatusTexts[static_cast<std::size_t>(status)]; }

bj::object job_record_json(const JobRecord& record) {
  bj::object out;
  out.reserve(21);
  out.emplace("id", record.id);
  out.emplace("chatId", record.chat_id);
  out.emplace("projectId", record.project_id);
  out.emplace("command", record.command);
  out.emplace("status", job_status_text(record.status));
  out.emplace("code", record.code ? bj::value(*record.code) : bj::value());
  if (record.signal) out.emplace("signal", *record.signal);
  out.emplace("output", record.output);
  out.emplace("startedAt", record.started_at);
  if (record.finished_at) out.emplace("finishedAt", *record.finished_at);
  out.emplace("timedOut", record.timed_out);
  out.emplace("cancelled", record.cancelled);
  if (record.error) out.emplace("error", *record.error);
  if (record.diff_scan_limited) out.emplace("diffScanLimited", *record.diff_scan_limited);
  if (record.changed_files) {
    bj::array paths;
    for (const std::string& path : *record.changed_files) paths.emplace_back(path);
    out.emplace("changedFiles", std::move(paths));
  }
  out.emplace("outputTruncated", record.output_truncated);
  out.emplace("outputLimit", record.output_limit);
  out.emplace("outputBytes", record.output_bytes);
  out.emplace("logBytes", record.log_bytes);
  out.emplace("logTruncated", record.log_truncated);
  if (record.timeout_ms) out.emplace("timeoutMs", *record.timeout_ms);
  return out;
}

std::string job_record_text(const JobRecord& record) { return common::json::to_string(job_record_json(record)); }

std::optional<JobRecord> parse_job_record(std::string_view text) {
  std::vector<common::json::DuplicateKey> duplicates;
  common::json::ParseOptions options;
  options.duplicates = common::json::DuplicateKeys::Report;
  options.found_duplicates = &duplicates;
  auto parsed = common::json::parse(text, options);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  for (const auto& duplicate : duplicates) {
    if (duplicate.pointer.empty()) return std::nullopt;
  }
  JobRecord record;
  unsigned required = 0;
  for (const auto& member : parsed->get_object()) {
    if (!read_member(member.key(), member.value(), record, required)) return std::nullopt;
  }
  if (required != kAllRequiredKeys) return std::nullopt;
  return record;
}

bool is_valid_job_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  }
  return true;
}

void mark_interrupted(JobRecord& record) {
  record.status = JobStatus::Interrupted;
  record.error = kAppRestartedText;
}

std::expected<void, FileError> write_job_record(const fs::path& folder, const JobRecord& record) {
  const std::string name = record.id + ".json";
  common::os::AtomicWriteOptions options;
  options.temp_name = name + "." + common::text::new_uuid_v4() + ".tmp";
  options.mode = 0600;
  auto written = common::os::write_file_atomically(folder / name, job_record_text(record), options);
  if (!written) return std::unexpected(describe_io_error(written.error()));
  return {};
}

std::expected<JobRecord, FileError> read_job_record(const fs::path& folder, std::string_view id) {
  const fs::path path = folder / (std::string(id) + ".json");
  auto kind = common::os::entry_kind(path);
  if (!kind) return std::unexpected(describe_io_error(kind.error()));
  if (*kind == common::os::EntryKind::Missing) return std::unexpected(describe_io_error(common::os::error_of(ENOENT)));
  const FileError invalid{kInvalidCommandRecordText, FileErrorKind::StoredDataDamaged};
  if (*kind != common::os::EntryKind::Regular) return std::unexpected(invalid);
  auto text = common::os::read_bounded_file(path, kJobRecordSizeLimit);
  if (!text) {
    if (text.error().kind == common::os::BoundedReadFailure::Io) {
      return std::unexpected(describe_io_error(text.error().io));
    }
    return std::unexpected(invalid);
  }
  auto record = parse_job_record(*text);
  if (!record) return std::unexpected(invalid);
  return std::move(*record);
}

std::vector<std::string> list_job_record_ids(const fs::path& folder) {
  std::vector<std::string> ids;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error); !error && entry != fs::directory_iterator();
       entry.increment(error)) {
    std::string id;
    if (has_record_name(entry->path().filename().native(), id)) ids.push_back(std::move(id));
  }
  return ids;
}

std::vector<StoredJob> load_job_records(const fs::path& folder) {
  std::vector<StoredJob> stored;
  for (std::string& id : list_job_record_ids(folder)) {
    auto record = read_job_record(folder, id);
    if (record) stored.push_back(StoredJob{std::move(id), std::move(*record)});
  }
  return stored;
}

}  // namespace brackmoor::files
