#include "common/text/text.h"

#include <cstdint>
#include <cstring>

namespace brackmoor::common::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

/// One step through UTF-8: a character, or one maximal ill-formed subpart.
struct Step {
  char32_t scalar;     ///< the character, or U+FFFD for an ill-formed subpart
  std::size_t length;  ///< bytes consumed, at least one
  bool valid;
};

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Decodes at `pos` by the well-formed byte sequences of Unicode's table 3-7.
// An ill-formed sequence ends at the first byte that cannot continue it, so
// each maximal subpart (the longest prefix of a well-formed sequence) is one
// step, and the byte that broke it starts the next.
Step decode_at(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t needed = 0;          // continuation bytes after the lead
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  char32_t scalar = 0;
  if (in(b0, 0xC2, 0xDF)) {
    needed = 1;
    scalar = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    needed = 2;
    scalar = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlongs
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (in(b0, 0xF0, 0xF4)) {
    needed = 3;
    scalar = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlongs
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {U'\uFFFD', 1, false};  // stray continuation, C0, C1 or F5..FF
  }

  std::size_t length = 1;
  for (std::size_t i = 0; i < needed; ++i) {
    if (pos + length >= text.size()) return {U'\uFFFD', length, false};
    const auto b = static_cast<unsigned char>(text[pos + length]);
    if (!in(b, lo, hi)) return {U'\uFFFD', length, false};
    scalar = (scalar << 6) | (b & 0x3F);
    ++length;
    lo = 0x80;
    hi = 0xBF;
  }
  return {scalar, length, true};
}

std::size_t utf16_units(char32_t scalar) { return scalar > 0xFFFF ? 2 : 1; }

// The end of the run of ASCII bytes that starts at `pos`, eight bytes at a
// time: most text the engine checks is source code and prose, and a byte
// below 0x80 is always a whole character.
std::size_t ascii_run_end(std::string_view text, std::size_t pos) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (pos + 8 <= text.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + pos, sizeof word);
    if ((word & kHighBits) != 0) break;
    pos += 8;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = ascii_run_end(text, 0); pos < text.size(); pos = ascii_run_end(text, pos)) {
    const Step step = decode_at(text, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += decode_at(text, pos).length) ++count;
  return count;
}

std::size_t count_utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Step step = decode_at(text, pos);
    units += utf16_units(step.scalar);
    pos += step.length;
  }
  return units;
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Back up to the lead byte of the character the bound falls in.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars) {
  // Every character takes a byte at least: a text no longer in bytes is whole.
  if (text.size() <= max_scalars) return text;
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < max_scalars; ++count) {
    pos += decode_at(text, pos).length;
  }
  return text.substr(0, pos);
}

std::string_view truncate_utf16(std::string_view text, std::size_t max_units) {
  std::size_t pos = 0;
  std::size_t units = 0;
  while (pos < text.size()) {
    const Step step = decode_at(text, pos);
    units += utf16_units(step.scalar);
    if (units > max_units) break;
    pos += step.length;
  }
  return text.substr(0, pos);
}

std::string to_valid_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (const std::size_t ascii_end = ascii_run_end(bytes, pos); ascii_end != pos) {
      out.append(bytes.substr(pos, ascii_end - pos));
      pos = ascii_end;
      continue;
    }
    const Step step = decode_at(bytes, pos);
    if (step.valid) {
      out.append(bytes.substr(pos, step.length));
    } else {
      out.append(kReplacement);
    }
    pos += step.length;
  }
  return out;
}

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  const Step step = decode_at(text, 0);
  return step.valid ? step.length : 0;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Step step = decode_at(text, pos);
    out.push_back(step.scalar);
    pos += step.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace brackmoor::common::text
