// Typed member readers with the system's record error texts.
#include "common/json/record_reader.h"

#include "common/json/json.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>

namespace brackmoor::common::json {
namespace {

constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectBool = "a boolean";
constexpr std::string_view kExpectU64 = "u64";
constexpr std::string_view kExpectI64 = "i64";
constexpr std::string_view kExpectF64 = "f64";

std::string quoted_field(std::string_view prefix, std::string_view name) {
  std::string text(prefix);
  text += '`';
  text += name;
  text += '`';
  return text;
}

RecordError described(std::string_view prefix, const boost::json::value& value,
                      std::string_view expected) {
  std::string text(prefix);
  text += describe_unexpected(value);
  text += ", expected ";
  text += expected;
  return RecordError{std::move(text)};
}

// Reads member `key` with `convert`; a missing member (or, when `optional`,
// a null one) gives nothing.
template <class T, class Convert>
RecordResult<std::optional<T>> read_member(const boost::json::object& object, std::string_view key,
                                           bool optional, Convert convert) {
  const boost::json::value* member = object.if_contains(key);
  if (member == nullptr || (optional && member->is_null())) return std::optional<T>();
  RecordResult<T> converted = convert(*member);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return std::optional<T>(std::move(*converted));
}

template <class T, class Convert>
RecordResult<T> required(const boost::json::object& object, std::string_view key, Convert convert) {
  auto read = read_member<T>(object, key, false, convert);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!read->has_value()) return std::unexpected(missing_field(key));
  return std::move(**read);
}

RecordResult<std::string> to_string_value(const boost::json::value& value) {
  if (const boost::json::string* text = value.if_string()) return std::string(text->data(), text->size());
  return std::unexpected(invalid_type(value, kExpectString));
}

RecordResult<bool> to_bool(const boost::json::value& value) {
  if (const bool* b = value.if_bool()) return *b;
  return std::unexpected(invalid_type(value, kExpectBool));
}

RecordResult<std::uint64_t> to_u64(const boost::json::value& value) {
  if (const std::int64_t* i = value.if_int64()) {
    if (*i < 0) return std::unexpected(invalid_value(value, kExpectU64));
    return static_cast<std::uint64_t>(*i);
  }
  if (const std::uint64_t* u = value.if_uint64()) return *u;
  return std::unexpected(invalid_type(value, kExpectU64));
}

RecordResult<std::int64_t> to_i64(const boost::json::value& value) {
  if (const std::int64_t* i = value.if_int64()) return *i;
  if (const std::uint64_t* u = value.if_uint64()) {
    if (*u > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(invalid_value(value, kExpectI64));
    return static_cast<std::int64_t>(*u);
  }
  return std::unexpected(invalid_type(value, kExpectI64));
}

RecordResult<double> to_f64(const boost::json::value& value) {
  if (const double* d = value.if_double()) return *d;
  if (const std::int64_t* i = value.if_int64()) return static_cast<double>(*i);
  if (const std::uint64_t* u = value.if_uint64()) return static_cast<double>(*u);
  return std::unexpected(invalid_type(value, kExpectF64));
}

}  // namespace

RecordError missing_field(std::string_view name) {
  return RecordError{quoted_field("missing field ", name)};
}

RecordError duplicate_field(std::string_view name) {
  return RecordError{quoted_field("duplicate field ", name)};
}

RecordError invalid_type(const boost::json::value& value, std::string_view expected) {
  return described("invalid type: ", value, expected);
}

RecordError invalid_value(const boost::json::value& value, std::string_view expected) {
  return described("invalid value: ", value, expected);
}

std::string describe_unexpected(const boost::json::value& value) {
  std::string text;
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64:
      return quoted_field("integer ", std::to_string(value.get_int64()));
    case boost::json::kind::uint64:
      return quoted_field("integer ", std::to_string(value.get_uint64()));
    case boost::json::kind::double_:
      write_double(text, value.get_double());
      return quoted_field("floating point ", text);
    case boost::json::kind::string:
      text = "string ";
      write_string(text, value.get_string());
      return text;
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return text;
}

RecordResult<std::string> required_string(const boost::json::object& object, std::string_view key) {
  return required<std::string>(object, key, to_string_value);
}

RecordResult<std::optional<std::string>> optional_string(const boost::json::object& object,
                                                         std::string_view key) {
  return read_member<std::string>(object, key, true, to_string_value);
}

RecordResult<bool> required_bool(const boost::json::object& object, std::string_view key) {
  return required<bool>(object, key, to_bool);
}

RecordResult<std::optional<bool>> optional_bool(const boost::json::object& object,
                                                std::string_view key) {
  return read_member<bool>(object, key, true, to_bool);
}

RecordResult<std::uint64_t> required_u64(const boost::json::object& object, std::string_view key) {
  return required<std::uint64_t>(object, key, to_u64);
}

RecordResult<std::optional<std::uint64_t>> optional_u64(const boost::json::object& object,
                                                        std::string_view key) {
  return read_member<std::uint64_t>(object, key, true, to_u64);
}

RecordResult<std::int64_t> required_i64(const boost::json::object& object, std::string_view key) {
  return required<std::int64_t>(object, key, to_i64);
}

RecordResult<std::optional<std::int64_t>> optional_i64(const boost::json::object& object,
                                                       std::string_view key) {
  return read_member<std::int64_t>(object, key, true, to_i64);
}

RecordResult<double> required_f64(const boost::json::object& object, std::string_view key) {
  return required<double>(object, key, to_f64);
}

RecordResult<std::optional<double>> optional_f64(const boost::json::object& object,
                                                 std::string_view key) {
  return read_member<double>(object, key, true, to_f64);
}

RecordResult<const boost::json::object*> as_record(const boost::json::value& value,
                                                   std::string_view expected) {
  if (const boost::json::object* object = value.if_object()) return object;
  return std::unexpected(invalid_type(value, expected));
}

boost::json::object extra_members(const boost::json::object& object,
                                  std::initializer_list<std::string_view> known) {
  boost::json::object extra;
  for (const boost::json::key_value_pair& member : object) {
    const std::string_view key(member.key().data(), member.key().size());
    if (std::find(known.begin(), known.end(), key) == known.end()) extra.emplace(key, member.value());
  }
  return extra;
}

}  // namespace brackmoor::common::json
