#include "common/json/lone_surrogates.h"

#include <string.h>

#include <cstdint>

namespace brackmoor::common::json::detail {
namespace {

constexpr std::string_view kReplacement = "\\ufffd";
constexpr std::size_t kEscape = 6;  // "\uXXXX"

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the "\uXXXX" escape at `at`, or -1 when its four digits
// are not hexadecimal (a fault the parser reports).
std::int32_t escaped_unit(std::string_view text, std::size_t at) {
  std::int32_t unit = 0;
  for (std::size_t i = at + 2; i < at + kEscape; ++i) {
    const int digit = hex_value(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high(std::int32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(std::int32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

struct Scan {
  std::size_t held = std::string_view::npos;  // where the held-back escape starts
  bool mended = false;
};

// Walks the escapes of `text` from one backslash to the next: in valid JSON
// a backslash only ever starts an escape inside a string, so the walk never
// lands inside one. Each unpaired surrogate escape is handed to `mend`
// (its offset). Without `last`, an escape whose pairing the text cannot yet
// tell stops the walk and is held back.
template <typename Mend>
Scan scan(std::string_view text, bool last, Mend&& mend) {
  Scan result;
  std::size_t at = 0;
  while (at < text.size()) {
    const void* found = ::memchr(text.data() + at, '\\', text.size() - at);
    if (found == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    if (at + 1 >= text.size()) {
      if (!last) result.held = at;
      break;
    }
    if (text[at + 1] != 'u') {
      at += 2;
      continue;
    }
    if (at + kEscape > text.size()) {
      if (!last) result.held = at;
      break;
    }
    const std::int32_t unit = escaped_unit(text, at);
    if (unit < 0 || (!is_high(unit) && !is_low(unit))) {
      at += unit < 0 ? 2 : kEscape;
      continue;
    }
    if (is_high(unit)) {
      const std::size_t next = at + kEscape;
      if (next + kEscape > text.size() && !last) {
        result.held = at;
        break;
      }
      if (next + kEscape <= text.size() && text[next] == '\\' && text[next + 1] == 'u' &&
          is_low(escaped_unit(text, next))) {
        at = next + kEscape;
        continue;
      }
    }
    mend(at);
    result.mended = true;
    at += kEscape;
  }
  return result;
}

}  // namespace

std::optional<std::string> mend_lone_surrogates(std::string_view text) {
  std::optional<std::string> mended;
  scan(text, true, [&](std::size_t at) {
    if (!mended) mended.emplace(text);
    mended->replace(at, kEscape, kReplacement);
  });
  return mended;
}

std::string_view SurrogateMender::next(std::string_view piece, bool last) {
  std::string_view text = piece;
  if (!carry_.empty()) {
    out_.assign(carry_);
    out_.append(piece);
    carry_.clear();
    text = out_;
  }
  // The first pass finds where to mend without copying a clean piece.
  bool copied = text.data() == out_.data();
  const Scan found = scan(text, last, [&](std::size_t at) {
    if (!copied) {
      out_.assign(text);
      copied = true;
    }
    out_.replace(at, kEscape, kReplacement);
  });
  if (copied) text = out_;
  if (found.held != std::string_view::npos) {
    carry_.assign(text.substr(found.held));
    text = text.substr(0, found.held);
  }
  return text;
}

}  // namespace brackmoor::common::json::detail
