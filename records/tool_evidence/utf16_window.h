// Cutting stored texts by UTF-16 positions: tool results are counted, paged
// and cut in UTF-16 code units, and only between whole characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brackmoor::records {

/// What one pass over a text finds.
struct Utf16Extent {
  bool valid = true;               ///< whether the text is well-formed UTF-8
  std::uint64_t units = 0;         ///< its length in UTF-16 units
  std::size_t prefix_bytes = 0;    ///< bytes of its longest prefix within the bound, cut between characters
  std::uint64_t prefix_units = 0;  ///< UTF-16 units of that prefix
};

/// Checks `text`, counts its UTF-16 units and finds where a cut to at most
/// `max_units` falls, in one pass. The counts hold for valid text only (an
/// ill-formed byte counts as one unit).
Utf16Extent measure_utf16(std::string_view text, std::uint64_t max_units);

/// The characters of `text` (valid UTF-8) whose UTF-16 positions lie wholly
/// inside [start, start + count), the end saturating; a character that
/// straddles either edge is left out. An ill-formed byte counts as one
/// one-unit character.
std::string_view utf16_window(std::string_view text, std::uint64_t start, std::uint64_t count);

}  // namespace brackmoor::records
