// ASCII case rules of HTTP names (header names, schemes, host names).
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace brackmoor::common::http::detail {

/// `c` in lower case when it is an ASCII capital; other bytes unchanged.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// Whether `a` and `b` are equal when ASCII case is ignored.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

/// `text` with ASCII capitals in lower case.
inline std::string ascii_lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ascii_lower);
  return text;
}

}  // namespace brackmoor::common::http::detail
