// Reading an open file's content to its end within a byte limit, with every
// buffer that held content zeroed once it is let go; for the layer's own
// files only.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace brackmoor::cloud::local::detail {

/// Why a content read stopped.
struct ContentReadError {
  bool over_limit = false;  ///< more than the limit was there
  std::error_code io;       ///< else the failed read's error
};

/// Reads the open file `fd` from its start until a read returns nothing, in
/// pieces of 65,536 bytes through a zeroed read area, into a buffer that
/// first reserves `reserve` bytes (the size the file reported). Refused as
/// over the limit as soon as the bytes held and the next piece together
/// would pass `limit`, so a file that grows past it while it is read is
/// refused too. On every failure the bytes held are zeroed before they are
/// released; the read area always is, and so is a buffer left behind when
/// the content outgrows it.
std::expected<std::string, ContentReadError> read_content_within(int fd, std::uint64_t reserve, std::uint64_t limit);

}  // namespace brackmoor::cloud::local::detail
