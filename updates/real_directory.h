// Real-directory roots: a folder is trusted only when it exists and is not a
// link, and nothing is created, read or removed below a path until every
// folder on the way to it has been seen to be real.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "updates/update_error.h"

namespace brackmoor::updates {

namespace fs = std::filesystem;

/// Makes `path` absolute (joined to the current folder), refuses any ".."
/// component, and requires every folder on it to be a real directory,
/// creating missing ones (mode 0700) when `create_missing` is set. Returns
/// the absolute path as built from the given text, not canonicalised.
std::expected<fs::path, UpdateError> ensure_real_directory_root(const fs::path& path,
                                                                bool create_missing);

/// Makes `path` absolute and every folder on it (".." and "." taken as
/// they come) a real directory, creating missing ones (mode 0700):
/// "directory ancestor is not a real directory: {path so far}".
std::expected<fs::path, UpdateError> ensure_directory_ancestors(const fs::path& path);

/// Makes the last component of `path` exist as a real directory, creating
/// at most that one folder (mode 0700); the parent is not examined.
std::expected<void, UpdateError> check_update_storage_dir(const fs::path& path);

/// Requires every folder on `path` (made absolute), the path itself
/// included, to exist as a real directory. Creates nothing.
std::expected<void, UpdateError> check_real_directory_chain(const fs::path& path);

/// Deletes a metadata file when it is there, after checking its folder
/// chain, and flushes the folder; refuses a folder or a link at the path.
std::expected<void, UpdateError> remove_metadata_file(const fs::path& path);

/// Removes a file or a whole folder of the data folder when it is there.
/// A missing folder above it means nothing to do; a link is refused and
/// left alone; links below a removed folder are removed as links.
std::expected<void, UpdateError> remove_profile_entry(const fs::path& path);

/// The rest of an open file, at most `limit` bytes: "input exceeds bound"
/// once more arrive.
std::expected<std::string, UpdateError> read_bounded(int fd, std::uint64_t limit);

}  // namespace brackmoor::updates
