// The cloud storage folder of the data folder: its four paths, its layout
// and creation, the emptying of its "temporary" folder, and its stored
// files read with a byte limit and replaced atomically. All blocking.
#pragma once

#include "cloud/errors/cloud_error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::cloud::local {

namespace fs = std::filesystem;

/// The four paths of the cloud storage folder.
struct CloudFolderPaths {
  fs::path folder;       ///< the data folder's "cloud-storage"
  fs::path connections;  ///< folder / "connections.enc"
  fs::path links;        ///< folder / "links.json"
  fs::path temporary;    ///< folder / "temporary", the reference copies

  /// The paths below `data_folder`; no file-system access.
  static CloudFolderPaths from_data_folder(const fs::path& data_folder);
};

/// Each of the three paths is the folder joined with its own name, compared
/// component by component; else "The secure storage host failed.".
std::expected<void, CloudError> check_cloud_folder_layout(const CloudFolderPaths& paths);

/// Makes the folder and then "temporary" exist, each created with its
/// missing parents (mode 0700) when it is not there, and checks each with
/// require_real_directory_chain. A failed creation: an Io; a link or a
/// non-directory: "The secure storage host failed.".
std::expected<void, CloudError> ensure_cloud_folder(const CloudFolderPaths& paths);

/// Empties "temporary" with remove_directory_contents, opened relative to
/// the cloud storage folder (open_real_directory). A "temporary" that is a
/// link, not a directory or on another device: "The secure storage host
/// failed.".
std::expected<void, CloudError> clear_cloud_temporary_dir(const CloudFolderPaths& paths);

/// A stored file's bytes, or nothing when the file is not there: its folder
/// must be a chain of real directories; the file, opened through that
/// folder without following a link, must be a regular file of at most
/// `limit` bytes (a size equal to it is read) and still the file at its
/// path, and may not grow past the limit while it is read. Anything else:
/// "The secure storage host failed."; a failed step: an Io.
std::expected<std::optional<std::string>, CloudError> read_cloud_file_limited(const fs::path& path,
                                                                              std::uint64_t limit);

/// Replaces `target` (mode 0600) through ".<uuid>.tmp" beside it: written,
/// flushed, renamed over the target, the folder flushed. Its folder must be
/// a chain of real directories ("The secure storage host failed."). Any
/// failed step: an Io, the temporary file removed and the target either
/// the old file or the complete new one.
std::expected<void, CloudError> write_cloud_file_atomically(const fs::path& target, std::string_view bytes);

}  // namespace brackmoor::cloud::local
