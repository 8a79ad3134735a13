// Undoing a trial that never confirmed its start: the backup and the
// previous release are proved first, then the saved work is restored entry
// by entry, the previous release made active again, and trial.json removed
// last, so a rollback cut short runs again in full at the next start.
#pragma once

#include <expected>
#include <filesystem>

#include "updates/pointer_files.h"
#include "updates/update_error.h"

namespace brackmoor::updates {

struct UpdateRuntime;

/// A release pointer whose names fit its signed manifest, which verifies.
std::expected<void, UpdateError> check_signed_release_pointer(const UpdateRuntime& runtime,
                                                              const Pointer& pointer);

/// A trial pointer's version, names and boot id, its signed manifest, and
/// its previous release when it has one.
std::expected<void, UpdateError> check_trial_pointer(const UpdateRuntime& runtime,
                                                     const TrialPointer& trial);

/// Restores the saved work from the trial's backup and returns the storage
/// to the state before the trial. The caller holds the writer lock and has
/// read `trial` from trial.json. Safe to run again after any interruption.
std::expected<void, UpdateError> roll_back_trial(const UpdateRuntime& runtime,
                                                 const TrialPointer& trial);

/// Copies one backed-up entry (file or whole folder) to the new `target`
/// (0700 folders, 0600 files), each copy read back and compared. The copies
/// are not flushed one by one: the caller flushes the file system after the
/// last entry.
std::expected<void, UpdateError> restore_copy_tree(const std::filesystem::path& source,
                                                   const std::filesystem::path& target);

/// Removes a backup folder with its tree; nothing there is fine, anything
/// but a real folder is "invalid profile backup path".
std::expected<void, UpdateError> remove_backup_dir(const std::filesystem::path& path);

}  // namespace brackmoor::updates
