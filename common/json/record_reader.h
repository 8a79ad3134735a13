// Helpers for reading typed records out of JSON objects with the system's
// error texts: "missing field `{}`", "duplicate field `{}`",
// "invalid type: {}, expected {}".
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::common::json {

/// A record reader's failure: its message is the whole user-visible text.
struct RecordError {
  std::string message;
  friend bool operator==(const RecordError&, const RecordError&) = default;
};

template <class T>
using RecordResult = std::expected<T, RecordError>;

RecordError missing_field(std::string_view name);
RecordError duplicate_field(std::string_view name);
/// "invalid type: {found}, expected {expected}" where found describes `value`:
/// `null`, `boolean `true``, `integer `5``, `floating point `1.5``,
/// `string "text"`, `sequence`, `map`.
RecordError invalid_type(const boost::json::value& value, std::string_view expected);
/// "invalid value: {found}, expected {expected}": the right kind but out of
/// range, such as a negative integer where u64 is expected.
RecordError invalid_value(const boost::json::value& value, std::string_view expected);
/// The description of a found value used inside invalid_type and invalid_value.
std::string describe_unexpected(const boost::json::value& value);

/// Typed member readers. A missing member gives missing_field (for required
/// readers) or nothing (for optional readers); a wrong kind gives invalid_type.
/// Optional readers treat JSON null like a missing member.
RecordResult<std::string> required_string(const boost::json::object& object, std::string_view key);
RecordResult<std::optional<std::string>> optional_string(const boost::json::object& object,
                                                         std::string_view key);
RecordResult<bool> required_bool(const boost::json::object& object, std::string_view key);
RecordResult<std::optional<bool>> optional_bool(const boost::json::object& object,
                                                std::string_view key);
RecordResult<std::uint64_t> required_u64(const boost::json::object& object, std::string_view key);
RecordResult<std::optional<std::uint64_t>> optional_u64(const boost::json::object& object,
                                                        std::string_view key);
RecordResult<std::int64_t> required_i64(const boost::json::object& object, std::string_view key);
RecordResult<std::optional<std::int64_t>> optional_i64(const boost::json::object& object,
                                                       std::string_view key);
RecordResult<double> required_f64(const boost::json::object& object, std::string_view key);
RecordResult<std::optional<double>> optional_f64(const boost::json::object& object,
                                                 std::string_view key);
/// The value itself as an object, or invalid_type with `expected` (e.g. "struct Chat").
RecordResult<const boost::json::object*> as_record(const boost::json::value& value,
                                                   std::string_view expected);

/// The members of `object` whose keys are not in `known`, in their order:
/// a record's extra members, written back after its own fields.
boost::json::object extra_members(const boost::json::object& object,
                                  std::initializer_list<std::string_view> known);

}  // namespace brackmoor::common::json
