// The control characters that names, titles, emails and paths refuse.
#pragma once

#include <string_view>

namespace brackmoor::common::text {

/// True when valid UTF-8 `text` holds a code point below 32 or from 127 to
/// 159: C0 controls and DEL are single bytes, C1 controls 0xC2 0x80..0x9F.
inline bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace brackmoor::common::text
