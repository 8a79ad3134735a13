// One gzip member (RFC 1952) in memory, the form of every stored blob.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brackmoor::files {

/// `bytes` as one gzip member: deflate level 6, a header without optional
/// fields, modification time 0 and operating system 255 (unknown), so equal
/// texts always give equal blobs. Fails only with zlib's error code.
std::expected<std::string, int> gzip_compress(std::string_view bytes);

/// Why a member could not be unpacked.
enum class GzipFailure : std::uint8_t {
  Damaged,   ///< not a whole, valid member (or bytes after it), or its checks failed
  TooLarge,  ///< it unpacks to more than the caller's limit
};

/// The content of the single gzip member `bytes`, producing at most
/// `max_output` + 1 bytes of output before it gives up with TooLarge.
std::expected<std::string, GzipFailure> gzip_decompress(std::string_view bytes, std::uint64_t max_output);

}  // namespace brackmoor::files
