/*
 * Converts text vectors to and from their stored bytes through 32-bit words and shifts, so the
 * byte order does not depend on the machine.
 */
#include "records/chat_search/vector_blob.h"

#include <bit>
#include <cmath>

namespace brackmoor::records {

std::optional<TextVector> decode_vector_blob(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kVectorBlobSize) return std::nullopt;
  TextVector vector(kTextVectorWidth);
  for (std::size_t i = 0; i < kTextVectorWidth; ++i) {
    const std::uint8_t* at = bytes.data() + i * 4;
    // Each byte is widened before shifting, since a plain uint8_t would promote to signed int.
    // Bytes 00 00 80 3F become 0x3F800000, which is 1.0.
    const std::uint32_t word = static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
                               (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
    const float value = std::bit_cast<float>(word);
    // One NaN or infinity discards the whole vector.
    if (!std::isfinite(value)) return std::nullopt;
    vector[i] = value;
  }
  return vector;
}

std::vector<std::uint8_t> encode_vector_blob(std::span<const float, kTextVectorWidth> vector) {
  std::vector<std::uint8_t> bytes(kVectorBlobSize);
  for (std::size_t i = 0; i < kTextVectorWidth; ++i) {
    const auto word = std::bit_cast<std::uint32_t>(vector[i]);
    for (std::size_t b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return bytes;
}

}  // namespace brackmoor::records
