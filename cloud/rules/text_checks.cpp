#include "cloud/rules/text_checks.h"

#include "common/text/text.h"

namespace brackmoor::cloud {

bool contains_dot_dot(std::string_view text) noexcept { return text.find("..") != std::string_view::npos; }

bool contains_any_char(std::string_view text, char32_t a, char32_t b, char32_t c) {
  for (const char32_t character : common::text::decode_utf8(text)) {
    if (character == a || character == b || character == c) return true;
  }
  return false;
}

}  // namespace brackmoor::cloud
