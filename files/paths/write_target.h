// The writing side of the path rules: the target's folder is reached by
// walking the components one by one from the project root without following
// any link, and the target itself is opened and identified so that a later
// step can tell whether it is still the file that was read.
#pragma once

#include "common/os/files.h"
#include "files/access/file_error.h"
#include "files/access/read_limited.h"
#include "files/paths/relative_path.h"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::files {

inline constexpr const char* kWritingThroughSymlinksText = "Writing through symlinks is not allowed.";
inline constexpr const char* kComponentNotDirectoryText = "A path component is not a directory.";
inline constexpr const char* kFileNotWritableText = "File is not writable.";
inline constexpr const char* kChangedWhileOpeningText = "File changed while it was being opened.";
inline constexpr const char* kMultipleHardLinksText =
    "File has multiple hard links; replacing it would separate them. The file was not modified.";

/// The largest existing file the writing side reads: 1 MB.
inline constexpr std::uint64_t kExistingTargetLimit = 1'000'000;

/// Which file an open descriptor refers to: its device and inode.
struct FileIdentity {
  std::uint64_t device = 0;  ///< st_dev
  std::uint64_t inode = 0;   ///< st_ino

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

/// The folder that holds a target, opened; none when a parent folder is missing.
using ParentDirectory = std::optional<common::os::UniqueFd>;

/// An existing target, opened for reading.
struct TargetFile {
  common::os::UniqueFd fd;     ///< the read descriptor
  std::uint64_t size = 0;      ///< size in bytes, as seen through the descriptor
  mode_t mode = 0;             ///< permission bits (st_mode & 07777)
  std::int64_t mtime_ns = 0;   ///< last modification, nanoseconds since the epoch
  FileIdentity identity;       ///< which file was opened
  std::uint64_t link_count = 0;  ///< hard links to it
};

/// An existing target's whole content with the identity it was read from.
struct ExistingTarget {
  std::string bytes;      ///< the raw content
  FileIdentity identity;  ///< the file it was read from
  mode_t mode = 0;        ///< permission bits, for a replacement that keeps them
};

/// Walks `components` except the last from `root`, never following a link,
/// and opens the folder that holds the last one (the root itself for one
/// component). A missing folder gives none, or with `create` is made (each
/// at most once per call). A link gives "Writing through symlinks is not
/// allowed." (LinkRefused), anything else that is not a folder "A path
/// component is not a directory." (InvalidArgument), a component that is
/// not plain "Use a relative project path." (PathRefused).
std::expected<ParentDirectory, FileError> open_parent_directory(const std::filesystem::path& root,
                                                                const RelativePath& components,
                                                                bool create);

/// Opens `name` in `dir_fd` for reading, without following it; none when
/// there is no such entry. A link gives "Writing through symlinks is not
/// allowed.", a folder, FIFO, socket or device "Not a regular file.", an
/// entry swapped between the look and the open "File changed while it was
/// being opened." (ChangedUnderneath). With `for_writing`, a file that cannot
/// be written (no write bit, or refused to this process) gives "File is not
/// writable." (NotPermitted) and one with two or more hard links the
/// hard-link refusal (ReplacementRefused).
std::expected<std::optional<TargetFile>, FileError> open_existing_target(int dir_fd, std::string_view name,
                                                                         bool for_writing);

/// Reads the existing target `name` for writing (open_existing_target with
/// `for_writing`); none when the folder is missing or there is no such file.
/// A file over 1 MB gives `over_limit_text` (SizeLimit) before anything is
/// read.
std::expected<std::optional<ExistingTarget>, FileError> read_existing_target(const ParentDirectory& dir,
                                                                             std::string_view name,
                                                                             std::string_view over_limit_text,
                                                                             const CancelCheck& cancel);

/// The identity of the file open at `fd`.
std::expected<FileIdentity, FileError> file_identity(int fd);

/// The hard-link refusal (ReplacementRefused) when the file open at `fd` has
/// two or more links.
std::expected<void, FileError> check_single_link(int fd);

}  // namespace brackmoor::files
