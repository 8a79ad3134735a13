#include "records/tool_evidence/utf16_window.h"

#include <bit>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brackmoor::records {
namespace {

// The byte length of the character a lead byte starts; a continuation byte
// or an invalid lead stands alone.
std::size_t window_sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  return 1;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether the eight bytes at `at` are all ASCII.
bool ascii_word(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return (word & kHighBits) == 0;
}

bool continuation_in(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

// The length of the well-formed sequence at `pos` (Unicode's table 3-7: no
// overlongs, no surrogates, nothing past U+10FFFF); 0 when it is ill-formed.
std::size_t valid_sequence_length(std::string_view text, std::size_t pos) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t left = text.size() - pos;
  const unsigned char lead = bytes[0];
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation_in(bytes[1], 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return left >= 3 && continuation_in(bytes[1], low, high) && continuation_in(bytes[2], 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return left >= 4 && continuation_in(bytes[1], low, high) && continuation_in(bytes[2], 0x80, 0xBF) &&
                   continuation_in(bytes[3], 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

}  // namespace

Utf16Extent measure_utf16(std::string_view text, std::uint64_t max_units) {
  Utf16Extent extent;
  bool cut = false;
  const std::size_t size = text.size();
  std::size_t pos = 0;
  while (pos < size) {
#if defined(__SSE2__)
    // Runs of ASCII go sixteen bytes at a time up to the next other byte,
    // and a well-formed two-byte character (one unit) after them at once,
    // except right before the cut.
    while (pos + 16 <= size && (cut || extent.units + 17 <= max_units)) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
      const auto others = static_cast<unsigned>(_mm_movemask_epi8(bytes));
      if (others == 0) {
        extent.units += 16;
        pos += 16;
        continue;
      }
      const auto ascii = static_cast<std::size_t>(std::countr_zero(others));
      extent.units += ascii;
      pos += ascii;
      const auto lead = static_cast<unsigned char>(text[pos]);
      if (lead < 0xC2 || lead > 0xDF || pos + 1 >= size ||
          !continuation_in(static_cast<unsigned char>(text[pos + 1]), 0x80, 0xBF))
        break;
      extent.units += 1;
      pos += 2;
    }
#endif
    // Runs of ASCII go eight bytes at a time, except right before the cut.
    while (pos + 8 <= size && ascii_word(text.data() + pos) && (cut || extent.units + 8 <= max_units)) {
      extent.units += 8;
      pos += 8;
    }
    if (pos == size) break;
    std::size_t length = 1;
    std::uint64_t width = 1;
    if (static_cast<unsigned char>(text[pos]) >= 0x80) {
      length = valid_sequence_length(text, pos);
      if (length == 0) {
        extent.valid = false;
        length = 1;
      } else if (length == 4) {
        width = 2;
      }
    }
    if (!cut && extent.units + width > max_units) {
      cut = true;
      extent.prefix_bytes = pos;
      extent.prefix_units = extent.units;
    }
    extent.units += width;
    pos += length;
  }
  if (!cut) {
    extent.prefix_bytes = size;
    extent.prefix_units = extent.units;
  }
  return extent;
}

std::string_view utf16_window(std::string_view text, std::uint64_t start, std::uint64_t count) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t end_units = count > kMax - start ? kMax : start + count;
  std::size_t begin = std::string_view::npos;
  std::size_t end = 0;
  std::uint64_t position = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    // ASCII wholly before or wholly inside the window goes eight bytes at a time.
    if (pos + 8 <= text.size() && (position + 8 <= start || (position >= start && position + 8 <= end_units)) &&
        ascii_word(text.data() + pos)) {
      if (position >= start) {
        if (begin == std::string_view::npos) begin = pos;
        end = pos + 8;
      }
      position += 8;
      pos += 8;
      if (position >= end_units) break;
      continue;
    }
    std::size_t length = window_sequence_length(static_cast<unsigned char>(text[pos]));
    if (length > text.size() - pos) length = text.size() - pos;
    // Only a four-byte character lies outside the Basic Multilingual Plane.
    const std::uint64_t width = length == 4 ? 2 : 1;
    if (position >= start && position + width <= end_units) {
      if (begin == std::string_view::npos) begin = pos;
      end = pos + length;
    }
    position += width;
    pos += length;
    if (position >= end_units) break;
  }
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, end - begin);
}

}  // namespace brackmoor::records
