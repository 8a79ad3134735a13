// Checked access to a local file before cloud work trusts it: the path
// names a regular file, no folder on the way is a link, the file read is
// the one examined before (same identity) and a working copy lies inside
// its project. All blocking; the cloud operations run them on the blocking
// pool.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/local/file_identity.h"
#include "common/os/files.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace brackmoor::cloud::local {

namespace fs = std::filesystem;

/// Opens a regular file for reading through the real folders above it:
/// lstat of the path, open_real_directory of its folder (its errors pass
/// through), open_relative (ReadFile) of its name, the type and identity
/// checked through the descriptor. A folder, link or other non-regular file
/// named by the path, or a path without folder or name: "Publish requires a
/// regular file up to 25 MB.", or, when an identity is expected, "Local file
/// identity or project scope changed.", as is a file with another identity
/// or one that changed its type after the lstat. A failed lstat is an Io
/// (with an expected identity, that same refusal).
std::expected<common::os::UniqueFd, CloudError> open_regular_file(const fs::path& path,
                                                                  const std::optional<FileIdentity>& expected);

/// Proves that the open file and its path still name the same, expected
/// file: the descriptor is a regular file with the expected identity, and
/// the path opened again (open_regular_file) leads to that identity. Anything
/// that differs: "Local file identity or project scope changed.".
std::expected<void, CloudError> confirm_open_file_identity(int fd, const fs::path& path,
                                                           const std::optional<FileIdentity>& expected);

/// open_regular_file, then confirm_open_file_identity of that file.
std::expected<void, CloudError> check_local_file_unchanged(const fs::path& path,
                                                           const std::optional<FileIdentity>& expected);

/// The whole content of a checked file of at most `limit` bytes (a size equal
/// to the limit is read): opened with open_regular_file, read to its end,
/// its identity checked again and confirmed through its path. A file larger
/// than the limit, or one that grows past it while it is read: "Publish
/// requires a regular file up to 25 MB."; a failed read: an Io. The bytes
/// of a refused or failed read are zeroed before they are released.
std::expected<std::string, CloudError> read_verified_file(const fs::path& path, std::uint64_t limit,
                                                          const std::optional<FileIdentity>& expected);

/// check_local_file_unchanged, then the file's canonical path (realpath)
/// must lie strictly below `project_folder`, component by component; a
/// failed canonicalisation or a path elsewhere: "Working copy escapes the
/// project folder.".
std::expected<void, CloudError> check_working_copy_location(const fs::path& path, const fs::path& project_folder,
                                                            const std::optional<FileIdentity>& expected);

/// The identity of a working directory opened with open_real_directory;
/// any failure to open it: "The cloud working directory cannot be a
/// symbolic link.".
std::expected<FileIdentity, CloudError> working_directory_identity(const fs::path& path);

namespace detail {
/// The descriptor is a regular file with the expected identity (any, when
/// none is expected); its identity is answered. A failed fstat: an Io;
/// anything else: "Local file identity or project scope changed.".
std::expected<FileIdentity, CloudError> require_expected_file(int fd, const std::optional<FileIdentity>& expected);
}  // namespace detail

}  // namespace brackmoor::cloud::local
