#include "providers/api/json_fields.h"

#include <boost/json/value.hpp>

#include <charconv>
#include <cmath>

namespace brackmoor::providers {

namespace bj = boost::json;

bool json_truthy(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null: return false;
    case bj::kind::bool_: return value.get_bool();
    case bj::kind::int64: return value.get_int64() != 0;
    case bj::kind::uint64: return value.get_uint64() != 0;
    case bj::kind::double_: return value.get_double() != 0.0;
    case bj::kind::string: return !value.get_string().empty();
    case bj::kind::array:
    case bj::kind::object: return true;
  }
  return false;
}

std::string json_str_field(const bj::value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (object == nullptr) return {};
  const auto* member = object->if_contains(key);
  if (member == nullptr || !member->is_string()) return {};
  return std::string(member->get_string());
}

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::optional<std::uint64_t> unsigned_from_text(std::string_view text) {
  while (!text.empty() && is_json_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_json_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t out = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::uint64_t> json_u64(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::uint64: return value.get_uint64();
    case bj::kind::int64:
      if (value.get_int64() < 0) return std::nullopt;
      return static_cast<std::uint64_t>(value.get_int64());
    case bj::kind::double_: {
      const double number = value.get_double();
      if (!(number >= 0.0) || number >= 9e18 || std::trunc(number) != number) return std::nullopt;
      return static_cast<std::uint64_t>(number);
    }
    case bj::kind::string: return unsigned_from_text(value.get_string());
    default: return std::nullopt;
  }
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
