/*
 * Finds a byte offset's line and column by scanning from the start of the text, and words them for
 * messages.
 */
#include "common/text/position.h"

namespace brackmoor::common::text {

TextPosition position_at(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  TextPosition position;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++position.line;
      line_start = i + 1;
    }
  }
  // For "ab\ncd" and offset 4, line_start is 3, so the column is 2.
  position.column = offset - line_start + 1;
  return position;
}

std::string with_position(std::string_view description, std::size_t line, std::size_t column) {
  std::string text(description);
  if (line != 0) {
    text += " at line ";
    text += std::to_string(line);
    text += " column ";
    text += std::to_string(column);
  }
  return text;
}

}  // namespace brackmoor::common::text
