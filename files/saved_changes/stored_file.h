// Opening a file of the saved-changes store: only a regular file, never
// through a link, and never larger than the caller's limit.
#pragma once

#include "common/os/files.h"
#include "files/access/file_error.h"

#include <cstdint>
#include <expected>
#include <filesystem>

namespace brackmoor::files {

inline constexpr const char* kInvalidStoredFileText = "Invalid saved change file.";
inline constexpr const char* kStorageLimitText = "Saved change exceeds the storage limit.";

/// Opens `path` for reading. A folder, a link or any other non-regular entry
/// gives "Invalid saved change file." (StoredDataDamaged), a size over `limit`
/// "Saved change exceeds the storage limit." (SizeLimit). The entry is looked
/// at before the open and again through the opened descriptor, so a swap in
/// between is refused too.
std::expected<common::os::UniqueFd, FileError> open_stored_file(const std::filesystem::path& path,
                                                                std::uint64_t limit);

}  // namespace brackmoor::files
