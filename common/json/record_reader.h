// Helpers for reading typed records out of JSON objects with the system's
// error texts: "missing field `{}`", "duplicate field `{}`",
// "invalid type: {}, expected {}".
#pragma once

#include "common/json/json.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
/// invalid_type for a value a reader has described itself, in the words of
/// describe_unexpected, without a parsed value in hand.
RecordError invalid_type_found(std::string_view found, std::string_view expected);
/// invalid_value for a value a reader has described itself.
RecordError invalid_value_found(std::string_view found, std::string_view expected);

/// Where a record sits in its parsed document, with the repeated keys that a
/// DuplicateKeys::Report parse found there. The parsed value has already
/// merged each repeat, so a record reader asks its path whether one of its
/// own keys was named twice. A default path knows of no repeats: it stands
/// for values that did not come from such a parse. Paths of parts that hold
/// no repeat are empty and cost nothing to take.
class RecordPath {
 public:
  RecordPath() = default;
  /// The outermost value of a document whose repeats are `found`.
  explicit RecordPath(const std::vector<DuplicateKey>& found);

  /// The path of member `key` of the object at this path.
  RecordPath member(std::string_view key) const;
  /// The path of element `index` of the array at this path.
  RecordPath element(std::size_t index) const;

  /// The key among `known` that the object at this path repeats first in
  /// the text, as a reader walking the members in order would meet it.
  std::optional<std::string_view> first_duplicate(std::span<const std::string_view> known) const;
  std::optional<std::string_view> first_duplicate(std::initializer_list<std::string_view> known) const;

  /// False when no repeat lies at or below this path.
  bool has_duplicates() const { return node_ != nullptr; }

 private:
  // The repeats as a tree of pointer segments, so that each step down is
  // one look-up however many repeats the document holds.
  struct Node;
  RecordPath child(std::string_view segment) const;

  std::shared_ptr<const Node> tree_;  // keeps the tree alive for every path taken from it
  const Node* node_ = nullptr;        // the part at this path; null when it holds no repeat
};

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
