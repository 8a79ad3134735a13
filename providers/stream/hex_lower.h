// Bytes as lower-case hexadecimal text.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace brackmoor::providers {

/// Appends two lower-case hexadecimal digits per byte to `out` (10 gives "0a").
void hex_lower(std::span<const std::byte> bytes, std::string& out);
/// The same for bytes held in a text.
void hex_lower(std::string_view bytes, std::string& out);

}  // namespace brackmoor::providers
