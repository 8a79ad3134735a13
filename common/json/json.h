// JSON in and out: one strict parser and one writer that produces the
// system's written form. Values are Boost.JSON values (objects keep insertion
// order; erase moves the last member into the gap).
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brackmoor::common::json {

namespace bj = boost::json;

/// What to do when one object names a key twice.
enum class DuplicateKeys {
  KeepLast,  ///< the later value replaces the earlier one, in the earlier one's place
  Reject,    ///< the parse fails with "duplicate field `{key}`"
  /// As KeepLast, and every repeated occurrence is listed in
  /// ParseOptions::found_duplicates, so that record readers can refuse
  /// repeats of their own keys after the values were merged.
  Report,
};

/// One repeated key found by a DuplicateKeys::Report parse.
struct DuplicateKey {
  /// The JSON Pointer (RFC 6901) of the object that names the key twice;
  /// empty for the outermost value.
  std::string pointer;
  std::string key;  ///< the repeated key, unescaped
  friend bool operator==(const DuplicateKey&, const DuplicateKey&) = default;
};

struct ParseOptions {
  /// Deepest nesting accepted; the outermost array or object is level 1.
  std::size_t max_depth = 128;
  DuplicateKeys duplicates = DuplicateKeys::KeepLast;
  /// With DuplicateKeys::Report, each repeated occurrence is appended here in
  /// text order (a key named three times gives two entries). Without a list
  /// Report behaves as KeepLast.
  std::vector<DuplicateKey>* found_duplicates = nullptr;
  /// Where the parsed value's memory comes from; the default resource when
  /// empty.
  bj::storage_ptr storage = {};
};

/// Where and why a text is not exactly one JSON value.
struct ParseError {
  std::string message;   ///< the reader's description of the fault
  std::size_t line = 0;  ///< 1-based line of the fault; 0 when none was reached
  std::size_t column = 0;  ///< 1-based byte column of the fault within its line
  /// The description followed by " at line {line} column {column}" when a line is known.
  std::string display() const;
};

/// Parses a text that must hold exactly one JSON value, with only JSON
/// whitespace around it. Refuses invalid UTF-8, comments, trailing commas,
/// NaN/Infinity and nesting past the limit. An unpaired surrogate escape
/// ("\ud800" without its pair) is read as U+FFFD, as the web platform
/// encodes such a string, since pages and browsers write them.
std::expected<bj::value, ParseError> parse(std::string_view text, const ParseOptions& options = {});

/// parse() of one text after another, for a stream of short texts (the
/// lines a program writes): the parser's working room is kept from one
/// text to the next instead of being set up for each. Every text is read as
/// parse() with the options given here reads it, with the same faults; a
/// failed text leaves nothing behind for the next.
class LineParser {
 public:
  /// `options.storage` is not used: each text names its own.
  explicit LineParser(const ParseOptions& options = {});
  ~LineParser();
  LineParser(const LineParser&) = delete;
  LineParser& operator=(const LineParser&) = delete;

  /// The value of `text`, in `storage` (the default resource when empty).
  std::expected<bj::value, ParseError> parse(std::string_view text, const bj::storage_ptr& storage = {});

 private:
  struct Run;
  std::unique_ptr<Run> run_;
};

/// parse() of a text that arrives in pieces, for texts too large to hold
/// whole: the joined pieces give the same value, and what parse() refuses is
/// refused. A fault is placed as parse() places it, except inside a string
/// (bad UTF-8, a bad escape), where Boost's resumable reader may name and
/// place it otherwise. A piece need not outlive its write.
class PieceParser {
 public:
  explicit PieceParser(const ParseOptions& options = {});
  ~PieceParser();
  PieceParser(const PieceParser&) = delete;
  PieceParser& operator=(const PieceParser&) = delete;

  /// Reads the next piece; after a fault the rest is ignored.
  void write(std::string_view piece);
  /// The value, once the last piece was written.
  std::expected<bj::value, ParseError> finish();

 private:
  struct Run;
  std::unique_ptr<Run> run_;
};

/// Appends the compact written form of `value` to `out`.
void write(std::string& out, const bj::value& value);
/// The compact written form of `value`.
std::string to_string(const bj::value& value);
/// Appends the compact written form with every object's members in
/// ascending byte order of their names (the desktop shell's form).
void write_sorted(std::string& out, const bj::value& value);
/// The compact written form with sorted members, as write_sorted.
std::string to_sorted_string(const bj::value& value);
/// The written form laid out for reading: each member and element on its
/// own line, indented by two spaces per level, ": " after keys; empty
/// objects and arrays stay "{}" and "[]".
std::string to_pretty_string(const bj::value& value);
/// write, stopping as soon as the text would pass `limit` bytes: false then,
/// with `out` as it was.
bool write_limited(std::string& out, const bj::value& value, std::size_t limit);
/// Appends one double in the written form (shortest round trip; decimal
/// notation for decimal exponents in [-5, 16) with ".0" on whole numbers;
/// otherwise `<digits>e<exp>`; non-finite values as null).
void write_double(std::string& out, double value);
/// Appends a JSON string literal (quotes included) in the written form.
void write_string(std::string& out, std::string_view text);
/// Appends `text` escaped as write_string escapes it, without the quotes:
/// a long text written in pieces between its own quotes is the same
/// literal, wherever the pieces are cut (escapes are of single bytes).
void write_string_part(std::string& out, std::string_view text);
/// Whether `text` goes into a string literal as it stands: no byte below
/// 0x20, no quote and no backslash.
bool is_clean_text(std::string_view text) noexcept;

/// Appends to a string through a raw cursor: the string is grown ahead in
/// large steps and trimmed to the written length when the sink ends, so
/// each token costs a bounds check and a copy, not a reallocation check per
/// append. Text written through one sink for a whole document is cheaper
/// than the same text through separate `write` calls.
/// Thrown by a TextSink made with a limit once its text passes the limit:
/// ends the walk at once.
struct TextLimitReached {};

class TextSink {
 public:
  explicit TextSink(std::string& out, std::size_t limit = std::string::npos)
      : out_(out), length_(out.size()), limit_(limit) {}
  /// Takes the text written so far; called with a piece of the text.
  using Drain = void (*)(void* context, std::string_view piece);
  /// A sink that hands its text on in pieces: each time about `piece_bytes`
  /// are written, they go to `drain` and `buffer` is reused, so a large
  /// document is never held whole. `drain` may throw to end the walk;
  /// `drain_rest` hands on what is left at the end.
  TextSink(std::string& buffer, std::size_t piece_bytes, Drain drain, void* context);
  ~TextSink() { out_.resize(length_); }
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;

  /// A cursor with room for at least `n` bytes; commit what was written.
  char* room(std::size_t n) {
    if (out_.size() - length_ < n) grow(n);
    return out_.data() + length_;
  }
  void commit(char* end) { length_ = static_cast<std::size_t>(end - out_.data()); }

  void put(char c) {
    *room(1) = c;
    ++length_;
  }
  void put(const char* text, std::size_t n) {
    if (n == 0) return;  // an empty view may have no data at all
    std::memcpy(room(n), text, n);
    length_ += n;
  }
  void put(std::string_view text) { put(text.data(), text.size()); }
  /// With a drain: hands on the text not handed on yet.
  void drain_rest();
  /// A string literal in the written form.
  void put_string(std::string_view text);
  /// A value in the written form.
  void put_value(const bj::value& value);
  void put_value(const bj::array& array);
  void put_value(const bj::object& object);

 private:
  void grow(std::size_t n);

  static constexpr std::size_t kFirstRoom = 1024;

  std::string& out_;
  std::size_t length_;
  std::size_t limit_;
  Drain drain_ = nullptr;
  void* drain_context_ = nullptr;
};

/// JSON text already in the written form, placed into a larger message as
/// it stands: large read-only views are written straight from their records
/// instead of through a tree. The written form is `text`, then the text
/// `shared` holds (a view several answers carry at once), then `tail`: an
/// envelope around a shared text is added to `text` and `tail`, and the
/// shared text itself is never copied on its way out.
struct WrittenJson {
  std::string text;
  std::shared_ptr<const std::string> shared = nullptr;
  std::string tail = {};

  /// The bytes of the written form.
  std::size_t size() const { return text.size() + (shared ? shared->size() : 0) + tail.size(); }
};
/// A result on its way out: a tree, or text already written.
using OutgoingValue = std::variant<bj::value, WrittenJson>;
/// Appends the written form of `value`.
void write_outgoing(std::string& out, const OutgoingValue& value);
/// The tree of `value`; written text is parsed back (a text that does not
/// parse throws: it was written here).
bj::value outgoing_tree(OutgoingValue value);

/// The byte count of the compact written form of `value`, or nothing once it
/// would exceed `limit`. Builds no text.
std::optional<std::size_t> measure(const bj::value& value, std::size_t limit);
/// The same for an object held apart from any value.
std::optional<std::size_t> measure(const bj::object& object, std::size_t limit);

/// The id held by `value` when it is a JSON number holding a non-negative
/// integer that fits in 64 bits unsigned, with no fraction or exponent
/// written; nothing otherwise, and for a null pointer.
std::optional<std::uint64_t> as_u64_id(const bj::value* value);

/// The member `key` of `object` when it is a string.
std::optional<std::string_view> string_member(const bj::object& object, std::string_view key);

// Lenient reads of JSON that other programs and models send: a member that
// is missing or of another kind reads as the empty text, or copies as null.

/// The text `value` holds; empty for no value or a value of another kind.
std::string_view text_or_empty(const bj::value* value);
/// The member `key` of `object` when it is a string, else the empty text.
std::string_view text_member(const bj::object& object, std::string_view key);
/// The same of a value that may not be an object (empty text then).
std::string_view text_member(const bj::value& value, std::string_view key);
/// A copy of the member `key` of `object`, or null when it is missing.
bj::value member_or_null(const bj::object& object, std::string_view key);

}  // namespace brackmoor::common::json
