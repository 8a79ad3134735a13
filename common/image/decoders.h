// The per-format readers behind probe_image_size and decode_rgba_image.
// Internal to the image part.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "common/image/image.h"

namespace brackmoor::common::image::detail {

std::expected<ImageSize, std::string> probe_png(ByteStream& stream, const DecodeLimits& limits);
std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> bytes, const DecodeLimits& limits);
std::expected<ImageSize, std::string> probe_jpeg(ByteStream& stream, const DecodeLimits& limits);
std::expected<RgbaImage, std::string> decode_jpeg(std::span<const std::uint8_t> bytes, const DecodeLimits& limits);
std::expected<ImageSize, std::string> probe_webp(ByteStream& stream, const DecodeLimits& limits);
std::expected<RgbaImage, std::string> decode_webp(std::span<const std::uint8_t> bytes, const DecodeLimits& limits);
std::expected<ImageSize, std::string> probe_bmp(ByteStream& stream, const DecodeLimits& limits);
std::expected<RgbaImage, std::string> decode_bmp(std::span<const std::uint8_t> bytes, const DecodeLimits& limits);
std::expected<ImageSize, std::string> probe_ico(ByteStream& stream, const DecodeLimits& limits);
std::expected<RgbaImage, std::string> decode_ico(std::span<const std::uint8_t> bytes, const DecodeLimits& limits);

/// Checks a header's size against the limits and the RGBA buffer it needs
/// against max_alloc, before anything is allocated.
std::expected<void, std::string> check_decode_size(std::uint32_t width, std::uint32_t height,
                                                   const DecodeLimits& limits);
/// An RGBA image of that size, its buffer allocated (and zeroed).
RgbaImage allocate_rgba(std::uint32_t width, std::uint32_t height);

/// Little-endian fields of headers.
inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace brackmoor::common::image::detail
