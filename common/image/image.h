// Images for the shell's helper modes and the engine's previews: pixels,
// formats recognised from the leading bytes, header probes and limited
// decoders. Decoders set their limits before any pixel buffer exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace brackmoor::common::image {

class ByteStream;

/// An image's size in pixels.
struct ImageSize {
  std::uint32_t width = 0;   ///< pixels a row
  std::uint32_t height = 0;  ///< rows
  bool operator==(const ImageSize&) const = default;
};

/// 8-bit RGBA pixels with straight alpha, rows top to bottom, no padding.
struct RgbaImage {
  std::uint32_t width = 0;            ///< pixels a row
  std::uint32_t height = 0;           ///< rows
  std::vector<std::uint8_t> pixels;   ///< width × height × 4 bytes: R, G, B, A
};

/// The formats the decoders read.
enum class ImageFormat { Png, Jpeg, Webp, Bmp, Ico };

/// The most bytes a decoder may allocate, the pixel buffer included.
inline constexpr std::uint64_t kDefaultAllocationLimit = 536'870'912;
/// How many leading bytes decide the format.
inline constexpr std::size_t kFormatProbeBytes = 16;

/// What a decode may take.
struct DecodeLimits {
  std::uint32_t max_width = UINT32_MAX;   ///< widest image accepted
  std::uint32_t max_height = UINT32_MAX;  ///< tallest image accepted
  /// Bound on the decoder's allocations and on the RGBA buffer it fills.
  std::uint64_t max_alloc = kDefaultAllocationLimit;
};

/// The format of content beginning with `head` (at most its first 16 bytes
/// are looked at), or "Unsupported image format".
std::expected<ImageFormat, std::string> detect_image_format(std::span<const std::uint8_t> head);

/// Reads only as much of `stream` as the format's header needs and answers
/// the image's size, with the default limits; the decoder's text on failure.
std::expected<ImageSize, std::string> probe_image_size(ByteStream& stream);
/// probe_image_size over bytes in memory.
std::expected<ImageSize, std::string> probe_image_size(std::span<const std::uint8_t> bytes);

/// Decodes the whole image to 8-bit straight-alpha RGBA; formats without
/// alpha come out opaque. Limits are checked before pixels are allocated.
std::expected<RgbaImage, std::string> decode_rgba_image(std::span<const std::uint8_t> bytes,
                                                        const DecodeLimits& limits);

}  // namespace brackmoor::common::image
