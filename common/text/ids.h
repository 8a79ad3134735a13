// New identifiers.
#pragma once

#include <string>
#include <string_view>

namespace brackmoor::common::text {

/// A random version-4 UUID in lower-case text, from the system's secure random source.
std::string new_uuid_v4();

/// Whether `text` is exactly 36 bytes of hyphenated UUID, its digits in
/// either case.
inline bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (i == 8 || i == 13 || i == 18 || i == 23 ? c != '-' : !hex) return false;
  }
  return true;
}

}  // namespace brackmoor::common::text
