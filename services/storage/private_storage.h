// Small private files of the data folder (the app-lock record, the secrets
// vault, remote-access tokens, ...): bounded reads and atomic replacement,
// both refusing links and folders that are not real directories, so that a
// link planted in the data folder cannot redirect private data.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::services {

inline constexpr std::string_view kInvalidPrivateFileText = "Invalid private storage file.";
inline constexpr std::string_view kPrivateFileOverLimitText = "Private storage file exceeds its limit.";
inline constexpr std::string_view kInvalidStoragePathText = "Invalid storage path";
inline constexpr std::string_view kNotRealDirectoryText = "Private storage must use a real directory.";

/// The prefix of the temporary files that writes publish by renaming.
inline constexpr std::string_view kPrivateTempPrefix = ".brackmoor-private-";

/// Reads a private file of at most `limit` bytes. A missing file gives an
/// empty optional (unlike an empty file). A link, a folder, anything but a
/// regular file, or a file larger than `limit` gives "Invalid private storage
/// file."; a file whose size changes while it is read gives "Private storage
/// file exceeds its limit."; a failure of the system gives its own text.
/// Blocking.
std::expected<std::optional<std::string>, std::string> read_private_file(const std::filesystem::path& path,
                                                                         std::uint64_t limit);

/// Replaces the private file at `path` with `contents` through
/// ".brackmoor-private-<uuid>.tmp" in the same real folder (flushed, then
/// renamed over it; mode 0600), or deletes it when `contents` is empty; a
/// missing file to delete is success. A missing folder is made (0700) with
/// its missing ancestors. Refuses a path without a folder ("Invalid storage
/// path"), a folder that is a link or no folder ("Private storage must use a
/// real directory.") and a target that is a folder or a link ("Invalid private
/// storage file."); a failure of the system gives its own text. A failed
/// write leaves the target as it was and no temporary file behind. Blocking.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::optional<std::string_view> contents);

}  // namespace brackmoor::services
