// Lines as the file tools count them: split at every line feed only, so a
// carriage return stays at the end of its line and a final line feed is
// followed by one more, empty, line.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace brackmoor::files {

/// The number of lines of `text`: its line feeds plus one.
inline std::size_t count_text_lines(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

/// Calls `visit(line)` for each line in order until it returns false.
template <typename Visit>
void for_each_text_line(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!visit(line)) return;
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

}  // namespace brackmoor::files
