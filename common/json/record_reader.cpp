// Typed member readers with the system's record error texts.
#include "common/json/record_reader.h"

#include "common/json/json.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <charconv>
#include <map>

namespace brackmoor::common::json {
namespace {

// These words land after ", expected " in messages that users read, so a change here changes the
// error text itself.
constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectBool = "a boolean";
constexpr std::string_view kExpectU64 = "u64";
constexpr std::string_view kExpectI64 = "i64";
constexpr std::string_view kExpectF64 = "f64";

// Adds no space of its own: the prefix has to end in one, as "missing field " does, so that "id"
// gives "missing field `id`". The name goes in unescaped.
std::string quoted_field(std::string_view prefix, std::string_view name) {
  std::string text(prefix);
  text += '`';
  text += name;
  text += '`';
  return text;
}

// Joins three ready texts: "invalid type: ", "null" and "u64" give "invalid type: null, expected
// u64".
RecordError described(std::string_view prefix, std::string_view found, std::string_view expected) {
  std::string text(prefix);
  text += found;
  text += ", expected ";
  text += expected;
  return RecordError{std::move(text)};
}

// Reads member `key` with `convert`; a missing member (or, when `optional`,
// a null one) gives nothing.
template <class T, class Convert>
RecordResult<std::optional<T>> read_member(const boost::json::object& object, std::string_view key,
                                           bool optional, Convert convert) {
  // When `optional` is false a null member still goes to `convert`, which refuses it by kind. So
  // `{"n":null}` read as a required u64 says "invalid type: null, expected u64", while `{}` ends
  // up as a missing field.
  const boost::json::value* member = object.if_contains(key);
  if (member == nullptr || (optional && member->is_null())) return std::optional<T>();
  RecordResult<T> converted = convert(*member);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return std::optional<T>(std::move(*converted));
}

// Asks read_member with `optional` false, so an empty result can only mean that the key is absent;
// that is what lets it be reported as missing_field without a second look-up.
template <class T, class Convert>
RecordResult<T> required(const boost::json::object& object, std::string_view key, Convert convert) {
  auto read = read_member<T>(object, key, false, convert);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!read->has_value()) return std::unexpected(missing_field(key));
  // The first star opens the expected, the second the optional. Both were checked above, and
  // `read` is local, so its value can be moved out.
  return std::move(**read);
}

RecordResult<std::string> to_string_value(const boost::json::value& value) {
  // Built from pointer and length, so a string holding a zero byte keeps its full length, and the
  // copy no longer depends on the parsed document.
  if (const boost::json::string* text = value.if_string()) return std::string(text->data(), text->size());
  return std::unexpected(invalid_type(value, kExpectString));
}

RecordResult<bool> to_bool(const boost::json::value& value) {
  if (const bool* b = value.if_bool()) return *b;
  return std::unexpected(invalid_type(value, kExpectBool));
}

// The same number may be held as int64 or uint64, so both kinds are tried: a parsed 5 is int64,
// while 9223372036854775808 is uint64. A negative integer is an invalid value, since its kind is
// right and its range is not; 1.0 is a double and therefore an invalid type.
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
    // Checked before the cast, which would turn 9223372036854775808 into a negative number. The
    // signed maximum itself, 9223372036854775807, still passes.
    if (*u > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(invalid_value(value, kExpectI64));
    return static_cast<std::int64_t>(*u);
  }
  return std::unexpected(invalid_type(value, kExpectI64));
}

// Integers are welcome here, so a whole number written without a fraction reads as well. Beyond
// 2^53 the cast rounds to a neighbouring double: 9007199254740993 becomes 9007199254740992.
RecordResult<double> to_f64(const boost::json::value& value) {
  if (const double* d = value.if_double()) return *d;
  if (const std::int64_t* i = value.if_int64()) return static_cast<double>(*i);
  if (const std::uint64_t* u = value.if_uint64()) return static_cast<double>(*u);
  return std::unexpected(invalid_type(value, kExpectF64));
}

}  // namespace

// A node is created only on the way to a reported repeat, so each node has a repeat in it or below
// it. has_duplicates depends on this when it tests nothing but the pointer.
struct RecordPath::Node {
  std::vector<std::string> repeated;  // keys this object names twice, in text order
  // std::less<> lets child() look up a string_view without building a std::string first.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;  // by unescaped segment
};

// Files each repeat under the object that holds it. A pointer "/c/1" with key "k" walks from the
// root to "c", then "1", and adds "k" there; an empty pointer adds its key at the root. With no
// repeats at all, no tree is built and the path equals a default one.
RecordPath::RecordPath(const std::vector<DuplicateKey>& found) {
  if (found.empty()) return;
  auto tree = std::make_shared<Node>();
  for (const DuplicateKey& duplicate : found) {
    Node* node = tree.get();
    // Each "/"-led segment of the pointer, with "~1" and "~0" undone.
    std::string_view rest = duplicate.pointer;
    // `rest` is either empty or starts with "/" at each pass. "/c/1" gives "c" and leaves "/1",
    // then gives "1" and leaves nothing. For the last segment find returns npos, which min cuts
    // down to the length.
    while (!rest.empty()) {
      rest.remove_prefix(1);
      const std::size_t end = std::min(rest.find('/'), rest.size());
      std::string segment;
      for (std::size_t i = 0; i < end; ++i) {
        // Decoding in one pass matters: "~01" becomes "~1" and stops there, where replacing "~0"
        // first and "~1" afterwards would turn it into "/". A "~" before anything else is kept as
        // it is.
        if (rest[i] == '~' && i + 1 < end && (rest[i + 1] == '0' || rest[i + 1] == '1')) {
          segment += rest[i + 1] == '0' ? '~' : '/';
          ++i;
        } else {
          segment += rest[i];
        }
      }
      rest.remove_prefix(end);
      // Repeats under a common prefix share its nodes, so a node already made is walked into, not
      // replaced.
      std::unique_ptr<Node>& next = node->children[std::move(segment)];
      if (!next) next = std::make_unique<Node>();
      node = next.get();
    }
    // Appending keeps the order of `found`, on which first_duplicate relies. A key named three
    // times is listed twice.
    node->repeated.push_back(duplicate.key);
  }
  // Taken before the move, which leaves `tree` empty.
  node_ = tree.get();
  tree_ = std::move(tree);
}

// child() dereferences node_, so the empty path has to be answered first. An empty path leads only
// to further empty paths.
RecordPath RecordPath::member(std::string_view key) const {
  if (node_ == nullptr) return {};
  return child(key);
}

// The index becomes its decimal text because the tree knows array elements by pointer segment:
// element 1 is looked up as "1". A 64-bit index needs at most 20 digits, so the buffer is large
// enough and the error code of to_chars is not consulted.
RecordPath RecordPath::element(std::size_t index) const {
  if (node_ == nullptr) return {};
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, index).ptr;
  return child(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// Requires a non-null node_. The new path takes a share in the tree, so it stays usable after the
// path it came from is gone. `segment` is compared in unescaped form.
RecordPath RecordPath::child(std::string_view segment) const {
  const auto found = node_->children.find(segment);
  if (found == node_->children.end()) return {};
  RecordPath path;
  path.tree_ = tree_;
  path.node_ = found->second.get();
  return path;
}

// The order of the text decides, not the order of `known`: with repeats b, a and known keys a, b
// the answer is b. The view returned is the caller's own entry from `known`, so it lives as long
// as the characters of that key, independently of this path.
std::optional<std::string_view> RecordPath::first_duplicate(std::span<const std::string_view> known) const {
  if (node_ == nullptr) return std::nullopt;
  // Repeats are listed in text order: the first one found here is the one a
  // reader walking the members would have met first.
  for (const std::string& key : node_->repeated) {
    const auto match = std::find(known.begin(), known.end(), key);
    if (match != known.end()) return *match;
  }
  return std::nullopt;
}

std::optional<std::string_view> RecordPath::first_duplicate(
    std::initializer_list<std::string_view> known) const {
  // The span covers the list's array only during this call; the result refers to the characters of
  // a key, not to that array.
  return first_duplicate(std::span<const std::string_view>(known.begin(), known.size()));
}

RecordError missing_field(std::string_view name) {
  return RecordError{quoted_field("missing field ", name)};
}

RecordError duplicate_field(std::string_view name) {
  return RecordError{quoted_field("duplicate field ", name)};
}

RecordError invalid_type(const boost::json::value& value, std::string_view expected) {
  return invalid_type_found(describe_unexpected(value), expected);
}

RecordError invalid_value(const boost::json::value& value, std::string_view expected) {
  return invalid_value_found(describe_unexpected(value), expected);
}

RecordError invalid_type_found(std::string_view found, std::string_view expected) {
  return described("invalid type: ", found, expected);
}

RecordError invalid_value_found(std::string_view found, std::string_view expected) {
  return described("invalid value: ", found, expected);
}

// Scalars show their value, while arrays and objects are named by kind alone. Both integer kinds
// read alike, so the text does not reveal how a number was stored.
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
  // Each case above returns, so this is reached only by a kind outside the enumerators, with
  // `text` still empty.
  return text;
}

RecordResult<std::string> required_string(const boost::json::object& object, std::string_view key) {
  return required<std::string>(object, key, to_string_value);
}

// Callers have two layers to check: an error means a member of the wrong kind, and a success may
// still hold an empty optional, for a key that is absent or null.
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

// The pointer refers into `value`, so it must not be used once that value is destroyed or changed.
RecordResult<const boost::json::object*> as_record(const boost::json::value& value,
                                                   std::string_view expected) {
  if (const boost::json::object* object = value.if_object()) return object;
  return std::unexpected(invalid_type(value, expected));
}

// Copies the unknown members and leaves `object` as it was: `{"id":1,"x":2,"y":3}` with "id" known
// gives `{"x":2,"y":3}`. Each key is compared with `known` one by one, which suits short lists.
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
