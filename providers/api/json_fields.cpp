/*
 * Reads loosely typed JSON by switching on the stored kind, so a value of the wrong kind or out of
 * range yields null, an empty text or no number. The two number readers differ: json_u64 also
 * takes digit texts, while positive_whole_number takes numbers alone. Nothing is kept between
 * calls, and find_member returns a pointer into the caller's value, which must outlive it.
 */
#include "providers/api/json_fields.h"

#include "common/json/json.h"
#include "common/text/text.h"

#include <boost/json/value.hpp>

#include <cmath>

namespace brackmoor::providers {

namespace bj = boost::json;

bool json_truthy(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null: return false;
    case bj::kind::bool_: return value.get_bool();
    case bj::kind::int64: return value.get_int64() != 0;
    case bj::kind::uint64: return value.get_uint64() != 0;
    // Negative zero equals 0.0 and is false; a NaN would count as true.
    case bj::kind::double_: return value.get_double() != 0.0;
    case bj::kind::string: return !value.get_string().empty();
    case bj::kind::array:
    case bj::kind::object: return true;
  }
  return false;
}

const bj::value* find_member(const bj::value& value, std::string_view key) {
  const auto* object = value.if_object();
  // A member holding JSON null still gives a non-null pointer; only a missing key or a non-object
  // gives null.
  return object != nullptr ? object->if_contains(key) : nullptr;
}

std::string_view member_text(const bj::value& value, std::string_view key) {
  return common::json::text_member(value, key);
}

std::string json_str_field(const bj::value& value, std::string_view key) { return std::string(member_text(value, key)); }

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::optional<std::uint64_t> unsigned_from_text(std::string_view text) {
  while (!text.empty() && is_json_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_json_space(text.back())) text.remove_suffix(1);
  // Drops one plus after trimming, so " +42 " reaches the parser as "42" and a lone "+" as an
  // empty text.
  if (text.starts_with('+')) text.remove_prefix(1);
  return common::text::parse_u64(text);
}

}  // namespace

std::optional<std::uint64_t> json_u64(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::uint64: return value.get_uint64();
    case bj::kind::int64:
      // The sign is tested before the cast, which would otherwise turn -1 into
      // 18446744073709551615.
      if (value.get_int64() < 0) return std::nullopt;
      return static_cast<std::uint64_t>(value.get_int64());
    case bj::kind::double_: {
      const double number = value.get_double();
      // The negated comparison also refuses NaN. The bound keeps the cast within 64 bits: 8.99e18
      // passes, 9e18 does not.
      if (!(number >= 0.0) || number >= 9e18 || std::trunc(number) != number) return std::nullopt;
      return static_cast<std::uint64_t>(number);
    }
    case bj::kind::string: return unsigned_from_text(value.get_string());
    default: return std::nullopt;
  }
}

std::optional<std::uint64_t> parse_block_id(std::string_view key) {
  constexpr std::string_view kBlockKeyPrefix = "block:";
  if (!key.starts_with(kBlockKeyPrefix)) return std::nullopt;
  std::string_view digits = key.substr(kBlockKeyPrefix.size());
  // Spaces are not trimmed here, unlike in json_u64; "block:+7" leaves "7".
  if (digits.starts_with('+')) digits.remove_prefix(1);
  return common::text::parse_u64(digits);
}

std::optional<std::uint64_t> positive_whole_number(const bj::value& value) {
  constexpr std::uint64_t kMaxSafe = 9'007'199'254'740'991ULL;
  switch (value.kind()) {
    case bj::kind::uint64:
      if (value.get_uint64() == 0 || value.get_uint64() > kMaxSafe) return std::nullopt;
      return value.get_uint64();
    case bj::kind::int64:
      if (value.get_int64() <= 0 || static_cast<std::uint64_t>(value.get_int64()) > kMaxSafe) return std::nullopt;
      return static_cast<std::uint64_t>(value.get_int64());
    case bj::kind::double_: {
      const double number = value.get_double();
      if (!(number > 0.0) || number > 9007199254740991.0 || std::trunc(number) != number) return std::nullopt;
      return static_cast<std::uint64_t>(number);
    }
    default: return std::nullopt;
  }
}

}  // namespace brackmoor::providers
