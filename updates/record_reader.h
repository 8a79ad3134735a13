// A strict pull reader over one JSON text for the update records. It reports
// the line and column of every fault, type faults included, refuses invalid
// UTF-8 and lone surrogate escapes (a stored text must re-encode to the bytes
// that were signed), and limits nesting to 127 levels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brackmoor::updates {

/// Where and why a record text was refused.
struct RecordReadError {
  std::string message;     ///< the reader's description of the fault
  std::size_t line = 0;    ///< 1-based line of the fault
  std::size_t column = 0;  ///< 1-based byte column of the fault
  /// "{message} at line {line} column {column}".
  std::string display() const;
  friend bool operator==(const RecordReadError&, const RecordReadError&) = default;
};

template <class T>
using ReadResult = std::expected<T, RecordReadError>;

/// The JSON type of the next value, told from its first byte.
enum class ValueKind { Null, Bool, Number, String, Array, Object };

/// Reads JSON values one token at a time. Copies are independent readers at
/// the same position, so a caller can look ahead and come back.
class RecordReader {
 public:
  /// Deepest nesting accepted; the outermost array or object is level 1.
  static constexpr std::size_t kMaxDepth = 127;

  /// Reads `text`, which must outlive the reader.
  explicit RecordReader(std::string_view text) : text_(text) {}
  RecordReader(std::string&&) = delete;

  /// Skips whitespace and tells the kind of the next value without consuming it.
  ReadResult<ValueKind> peek_kind();
  /// Consumes "{"; any other value is a type fault against `expected`.
  ReadResult<void> begin_object(std::string_view expected);
  /// Consumes "["; any other value is a type fault against `expected`.
  ReadResult<void> begin_array(std::string_view expected);
  /// The next member name of the open object (its colon consumed), or
  /// nothing once its closing brace is consumed.
  ReadResult<std::optional<std::string>> next_member();
  /// True when another element of the open array follows; false once its
  /// closing bracket is consumed.
  ReadResult<bool> next_element();

  /// A JSON string, decoded.
  ReadResult<std::string> read_string(std::string_view expected = "a string");
  ReadResult<bool> read_bool(std::string_view expected = "a boolean");
  /// A JSON integer literal in 0..2^64-1 (no sign, fraction or exponent).
  ReadResult<std::uint64_t> read_u64();
  /// A JSON integer literal in 0..2^32-1.
  ReadResult<std::uint32_t> read_u32();
  /// Consumes a null when one is next and answers whether it did.
  ReadResult<bool> take_null();
  /// Reads one value of any kind and drops it, within the depth limit.
  ReadResult<void> skip_value();
  /// Requires that only whitespace follows.
  ReadResult<void> finish();

  /// "invalid type: {what was found}, expected {expected}", at the next value.
  /// A syntax fault inside that value is reported instead.
  RecordReadError invalid_type(std::string_view expected);
  /// A fault at byte `offset` of the text.
  RecordReadError error_at(std::size_t offset, std::string message) const;

  /// Byte offset of the next unread byte.
  std::size_t offset() const { return pos_; }
  /// Byte offset of the opening quote of the last member name read.
  std::size_t member_offset() const { return member_offset_; }

 private:
  void skip_whitespace();
  ReadResult<void> expect_literal(std::string_view literal);
  ReadResult<std::string> parse_string();
  /// Consumes a number literal and returns its text; sets `integer` when it
  /// has neither fraction nor exponent.
  ReadResult<std::string_view> parse_number(bool& integer);
  ReadResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view type_name);
  ReadResult<void> open_container(char open, std::string_view expected);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  // No comma is due before the first member or element of a container.
  bool first_in_container_ = false;
  std::size_t member_offset_ = 0;
};

/// One member of a record, in the record's declared order.
struct RecordField {
  std::string_view name;
  bool required = true;
};

/// One variant of a record told apart by its member `kind`.
struct TaggedVariant {
  std::string_view kind;                ///< the text of `kind` that names it
  std::span<const RecordField> fields;  ///< its members besides `kind`, in order
};

/// Reads a field of the variant with index `variant`.
using TaggedFieldReader =
    std::function<ReadResult<void>(std::size_t variant, std::size_t index, RecordReader& reader)>;

/// Reads a tagged record: an object whose `kind` may stand anywhere among
/// the members (the others are read once the variant is known; a member of
/// another variant is unknown), or an array of the kind text followed by
/// the variant's values. Answers the index of the variant read.
ReadResult<std::size_t> read_tagged_record(RecordReader& reader, std::string_view record_name,
                                           std::span<const TaggedVariant> variants,
                                           const TaggedFieldReader& read_field);

/// A map record: an object whose member names are the keys and whose values
/// `read_entry` reads; a repeated key keeps the later entry.
template <class Map, class ReadEntry>
ReadResult<Map> read_record_map(RecordReader& reader, ReadEntry read_entry) {
  if (auto ok = reader.begin_object("a map"); !ok) return std::unexpected(ok.error());
  Map map;
  while (true) {
    auto key = reader.next_member();
    if (!key) return std::unexpected(key.error());
    if (!*key) return map;
    auto entry = read_entry(reader);
    if (!entry) return std::unexpected(entry.error());
    map.insert_or_assign(std::move(**key), std::move(*entry));
  }
}

/// The members of a record made of a digest and a size: `sha256`, `bytes`.
inline constexpr std::array<RecordField, 2> kDigestSizeFields{{
    {"sha256", true},
    {"bytes", true},
}};

/// An unsigned 64-bit integer into `into`.
ReadResult<void> read_u64_into(RecordReader& reader, std::uint64_t& into);
/// A text into `into`.
ReadResult<void> read_text(RecordReader& reader, std::string& into);
/// A text or null (none) into `into`.
ReadResult<void> read_optional_text(RecordReader& reader, std::optional<std::string>& into);

/// "unknown field `{name}`, expected …" naming the fields a record has.
std::string unknown_field_message(std::string_view name, std::span<const RecordField> fields);

/// Reads the value of the field with index `index` into the record being built.
using FieldReader = std::function<ReadResult<void>(std::size_t index, RecordReader& reader)>;

/// Reads one record given as an object (members in any order; an undeclared,
/// repeated or missing required member is refused) or as an array of its
/// values in declared order (optional values may be left off only at the
/// end; missing and surplus values are refused). Optional members left out
/// keep whatever default the caller gave them.
ReadResult<void> read_record(RecordReader& reader, std::string_view record_name,
                             std::span<const RecordField> fields, const FieldReader& read_field);

}  // namespace brackmoor::updates
