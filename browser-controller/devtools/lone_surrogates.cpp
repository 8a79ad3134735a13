/*
 * Rewrites JSON text in one pass that jumps from backslash to backslash. A high surrogate escape
 * directly followed by a low one is skipped as a pair, while a surrogate escape without its
 * partner is replaced. Scratch is touched only from the first replacement on, so text that needs
 * none is returned without a copy.
 */
#include "browser-controller/devtools/lone_surrogates.h"

#include <cstddef>
#include <cstring>
#include <optional>

namespace brackmoor::browser {
namespace {

constexpr std::string_view kReplacement = "\\uFFFD";
constexpr std::size_t kEscapeLength = 6;  // \uXXXX

std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

/// The code unit of the \uXXXX escape at `at`, if there is one.
std::optional<unsigned> escape_at(std::string_view text, std::size_t at) {
  // The length is tested first, so an offset at or past the end means no escape; the look ahead
  // for a pair's second half relies on this.
  if (at + kEscapeLength > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = 2; i < kEscapeLength; ++i) {
    const std::optional<unsigned> digit = hex_digit(text[at + i]);
    if (!digit) return std::nullopt;
    unit = unit * 16 + *digit;
  }
  return unit;
}

bool is_high(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string_view mend_lone_surrogates(std::string_view text, std::string& scratch) {
  bool mended = false;
  std::size_t copied = 0;  // text before this is in scratch already, when mended
  std::size_t at = 0;
  while (at < text.size()) {
    const void* found = std::memchr(text.data() + at, '\\', text.size() - at);
    if (found == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    const std::optional<unsigned> unit = escape_at(text, at);
    if (!unit) {
      at += 2;  // \\, \" and the like: the next character is escaped, never an escape's start
      continue;
    }
    if (is_high(*unit)) {
      const std::optional<unsigned> next = escape_at(text, at + kEscapeLength);
      if (next && is_low(*next)) {
        at += 2 * kEscapeLength;
        continue;
      }
    } else if (!is_low(*unit)) {
      at += kEscapeLength;
      continue;
    }
    if (!mended) {
      scratch.clear();
      // Old and new escapes are both six characters long, so the mended copy ends up exactly as
      // long as the text.
      scratch.reserve(text.size());
      mended = true;
    }
    scratch.append(text.substr(copied, at - copied));
    scratch.append(kReplacement);
    at += kEscapeLength;
    copied = at;
  }
  if (!mended) return text;
  scratch.append(text.substr(copied));
  return scratch;
}

}  // namespace brackmoor::browser
