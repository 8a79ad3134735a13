#include "providers/client/json_body.h"

#include <algorithm>
#include <cstring>

namespace brackmoor::providers {

namespace {

// How far past the "u" of a "\u" escape the reader looks for a surrogate
// pair's second half: it does so only with more than ten bytes at hand.
constexpr std::uint64_t kEscapeReach = 11;

const char* find_byte(const char* from, const char* end, char byte) {
  const void* found = std::memchr(from, byte, static_cast<std::size_t>(end - from));
  return found != nullptr ? static_cast<const char*>(found) : end;
}

}  // namespace

std::size_t JsonBodyParser::cut_in(std::string_view chunk) {
  const std::uint64_t chunk_at = held_at_ + held_.size();
  const char* const begin = chunk.data();
  const char* const end = begin + chunk.size();
  const auto at = [&](const char* p) { return chunk_at + static_cast<std::uint64_t>(p - begin); };
  const char* p = begin;
  while (p < end) {
    if (escaped_) {
      if (*p == 'u') escape_at_ = at(p);
      escaped_ = false;
      ++p;
      continue;
    }
    if (!in_string_) {
      p = find_byte(p, end, '"');
      if (p == end) break;
      in_string_ = true;
      string_at_ = at(p);
      ++p;
      continue;
    }
    // Inside a string: its escapes up to the closing quote.
    const char* quote = find_byte(p, end, '"');
    for (const char* slash = find_byte(p, quote, '\\'); slash != quote; slash = find_byte(p, quote, '\\')) {
      if (slash + 1 == end) {
        escaped_ = true;
        p = end;
        break;
      }
      if (slash[1] == 'u') escape_at_ = at(slash + 1);
      p = slash + 2;
      if (p > quote) quote = find_byte(p, end, '"');  // that quote was escaped
    }
    if (p == end || quote == end) break;
    in_string_ = false;
    p = quote + 1;
  }
  const std::uint64_t candidate = in_string_ ? std::max(string_at_, held_at_) : at(end);
  if (escape_at_ && *escape_at_ + kEscapeReach > candidate) return 0;
  return static_cast<std::size_t>(candidate - held_at_);
}

void JsonBodyParser::write(std::string_view chunk) {
  const std::size_t ready = cut_in(chunk);
  if (ready <= held_.size()) {
    if (ready > 0) {
      parser_.write(std::string_view(held_).substr(0, ready));
      held_.erase(0, ready);
    }
    held_.append(chunk);
  } else if (held_.empty()) {
    parser_.write(chunk.substr(0, ready));
    held_.assign(chunk.substr(ready));
  } else {
    const std::size_t from_chunk = ready - held_.size();
    held_.append(chunk.substr(0, from_chunk));
    parser_.write(held_);
    held_.assign(chunk.substr(from_chunk));
  }
  held_at_ += ready;
}

std::expected<boost::json::value, common::json::ParseError> JsonBodyParser::finish() {
  if (!held_.empty()) parser_.write(held_);
  std::string().swap(held_);
  return parser_.finish();
}

}  // namespace brackmoor::providers
