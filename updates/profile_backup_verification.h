// The check a profile backup passes before anything is restored from it:
// snapshot.json names exactly the expected entries, and the backup folder
// holds exactly what the snapshot (and, in the indexed format, the
// inventory database) records. Reads only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "updates/profile_snapshot.h"
#include "updates/update_error.h"

namespace brackmoor::updates {

/// Largest snapshot.json read, in bytes (64 MiB).
inline constexpr std::uint64_t kMaxSnapshotFileBytes = 67'108'864;

/// Verifies the backup in `backup_folder`, indexed or legacy, and returns
/// its snapshot; the first fault decides the error.
std::expected<ProfileSnapshot, UpdateError> verify_profile_backup(
    const std::filesystem::path& backup_folder);

/// True when something is at `path` (not following a final link), false
/// when nothing is, Io for any other failure to look.
std::expected<bool, UpdateError> entry_exists(const std::filesystem::path& path);

}  // namespace brackmoor::updates
