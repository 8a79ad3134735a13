// The files of media's private folders (the data folder's "images" and
// "files"): one plain name inside one real folder, written through a
// temporary file and a rename, read bounded, never through a link. Blocking;
// the stores run these on the blocking pool. A failure is a storage error
// with the text of the engine's private storage, which media does not reach.
#pragma once

#include "common/errors/core_error.h"
#include "common/os/files.h"
#include "common/text/ids.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::media {

inline constexpr std::string_view kInvalidPrivateFileText = "Invalid private storage file.";
inline constexpr std::string_view kPrivateFileOverLimitText = "Private storage file exceeds its limit.";
inline constexpr std::string_view kNotRealDirectoryText = "Private storage must use a real directory.";
/// The temporary files a write publishes by renaming.
inline constexpr std::string_view kPrivateTempPrefix = ".brackmoor-private-";

/// The only names a record of these folders is looked up by.
using common::text::is_hyphenated_uuid;

namespace private_files_detail {

/// A failure of these files: a storage error with its text.
inline std::unexpected<common::CoreError> failed(std::string text) {
  return std::unexpected(common::CoreError::storage(std::move(text)));
}

inline std::string folder_failure(const std::error_code& error) {
  // A link or a file where the folder belongs.
  if (error.value() == ENOTDIR || error.value() == ELOOP) return std::string(kNotRealDirectoryText);
  return common::os::describe_error(error);
}

/// The folder opened without following a link; nothing when it is missing.
inline common::Result<std::optional<common::os::UniqueFd>> open_existing_folder(const std::filesystem::path& folder) {
  auto kind = common::os::entry_kind(folder);
  if (!kind) return failed(common::os::describe_error(kind.error()));
  if (*kind == common::os::EntryKind::Missing) return std::optional<common::os::UniqueFd>();
  if (*kind != common::os::EntryKind::Directory) return failed(std::string(kNotRealDirectoryText));
  auto dir = common::os::open_directory(folder);
  if (!dir) {
    if (dir.error().value() == ENOENT) return std::optional<common::os::UniqueFd>();
    return failed(folder_failure(dir.error()));
  }
  return std::optional<common::os::UniqueFd>(std::move(*dir));
}

}  // namespace private_files_detail

/// The bytes of `name` in `folder`, at most `limit` of them; nothing when
/// the folder or the file is missing. A link, a folder or any other
/// non-file is "Invalid private storage file.", a longer file (or one that
/// grows while it is read) "Private storage file exceeds its limit.", a
/// folder that is a link "Private storage must use a real directory.".
inline common::Result<std::optional<std::string>> read_private_file_in(const std::filesystem::path& folder,
                                                                       const std::string& name, std::uint64_t limit) {
  using private_files_detail::failed;
  namespace os = common::os;
  auto dir = private_files_detail::open_existing_folder(folder);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!*dir) return std::optional<std::string>();
  // O_NONBLOCK: a FIFO planted under the name must not hold the reader.
  auto file = os::open_beneath((*dir)->get(), name, O_RDONLY | O_NONBLOCK);
  if (!file) {
    if (file.error().value() == ENOENT) return std::optional<std::string>();
    if (file.error().value() == ELOOP) return failed(std::string(kInvalidPrivateFileText));
    return failed(os::describe_error(file.error()));
  }
  struct stat seen {};
  if (::fstat(file->get(), &seen) != 0) return failed(os::describe_errno(errno));
  if (!S_ISREG(seen.st_mode)) return failed(std::string(kInvalidPrivateFileText));
  if (static_cast<std::uint64_t>(seen.st_size) > limit) return failed(std::string(kPrivateFileOverLimitText));
  auto bytes = os::read_bounded_fd(file->get(), limit);
  if (!bytes) {
    if (bytes.error().kind == os::BoundedReadFailure::Io) return failed(os::describe_error(bytes.error().io));
    return failed(std::string(kPrivateFileOverLimitText));
  }
  return std::optional<std::string>(std::move(*bytes));
}

/// Writes `name` in `folder` (made 0700 with its missing parents, a link
/// refused), mode 0600, flushed and renamed into place with the folder
/// flushed after: over an old file when `replace`, else only as a new name
/// (an existing one fails with the system's "File exists").
inline common::Status write_private_file_in(const std::filesystem::path& folder, const std::string& name,
                                            std::string_view bytes, bool replace) {
  using private_files_detail::failed;
  namespace os = common::os;
  if (auto made = os::ensure_private_dir(folder); !made) {
    return failed(private_files_detail::folder_failure(made.error()));
  }
  auto dir = os::open_directory(folder);
  if (!dir) return failed(private_files_detail::folder_failure(dir.error()));
  os::WriteAtOptions options;
  options.mode = 0600;
  options.temp_name = [] { return std::string(kPrivateTempPrefix) + common::text::new_uuid_v4() + ".tmp"; };
  options.replace = replace;
  auto written = os::write_file_at(dir->get(), name, bytes, options);
  if (!written) return failed(os::describe_error(written.error().error));
  return {};
}

/// Removes the file `name` of `folder`; a missing one is no failure. Never a
/// folder, and never through a link in place of the folder.
inline common::Status remove_private_file_in(const std::filesystem::path& folder, const std::string& name) {
  using private_files_detail::failed;
  auto dir = private_files_detail::open_existing_folder(folder);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!*dir) return {};
  if (::unlinkat((*dir)->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return failed(common::os::describe_errno(errno));
  }
  return {};
}

}  // namespace brackmoor::media
