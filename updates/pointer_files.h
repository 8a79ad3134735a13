// The small JSON files that carry release state from one start to the next:
// active.json, the staged pointers, pending.json, trial.json and
// preparing-backup.json. Reads are bounded, never follow a link and refuse a
// file that changes while it is read; writes replace the file whole.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "updates/manifest.h"
#include "updates/update_error.h"

namespace brackmoor::updates {

/// Largest pointer file read, in bytes (2 MiB).
inline constexpr std::uint64_t kMaxPointerFileBytes = 2'097'152;

/// A release that can be started.
struct Pointer {
  std::string version;      ///< the release's version
  std::string directory;    ///< its folder inside "releases"
  SignedManifest manifest;  ///< its signed manifest
  friend bool operator==(const Pointer&, const Pointer&) = default;
};

/// The staged release the next start is to try.
struct PendingPointer {
  std::string version;  ///< names the staged pointer file
  friend bool operator==(const PendingPointer&, const PendingPointer&) = default;
};

/// A backup of saved work started and not yet finished.
struct PreparingBackup {
  std::string version;  ///< the pending release the backup is for
  std::string backup;   ///< the folder inside "backups" being filled
  friend bool operator==(const PreparingBackup&, const PreparingBackup&) = default;
};

/// A release on trial and what to return to.
struct TrialPointer {
  std::string version;              ///< the release on trial
  std::string directory;            ///< its release folder
  std::optional<Pointer> previous;  ///< what active.json held; none for the baseline
  std::string backup;               ///< the saved-work backup taken before the trial
  std::string boot_id;              ///< the boot id of the start that began it
  std::uint64_t started_unix = 0;   ///< when it was recorded, seconds since 1970
  SignedManifest manifest;          ///< the staged pointer's signed manifest
  friend bool operator==(const TrialPointer&, const TrialPointer&) = default;
};

/// Parse a whole pointer file: one record (object or array form) and only
/// whitespace around it; a refusal carries the fault's line and column.
std::expected<Pointer, UpdateError> parse_pointer(std::string_view bytes);
std::expected<PendingPointer, UpdateError> parse_pending_pointer(std::string_view bytes);
std::expected<PreparingBackup, UpdateError> parse_preparing_backup(std::string_view bytes);
std::expected<TrialPointer, UpdateError> parse_trial_pointer(std::string_view bytes);

/// The bytes of the pointer file at `path`: its folder chain real, the file
/// itself regular (not a link, folder or FIFO) and at most 2 MiB, and
/// unchanged in kind and size from the first look to the end of the read.
std::expected<std::string, UpdateError> read_pointer_file(const std::filesystem::path& path);
/// The same read with another size limit (a backup's snapshot.json).
std::expected<std::string, UpdateError> read_metadata_file(const std::filesystem::path& path,
                                                          std::uint64_t max_bytes);

/// Readers of a file that must exist.
std::expected<Pointer, UpdateError> read_pointer(const std::filesystem::path& path);
std::expected<TrialPointer, UpdateError> read_trial_pointer(const std::filesystem::path& path);
/// Readers that answer none when nothing exists at the path.
std::expected<std::optional<Pointer>, UpdateError> read_pointer_if_present(
    const std::filesystem::path& path);
std::expected<std::optional<PendingPointer>, UpdateError> read_pending_pointer(
    const std::filesystem::path& path);
std::expected<std::optional<PreparingBackup>, UpdateError> read_preparing_backup(
    const std::filesystem::path& path);
std::expected<std::optional<TrialPointer>, UpdateError> read_trial_pointer_if_present(
    const std::filesystem::path& path);

/// The JSON values the writers write, fields in declared order.
boost::json::value pointer_value(const Pointer& pointer);
boost::json::value pending_pointer_value(const PendingPointer& pointer);
boost::json::value preparing_backup_value(const PreparingBackup& record);
boost::json::value trial_pointer_value(const TrialPointer& pointer);

/// Replaces the file at `path` with the pretty form of `value` and one line
/// feed: through ".{name}.{uuid}.tmp" beside it (0600), flushed, renamed
/// over it, the folder flushed. A folder or link at the path is
/// "unsafe metadata destination".
std::expected<void, UpdateError> write_pointer_file(const std::filesystem::path& path,
                                                    const boost::json::value& value);
/// The engine's name for write_pointer_file.
std::expected<void, UpdateError> write_metadata_file(const std::filesystem::path& path,
                                                     const boost::json::value& value);

std::expected<void, UpdateError> write_pointer(const std::filesystem::path& path,
                                               const Pointer& pointer);
std::expected<void, UpdateError> write_pending_pointer(const std::filesystem::path& path,
                                                       const PendingPointer& pointer);
std::expected<void, UpdateError> write_trial_pointer(const std::filesystem::path& path,
                                                     const TrialPointer& pointer);
std::expected<void, UpdateError> write_preparing_backup(const std::filesystem::path& path,
                                                        const PreparingBackup& record);

namespace detail {
/// Points inside read_pointer_file where a test may change the file.
enum class PointerReadStep { AfterFirstLook, AfterOpenCheck };
using PointerReadObserver = std::function<void(PointerReadStep)>;
/// read_metadata_file, calling `observer` at each step.
std::expected<std::string, UpdateError> read_metadata_file_observed(
    const std::filesystem::path& path, std::uint64_t max_bytes, const PointerReadObserver& observer);
/// read_pointer_file, calling `observer` at each step.
std::expected<std::string, UpdateError> read_pointer_file_observed(
    const std::filesystem::path& path, const PointerReadObserver& observer);
}  // namespace detail

}  // namespace brackmoor::updates
