/*
 * Reads single JSON values into record members with exact types and words the refusals. Each
 * assign function checks the value first and writes `out` last, so a refused value leaves the
 * member as it was.
 */
#include "cloud/records/record_members.h"

#include "common/json/json.h"

#include <boost/json/string.hpp>

#include <limits>

namespace brackmoor::cloud::record_members {

namespace {

namespace cj = common::json;

// These phrases end the refusal sentence, as in "invalid type: string "21", expected u16".
constexpr std::string_view kFieldsExpectText = "a string";
constexpr std::string_view kFieldsExpectBool = "a boolean";
constexpr std::string_view kFieldsExpectU64 = "u64";
constexpr std::string_view kFieldsExpectU16 = "u16";

// A number of the right kind but out of range is an invalid value; any
// other value is of the wrong type.
RecordError fields_not_unsigned(const bj::value& value, std::string_view expected) {
  // For a u16, 70000 is a number and so an invalid value, while "21" in quotes is an invalid type.
  return value.is_number() ? cj::invalid_value(value, expected) : cj::invalid_type(value, expected);
}

}  // namespace

Step assign_text(std::string& out, const bj::value& value) {
  const bj::string* text = value.if_string();
  if (text == nullptr) return std::unexpected(cj::invalid_type(value, kFieldsExpectText));
  // Copies by length, so a zero byte inside the text does not cut it short.
  out.assign(text->data(), text->size());
  return {};
}

Step assign_bool(bool& out, const bj::value& value) {
  const bool* flag = value.if_bool();
  if (flag == nullptr) return std::unexpected(cj::invalid_type(value, kFieldsExpectBool));
  out = *flag;
  return {};
}

Step assign_u64(std::uint64_t& out, const bj::value& value) {
  const auto number = cj::as_u64_id(&value);
  if (!number) return std::unexpected(fields_not_unsigned(value, kFieldsExpectU64));
  out = *number;
  return {};
}

Step assign_u16(std::uint16_t& out, const bj::value& value) {
  const auto number = cj::as_u64_id(&value);
  // The range must be checked before the cast below, which would turn 65536 into 0.
  if (!number || *number > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(fields_not_unsigned(value, kFieldsExpectU16));
  }
  out = static_cast<std::uint16_t>(*number);
  return {};
}

RecordError invalid_length(std::size_t count, std::string_view expected) {
  std::string text = "invalid length " + std::to_string(count) + ", expected ";
  text += expected;
  return RecordError{std::move(text)};
}

}  // namespace brackmoor::cloud::record_members
