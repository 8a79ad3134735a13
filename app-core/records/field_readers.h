// The pieces every workspace record reader and writer is made of: one
// setter per field type with the records' error texts, nested-record and
// list readers that carry the record path, and the writers' value builders.
// Readers are templates over the source: a parsed value the reader owns
// (`bj::value`, whose members are moved out) or one it only sees
// (`const bj::value`, whose members are copied).
#pragma once

#include "app-core/records/heap_optional.h"
#include "common/json/record_reader.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace brackmoor::core::detail {

namespace bj = boost::json;
namespace cj = common::json;

/// The outcome of reading one field.
using Status = cj::RecordResult<void>;

inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectMap = "a map";
inline constexpr std::string_view kExpectI64 = "i64";
inline constexpr std::string_view kExpectF64 = "f64";
inline constexpr std::string_view kExpectU32 = "u32";
inline constexpr std::string_view kExpectU64 = "u64";

/// The position of `key` in a record's key table; keys.size() when absent.
template <std::size_t N>
constexpr std::size_t key_index(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (keys[i] == key) return i;
  return N;
}

inline std::string_view key_of(const bj::key_value_pair& member) {
  return std::string_view(member.key().data(), member.key().size());
}

/// `value` moved out when the reader owns it, copied otherwise.
template <class V>
bj::value take(V& value) {
  if constexpr (std::is_const_v<V>) {
    return bj::value(value);
  } else {
    return std::move(value);
  }
}

/// `value` passed on to a nested reader: as an rvalue when the reader owns it.
template <class V>
decltype(auto) pass(V& value) {
  if constexpr (std::is_const_v<V>) {
    return static_cast<const bj::value&>(value);
  } else {
    return static_cast<bj::value&&>(value);
  }
}

template <class V>
using ObjectOf = std::conditional_t<std::is_const_v<V>, const bj::object, bj::object>;

/// The record's object, or the invalid-type error expecting `expected`
/// (such as "struct Chat").
template <class V>
cj::RecordResult<ObjectOf<V>*> record_object(V& value, std::string_view expected) {
  if (ObjectOf<V>* object = value.if_object()) return object;
  return std::unexpected(cj::invalid_type(value, expected));
}

/// The duplicate-field error for the first of `keys` that the object at
/// `path` names twice.
template <std::size_t N>
Status check_duplicates(const cj::RecordPath& path, const std::array<std::string_view, N>& keys) {
  if (const auto repeated = path.first_duplicate(keys)) return std::unexpected(cj::duplicate_field(*repeated));
  return {};
}

Status set_text(std::string& out, const bj::value& value);
/// Null reads as absent.
Status set_optional_text(std::optional<std::string>& out, const bj::value& value);
Status set_optional_text(HeapOptional<std::string>& out, const bj::value& value);
Status set_flag(bool& out, const bj::value& value);
/// An array of strings.
Status set_text_list(std::vector<std::string>& out, const bj::value& value);
/// Any number, as a double; null reads as absent.
Status set_optional_f64(std::optional<double>& out, const bj::value& value);
/// A whole number written without fraction or exponent, in the signed range.
Status set_i64(std::int64_t& out, const bj::value& value);
/// Any whole number in range, also one written as a double such as 30.0.
Status set_u32(std::uint32_t& out, const bj::value& value);
Status set_u64(std::uint64_t& out, const bj::value& value);

/// An array with its elements unchanged.
template <class V>
Status set_array(bj::array& out, V& value) {
  if (!value.is_array()) return std::unexpected(cj::invalid_type(value, kExpectSequence));
  if constexpr (std::is_const_v<V>) {
    out = value.get_array();
  } else {
    out = std::move(value.get_array());
  }
  return {};
}

/// Into a std::optional or a HeapOptional.
template <class Optional, class V>
Status set_optional_array(Optional& out, V& value) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!value.is_array()) return std::unexpected(cj::invalid_type(value, kExpectSequence));
  if constexpr (std::is_const_v<V>) {
    out.emplace(value.get_array());
  } else {
    out.emplace(std::move(value.get_array()));
  }
  return {};
}

/// An object with its members unchanged.
template <class V>
Status set_object(bj::object& out, V& value) {
  if (!value.is_object()) return std::unexpected(cj::invalid_type(value, kExpectMap));
  if constexpr (std::is_const_v<V>) {
    out = value.get_object();
  } else {
    out = std::move(value.get_object());
  }
  return {};
}

/// Any value; null reads as absent.
template <class Optional, class V>
void set_optional_value(Optional& out, V& value) {
  if (value.is_null()) {
    out.reset();
  } else {
    out.emplace(take(value));
  }
}

/// A nested record read by `read(pass(value), path)`.
template <class T, class V, class Read>
Status set_record(T& out, V& value, const cj::RecordPath& path, Read read) {
  auto record = read(pass(value), path);
  if (!record) return std::unexpected(std::move(record.error()));
  out = std::move(*record);
  return {};
}

/// A nested record; null reads as absent.
template <class T, class V, class Read>
Status set_optional_record(std::optional<T>& out, V& value, const cj::RecordPath& path, Read read) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  auto record = read(pass(value), path);
  if (!record) return std::unexpected(std::move(record.error()));
  out.emplace(std::move(*record));
  return {};
}

/// An array of nested records, each read at its element path; the first
/// failing element ends the read.
template <class T, class V, class Read>
Status set_record_list(std::vector<T>& out, V& value, const cj::RecordPath& path, Read read) {
  auto* array = value.if_array();
  if (array == nullptr) return std::unexpected(cj::invalid_type(value, kExpectSequence));
  std::vector<T> records;
  records.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    auto record = read(pass((*array)[i]), path.element(i));
    if (!record) return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  out = std::move(records);
  return {};
}

/// An array of nested records; null reads as absent.
template <class T, class V, class Read>
Status set_optional_record_list(std::optional<std::vector<T>>& out, V& value, const cj::RecordPath& path, Read read) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  std::vector<T> records;
  Status status = set_record_list(records, value, path, read);
  if (status) out.emplace(std::move(records));
  return status;
}

/// Keeps a member the record does not name among its extra members; a
/// parsed object holds each key once, so this appends.
template <class V>
void keep_extra(bj::object& extra, std::string_view key, V& value) {
  extra.emplace(key, take(value));
}

/// Writers' value builders.
/// The number in floating-point form, or null when absent or not finite.
bj::value f64_value(const std::optional<double>& value);
/// An unsigned number in integer form.
bj::value unsigned_value(std::uint64_t value);

}  // namespace brackmoor::core::detail
