// The stored form of a text vector: 64 single-precision values, each as 4
// little-endian bytes, 256 bytes in all, in the BLOB column "vector" of the
// vector caches of chat-search.sqlite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brackmoor::records {

/// The number of values of a text vector.
inline constexpr std::size_t kTextVectorWidth = 64;
/// The size of a stored vector.
inline constexpr std::size_t kVectorBlobSize = kTextVectorWidth * 4;

/// A text's vector: 64 finite values of unit length; empty when the text has none.
using TextVector = std::vector<float>;

/// The vector a stored BLOB holds; none unless it is exactly 256 bytes and
/// every value is finite (such a row counts as missing).
std::optional<TextVector> decode_vector_blob(std::span<const std::uint8_t> bytes);

/// The BLOB of a 64-value vector (little-endian, whatever the machine).
std::vector<std::uint8_t> encode_vector_blob(std::span<const float, kTextVectorWidth> vector);

}  // namespace brackmoor::records
