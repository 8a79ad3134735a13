// The store's folders and its one way of writing a file: whole, under a
// temporary name, then renamed into place.
#pragma once

#include "files/access/file_error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brackmoor::files {

inline constexpr const char* kStorageNotPrivateText = "Saved change storage is not a private directory.";

/// Makes sure `folder` is a real directory: an existing one must be a
/// directory and not a link, else "Saved change storage is not a private
/// directory." (StoredDataDamaged); a missing one is created with its
/// missing parents (mode 0700) and looked at again.
std::expected<void, FileError> ensure_store_directory(const std::filesystem::path& folder);

/// The temporary name a store file is written under first:
/// "<name>.<pid>-<nanoseconds since the epoch>.tmp".
std::string store_temp_name(std::string_view name);

/// Writes `bytes` as `name` in `folder`: a new temporary file (never through
/// a link), written, flushed to the disk and renamed over `name`; a failure
/// removes the temporary file and goes through describe_io_error.
std::expected<void, FileError> write_store_file(const std::filesystem::path& folder, std::string_view name,
                                                std::string_view bytes);

}  // namespace brackmoor::files
