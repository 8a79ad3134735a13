// How the cloud records read their members, written once for all of them:
// each record lists its members as rows (name, whether it is required, how
// the value goes into the record), and one walk reads an object, or an
// array of the values in row order, by those rows. Types are exact: a text
// is a JSON string, a number a JSON integer without fraction or exponent,
// and null is a value of its own that only the rows that allow it take.
#pragma once

#include "common/json/record_reader.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::cloud::record_members {

namespace bj = boost::json;
using common::json::RecordError;
template <class T>
using Read = common::json::RecordResult<T>;
/// One member read into its record, or why it could not be.
using Step = Read<void>;

/// The text of a JSON string, assigned in place (no copy in between, so a
/// secret has no second home to wipe).
Step assign_text(std::string& out, const bj::value& value);
Step assign_bool(bool& out, const bj::value& value);
/// A JSON integer from 0 to 2^64 - 1.
Step assign_u64(std::uint64_t& out, const bj::value& value);
/// A JSON integer from 0 to 65535.
Step assign_u16(std::uint16_t& out, const bj::value& value);

/// A value read by `assign`, or none for null.
template <class T>
Step assign_nullable(std::optional<T>& out, const bj::value& value, Step (*assign)(T&, const bj::value&)) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  return assign(out.emplace(), value);
}

/// One member of a record.
template <class Record>
struct Member {
  std::string_view name;
  bool required;
  Step (*read)(Record& record, const bj::value& value);
};

/// The most members a record has.
inline constexpr std::size_t kMaxMembers = 32;

/// The first required member that `seen` lacks, in row order, as a refusal.
template <class Record>
Step check_required(std::span<const Member<Record>> members, const std::bitset<kMaxMembers>& seen) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].required && !seen.test(i)) return std::unexpected(common::json::missing_field(members[i].name));
  }
  return {};
}

/// Reads the members of `object` that a row names, in the object's order;
/// each other member is handed to `other(name, value)`.
template <class Record, class Other>
Step read_object(const bj::object& object, std::span<const Member<Record>> members, Record& record, Other&& other) {
  std::bitset<kMaxMembers> seen;
  for (const bj::key_value_pair& member : object) {
    const std::string_view key(member.key().data(), member.key().size());
    std::size_t index = 0;
    while (index < members.size() && members[index].name != key) ++index;
    if (index == members.size()) {
      other(key, member.value());
      continue;
    }
    if (auto read = members[index].read(record, member.value()); !read) return read;
    seen.set(index);
  }
  return check_required(members, seen);
}

/// "invalid length {count}, expected {expected}".
RecordError invalid_length(std::size_t count, std::string_view expected);

/// Reads the array form: the values of the rows in their order, trailing
/// ones left out; more values than rows refuse.
template <class Record>
Step read_array(const bj::array& array, std::span<const Member<Record>> members, Record& record,
                std::string_view expected) {
  if (array.size() > members.size()) return std::unexpected(invalid_length(array.size(), expected));
  std::bitset<kMaxMembers> seen;
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (auto read = members[i].read(record, array[i]); !read) return read;
    seen.set(i);
  }
  return check_required(members, seen);
}

/// A record given as an object (members no row names are ignored) or as
/// the array of its values in the order of `array_members`.
template <class Record>
Read<Record> read_object_or_array(const bj::value& value, std::span<const Member<Record>> object_members,
                                  std::span<const Member<Record>> array_members, std::string_view expected) {
  Record record;
  Step read;
  if (const bj::object* object = value.if_object()) {
    read = read_object<Record>(*object, object_members, record, [](std::string_view, const bj::value&) {});
  } else if (const bj::array* array = value.if_array()) {
    read = read_array<Record>(*array, array_members, record, expected);
  } else {
    return std::unexpected(common::json::invalid_type(value, expected));
  }
  if (!read) return std::unexpected(std::move(read.error()));
  return record;
}

/// The records of a parsed array, each read by `read_one`; none when the
/// value is no array or any element does not read.
template <class Record, class ReadOne>
std::optional<std::vector<Record>> read_each(const bj::value& value, ReadOne read_one) {
  const bj::array* elements = value.if_array();
  if (elements == nullptr) return std::nullopt;
  std::vector<Record> records;
  records.reserve(elements->size());
  for (const bj::value& element : *elements) {
    auto record = read_one(element);
    if (!record) return std::nullopt;
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace brackmoor::cloud::record_members
