// PNG encoding into memory that stops at the first write past a byte limit.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace brackmoor::common::image {

/// The message when the PNG would pass the caller's limit.
inline constexpr const char* kEncodedImageLimitText = "Encoded image exceeds output limit";

/// Encodes a tight RGBA buffer (width × height × 4 bytes) as a PNG of at
/// most `limit` bytes: colour type 2 when every alpha byte is 255 (the
/// buffer is then compacted to RGB in place), else 6; signature, IHDR, IDAT
/// and IEND only, deflated at the fastest level. Fails with
/// kEncodedImageLimitText past the limit, otherwise with the encoder's text.
std::expected<std::vector<std::uint8_t>, std::string> encode_png_limited(std::vector<std::uint8_t>& pixels,
                                                                         std::uint32_t width, std::uint32_t height,
                                                                         std::uint64_t limit);

}  // namespace brackmoor::common::image
