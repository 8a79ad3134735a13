// Folders opened one component at a time below the root, each relative to
// the descriptor of the folder above it and never through a link, and the
// path checks that every component is a real directory.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/local/file_identity.h"
#include "common/os/files.h"

#include <expected>
#include <filesystem>
#include <string_view>

namespace brackmoor::cloud::local {

namespace fs = std::filesystem;

/// How open_relative opens one name in an opened folder. Every row adds
/// O_NOFOLLOW and O_CLOEXEC; none ever follows a final link.
enum class RelativeOpen {
  /// A folder below another, "temporary" among them: O_RDONLY|O_DIRECTORY,
  /// so a link or anything but a directory is refused.
  Directory,
  /// The object itself, whatever it is, a link as the link (O_PATH): a file
  /// to be removed, a listed entry, a moved item. Its content is never
  /// opened, so a FIFO or a device is not touched.
  Object,
  /// A file to read: O_RDONLY|O_NONBLOCK, so a link is refused and a FIFO
  /// does not block the open; the caller checks the type through the
  /// descriptor before reading.
  ReadFile,
  /// A new holding folder: made exclusively with mode 0700 (a taken name is
  /// refused), then opened as Directory.
  NewDirectory,
};

/// Opens the one name `name` in the folder `dir_fd` as `use` says. A name
/// that is empty, "." or "..", or holds "/" or NUL is refused with "Local
/// file identity or project scope changed." (a backslash or a colon is an
/// ordinary character). A name that is not there is an Io carrying ENOENT;
/// every other failure is "Local file identity or project scope changed.".
std::expected<common::os::UniqueFd, CloudError> open_relative(int dir_fd, std::string_view name, RelativeOpen use);

/// Opens an absolute folder path from the root down, each component with
/// open_relative (Directory) on the folder above, each checked to be a real
/// directory. A path that is not absolute or holds "." or "..", a link or a
/// non-directory on the way: "Local file identity or project scope
/// changed."; a missing component: an Io carrying ENOENT; a failed fstat:
/// an Io.
std::expected<common::os::UniqueFd, CloudError> open_real_directory(const fs::path& path);

/// Checks by path text that the root and every folder of `path` down to
/// `path` itself is a real directory (lstat of each, never following a
/// link). A failed lstat: an Io; a link, a non-directory, a path that is not
/// absolute or holds "." or "..": "The secure storage host failed.".
std::expected<void, CloudError> require_real_directory_chain(const fs::path& path);

/// The same walk for a working directory, from the first folder below the
/// root on; its refusal is "The cloud working directory cannot be a symbolic
/// link.".
std::expected<void, CloudError> require_real_working_directory_chain(const fs::path& path);

/// Proves that a folder path still names the directory recorded earlier:
/// open_real_directory, its identity, same_file_identity. Any failure or a
/// different directory: "Local file identity or project scope changed.".
std::expected<void, CloudError> verify_path_identity(const fs::path& folder, const FileIdentity& expected);

}  // namespace brackmoor::cloud::local
