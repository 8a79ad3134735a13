// What a record store's folder and files really are: looked at without
// following links, so that a link planted in the data folder can never
// redirect a store's reads and writes.
#pragma once

#include "common/errors/core_error.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brackmoor::records {

inline constexpr std::string_view kStoragePathNotRealDirectoryText = "Storage path must be a real directory";
inline constexpr std::string_view kStorageFileNotRegularText = "Storage file must be a regular file";

/// Makes sure `folder` is a real directory (not a link), creating it and its
/// missing parents when it does not exist. "Storage path must be a real
/// directory" when something else is there; the system's text for any
/// other failure. Blocking.
common::Status ensure_storage_directory(const std::filesystem::path& folder);

/// Makes sure `file` is a regular file and not a link. "Storage file must be
/// a regular file" for a folder, a link or any other kind of file; the
/// system's text for a failure to look, a missing file included. Creates
/// nothing. Blocking.
common::Status ensure_regular_storage_file(const std::filesystem::path& file);

}  // namespace brackmoor::records
