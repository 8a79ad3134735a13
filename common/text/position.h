// Where a fault lies in a text: the line and column that readers name in
// their messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brackmoor::common::text {

/// A place in a text, as its reader reports it.
struct TextPosition {
  std::size_t line = 1;    ///< 1-based line
  std::size_t column = 1;  ///< 1-based byte column within the line
};

/// The position of byte `offset` of `text`; an offset past the end counts as the end.
TextPosition position_at(std::string_view text, std::size_t offset);

/// "{description} at line {line} column {column}", or the description alone when line is 0 (none reached).
std::string with_position(std::string_view description, std::size_t line, std::size_t column);

}  // namespace brackmoor::common::text
