// The update storage folder's layout and its writer lock: the seven folders
// made real before anything is written, and one cross-process writer at a
// time through flock(2) on "writer.lock".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "common/os/files.h"
#include "updates/update_error.h"

namespace brackmoor::updates {

struct UpdateRuntime;

/// The lock file's name inside the update storage folder.
inline constexpr std::string_view kWriterLockName = "writer.lock";

/// Makes the data folder and every folder above it real directories, then
/// "code-updates", the storage folder and its "staging", "releases",
/// "staged", "backups" and "downloads" folders, in that order (0700).
/// Creates what is missing, removes nothing; the first failure ends it.
std::expected<void, UpdateError> ensure_update_storage(const UpdateRuntime& runtime);

/// Holds the exclusive lock on "writer.lock" until it is destroyed.
class WriterLock {
 public:
  /// Takes over an open, locked descriptor.
  explicit WriterLock(common::os::UniqueFd fd) : fd_(std::move(fd)) {}
  WriterLock(WriterLock&&) noexcept = default;
  WriterLock& operator=(WriterLock&&) noexcept = default;

  /// The locked descriptor.
  int fd() const { return fd_.get(); }

 private:
  common::os::UniqueFd fd_;
};

/// Opens storage / "writer.lock" (created 0600 when missing, never
/// truncated, close-on-exec, not through a link) and waits without limit
/// for its exclusive flock. A folder, link or other non-regular file there
/// is "invalid writer lock file".
std::expected<WriterLock, UpdateError> take_writer_lock(
    const std::filesystem::path& update_storage_folder);

/// take_writer_lock without waiting: none while another writer holds it.
std::expected<std::optional<WriterLock>, UpdateError> try_writer_lock(
    const std::filesystem::path& update_storage_folder);

/// The engine's name for take_writer_lock.
inline std::expected<WriterLock, UpdateError> lock_update_storage(
    const std::filesystem::path& update_storage_folder) {
  return take_writer_lock(update_storage_folder);
}

}  // namespace brackmoor::updates
