// Standard Base64 (RFC 4648, "+/" alphabet, "=" padding).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::common::text {

/// Base64 text of `bytes`, padded with "=".
std::string base64_encode(std::span<const std::uint8_t> bytes);
/// Base64 text of the bytes of `bytes`.
std::string base64_encode(std::string_view bytes);

/// Strict decoding: standard alphabet only, length a multiple of four,
/// canonical "=" padding, unused trailing bits zero, no white space.
/// Fails with a short phrase ("invalid base64").
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

/// The number of bytes `text` decodes to when its length and padding have
/// a strict form; nothing otherwise. Reads only the end of the text.
std::optional<std::size_t> base64_decoded_size(std::string_view text);
/// Strict decoding as base64_decode into `out`, which must be exactly
/// base64_decoded_size(text) bytes; false (with `out` overwritten) when the
/// text is not strict Base64.
bool base64_decode_to(std::string_view text, std::span<std::uint8_t> out);

}  // namespace brackmoor::common::text
