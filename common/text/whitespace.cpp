#include <array>

#include "common/text/text.h"

namespace brackmoor::common::text {
namespace {

// The UTF-8 forms of the White_Space code points. Each is a whole character
// whose first byte is a lead byte, so a match at either end of a text can
// never be part of a longer character.
constexpr std::array<std::string_view, 25> kWhitespaceUtf8 = {
    "\x09", "\x0A", "\x0B", "\x0C", "\x0D", "\x20",
    "\xC2\x85",      // U+0085
    "\xC2\xA0",      // U+00A0
    "\xE1\x9A\x80",  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",  // U+2028
    "\xE2\x80\xA9",  // U+2029
    "\xE2\x80\xAF",  // U+202F
    "\xE2\x81\x9F",  // U+205F
    "\xE3\x80\x80",  // U+3000
};

/// The length of the white-space character `text` starts with, when it is
/// one of the forms above; decided by the lead byte, so ordinary text costs
/// one comparison.
std::size_t whitespace_at(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = static_cast<unsigned char>(text[0]);
  if (byte < 0x80) return (byte >= 0x09 && byte <= 0x0D) || byte == 0x20 ? 1 : 0;
  if (byte != 0xC2 && byte != 0xE1 && byte != 0xE2 && byte != 0xE3) return 0;
  for (std::string_view ws : kWhitespaceUtf8) {
    if (ws.size() > 1 && text.starts_with(ws)) return ws.size();
  }
  return 0;
}

std::size_t leading_whitespace(std::string_view text) { return whitespace_at(text); }

std::size_t trailing_whitespace(std::string_view text) {
  if (text.empty()) return 0;
  const auto last = static_cast<unsigned char>(text.back());
  if (last < 0x80) return whitespace_at(text.substr(text.size() - 1));
  // The multi-byte forms are two or three bytes long.
  for (std::size_t size : {std::size_t{2}, std::size_t{3}}) {
    if (text.size() >= size && whitespace_at(text.substr(text.size() - size)) == size) return size;
  }
  return 0;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

bool contains_whitespace(std::string_view text) {
  // Every white-space form starts with a lead byte, so a match found at any
  // byte is a whole character.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (leading_whitespace(text.substr(i)) != 0) return true;
  }
  return false;
}

std::string_view trim(std::string_view text) {
  while (const std::size_t n = leading_whitespace(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_whitespace(text)) text.remove_suffix(n);
  return text;
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (const std::size_t n = leading_whitespace(text.substr(i))) {
      gap = !out.empty();
      i += n;
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace brackmoor::common::text
