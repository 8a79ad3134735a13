// Small typed looks into values that several components share.
#include "common/json/json.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace brackmoor::common::json {

std::optional<std::uint64_t> as_u64_id(const bj::value* value) {
  if (value == nullptr) return std::nullopt;
  // The parser stores an integer as signed when it fits and as unsigned above 9223372036854775807,
  // so both kinds are looked at.
  if (const std::int64_t* i = value->if_int64()) {
    if (*i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*i);
  }
  if (const std::uint64_t* u = value->if_uint64()) return *u;
  // A double was written with a fraction or an exponent: not an id.
  return std::nullopt;
}

std::optional<std::string_view> string_member(const bj::object& object, std::string_view key) {
  const bj::value* member = object.if_contains(key);
  if (member == nullptr) return std::nullopt;
  const bj::string* text = member->if_string();
  if (text == nullptr) return std::nullopt;
  // The view points into the object's own string, so it must not outlive that member or a change
  // to it.
  return std::string_view(text->data(), text->size());
}

std::string_view text_or_empty(const bj::value* value) {
  const bj::string* text = value != nullptr ? value->if_string() : nullptr;
  return text != nullptr ? std::string_view(text->data(), text->size()) : std::string_view();
}

// A missing key arrives as a null pointer and reads as empty, just like a non-string;
// string_member tells these from a real empty string.
std::string_view text_member(const bj::object& object, std::string_view key) {
  return text_or_empty(object.if_contains(key));
}

std::string_view text_member(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  return object != nullptr ? text_member(*object, key) : std::string_view();
}

bj::value member_or_null(const bj::object& object, std::string_view key) {
  const bj::value* member = object.if_contains(key);
  // Returns a copy the caller may keep or change. A missing member and one that holds null look
  // the same.
  return member != nullptr ? *member : bj::value();
}

}  // namespace brackmoor::common::json
