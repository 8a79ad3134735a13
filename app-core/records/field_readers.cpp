// Field setters and value builders shared by the workspace records.
#include "app-core/records/field_readers.h"

#include <cmath>
#include <limits>

namespace brackmoor::core::detail {
namespace {

// A whole number from 0 to `max`: an integer, or a double without fraction.
// A fraction or a non-number is the wrong kind; a whole number out of range
// is the wrong value.
cj::RecordResult<std::uint64_t> whole_unsigned(const bj::value& value, std::uint64_t max, std::string_view expected) {
  // The sign is tested before the cast, because -1 as an unsigned number is 2^64 - 1 and would
  // pass the limit of a 64-bit field.
  if (const std::int64_t* i = value.if_int64()) {
    if (*i < 0 || static_cast<std::uint64_t>(*i) > max) return std::unexpected(cj::invalid_value(value, expected));
    return static_cast<std::uint64_t>(*i);
  }
  if (const std::uint64_t* u = value.if_uint64()) {
    if (*u > max) return std::unexpected(cj::invalid_value(value, expected));
    return *u;
  }
  if (const double* d = value.if_double()) {
    // The order decides which error is given: 2.5, NaN and infinity are the wrong type, while -1.0
    // is whole and goes on to be an invalid value. 3.0 is accepted as 3.
    if (!std::isfinite(*d) || std::trunc(*d) != *d) return std::unexpected(cj::invalid_type(value, expected));
    // max + 1 as a double is exact for both widths (2^32, 2^64).
    if (*d < 0 || *d >= static_cast<double>(max) + 1.0) return std::unexpected(cj::invalid_value(value, expected));
    // Converting a double outside the target's range is undefined, so this cast depends on the
    // range check just before it.
    return static_cast<std::uint64_t>(*d);
  }
  return std::unexpected(cj::invalid_type(value, expected));
}

}  // namespace

Status set_text(std::string& out, const bj::value& value) {
  const bj::string* string = value.if_string();
  if (string == nullptr) return std::unexpected(cj::invalid_type(value, kExpectString));
  // Copies by length, so a zero character inside the text is kept. On a wrong type `out` keeps its
  // old value.
  out.assign(string->data(), string->size());
  return {};
}

Status set_optional_text(std::optional<std::string>& out, const bj::value& value) {
  // Null clears the field and counts as success; any other non-string is an error and leaves `out`
  // as it was.
  if (value.is_null()) {
    out.reset();
    return {};
  }
  const bj::string* string = value.if_string();
  if (string == nullptr) return std::unexpected(cj::invalid_type(value, kExpectString));
  out.emplace(string->data(), string->size());
  return {};
}

Status set_optional_text(HeapOptional<std::string>& out, const bj::value& value) {
  // Reads into a temporary, so the rules for null and wrong types stay in the overload above and
  // `out` changes only on success.
  std::optional<std::string> text;
  Status status = set_optional_text(text, value);
  if (status) out = std::move(text);
  return status;
}

Status set_flag(bool& out, const bj::value& value) {
  const bool* flag = value.if_bool();
  if (flag == nullptr) return std::unexpected(cj::invalid_type(value, kExpectBool));
  out = *flag;
  return {};
}

Status set_text_list(std::vector<std::string>& out, const bj::value& value) {
  const bj::array* array = value.if_array();
  if (array == nullptr) return std::unexpected(cj::invalid_type(value, kExpectSequence));
  // Collected apart from `out`, so a bad element leaves the old list whole. The error then
  // describes that element, not the list.
  std::vector<std::string> texts;
  texts.reserve(array->size());
  for (const bj::value& element : *array) {
    const bj::string* string = element.if_string();
    if (string == nullptr) return std::unexpected(cj::invalid_type(element, kExpectString));
    texts.emplace_back(string->data(), string->size());
  }
  out = std::move(texts);
  return {};
}

Status set_optional_f64(std::optional<double>& out, const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      out.reset();
      return {};
    case bj::kind::double_:
      out = value.get_double();
      return {};
    case bj::kind::int64:
      // Integers above 2^53 may be rounded here, as a double cannot hold them all exactly.
      out = static_cast<double>(value.get_int64());
      return {};
    case bj::kind::uint64:
      out = static_cast<double>(value.get_uint64());
      return {};
    default:
      return std::unexpected(cj::invalid_type(value, kExpectF64));
  }
}

// Stricter than the unsigned setters: a double is refused even when whole, so 3.0 passes set_u32
// but is the wrong type here. An unsigned value from 2^63 up is the right type but out of range.
Status set_i64(std::int64_t& out, const bj::value& value) {
  if (const std::int64_t* i = value.if_int64()) {
    out = *i;
    return {};
  }
  if (const std::uint64_t* u = value.if_uint64()) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(cj::invalid_value(value, kExpectI64));
    out = static_cast<std::int64_t>(*u);
    return {};
  }
  return std::unexpected(cj::invalid_type(value, kExpectI64));
}

Status set_u32(std::uint32_t& out, const bj::value& value) {
  auto number = whole_unsigned(value, std::numeric_limits<std::uint32_t>::max(), kExpectU32);
  if (!number) return std::unexpected(std::move(number.error()));
  // Cannot cut anything off, since whole_unsigned has already held the number to the 32-bit
  // maximum.
  out = static_cast<std::uint32_t>(*number);
  return {};
}

Status set_u64(std::uint64_t& out, const bj::value& value) {
  auto number = whole_unsigned(value, std::numeric_limits<std::uint64_t>::max(), kExpectU64);
  if (!number) return std::unexpected(std::move(number.error()));
  out = *number;
  return {};
}

bj::value f64_value(const std::optional<double>& value) {
  // JSON has no NaN or infinity, so both become null, which set_optional_f64 reads back as an
  // empty field.
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

bj::value unsigned_value(std::uint64_t value) {
  // Parsed integers that fit are signed; keep written values the same kind.
  if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value);
  // Only values from 2^63 up get here, as they do not fit the signed type.
  return value;
}

}  // namespace brackmoor::core::detail
