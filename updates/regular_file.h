// Opening a regular file without following a final link, shared by the
// hashing, copying and bounded readers of the update component. Folders,
// links, FIFOs, sockets and devices are refused before anything reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/os/files.h"
#include "updates/update_error.h"

namespace brackmoor::updates {

/// Piece size of every read and copy of payload files.
inline constexpr std::size_t kFilePieceBytes = 32'768;

/// A regular file open for reading and the size it had when opened.
struct OpenedRegularFile {
  common::os::UniqueFd fd;  ///< open with O_NOFOLLOW
  std::uint64_t size = 0;   ///< size seen right after opening
};

/// Opens `path` for reading when it is a regular file and not a link.
/// Anything else fails with InvalidMetadata `not_regular_text`; a failed
/// system call with Io.
std::expected<OpenedRegularFile, UpdateError> open_regular_file(const std::filesystem::path& path,
                                                                std::string_view not_regular_text);

/// The current size of an open file.
std::expected<std::uint64_t, UpdateError> file_size(int fd);

/// One read into `buffer`, repeated when interrupted; 0 at the end.
std::expected<std::size_t, UpdateError> read_piece(int fd, std::span<char> buffer);

/// Writes all of `bytes`, repeating short and interrupted writes.
std::expected<void, UpdateError> write_all(int fd, std::span<const char> bytes);

}  // namespace brackmoor::updates
