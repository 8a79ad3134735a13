// The update records' own reader, beside the strict parser of common/json.
// That parser builds a whole value from Boost.JSON's events, which carry no
// offsets, and readers then check types on the value, where no position is
// left. The update texts name the line and column of every fault, type,
// field and length faults included, in the reader's own words ("EOF while
// parsing a string", "expected ident", "trailing characters"); they quote
// numbers as written ("floating point `1.50`"), nest at most 127 levels, and
// take a record as an array of its values too. So this reader walks the text
// itself; the character rules (UTF-8, hex digits, positions, decimal
// numbers) and the record texts ("missing field", "invalid type: …") are the
// shared ones.
#include "updates/record_reader.h"

#include <vector>

#include "common/json/record_reader.h"
#include "common/text/hex.h"
#include "common/text/position.h"
#include "common/text/text.h"

namespace brackmoor::updates {

namespace {

namespace cj = common::json;

// The text chosen depends on what the reader was doing when the input ran out: `[1` ends inside a
// list, while `{"a":` has its colon consumed already and so ends where a value is due.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";

// These are the four whitespace bytes JSON allows. Comparing them directly keeps the locale out of
// it; std::isspace would also take a vertical tab or a form feed.
bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string backticked(std::string_view name) {
  std::string out = "`";
  out += name;
  out += '`';
  return out;
}

// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
std::string expected_names(std::span<const RecordField> fields) {
  // A record without members still needs a readable ending, since the callers put this text
  // straight after "unknown field `x`, ".
  if (fields.empty()) return "there are no fields";
  if (fields.size() == 1) return "expected " + backticked(fields[0].name);
  if (fields.size() == 2) {
    return "expected " + backticked(fields[0].name) + " or " + backticked(fields[1].name);
  }
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) out += ", ";
    out += backticked(fields[i].name);
  }
  return out;
}

}  // namespace

// The leading words matter beyond this function: unknown_variant builds its own text by cutting
// exactly "unknown field" off the front, so a change to the prefix has to be made in both places.
std::string unknown_field_message(std::string_view name, std::span<const RecordField> fields) {
  return "unknown field " + backticked(name) + ", " + expected_names(fields);
}

// `into` is assigned only after a successful read, so a fault leaves the caller's value as it was.
ReadResult<void> read_u64_into(RecordReader& reader, std::uint64_t& into) {
  auto value = reader.read_u64();
  if (!value) return std::unexpected(value.error());
  into = *value;
  return {};
}

ReadResult<void> read_text(RecordReader& reader, std::string& into) {
  auto text = reader.read_string();
  if (!text) return std::unexpected(text.error());
  into = std::move(*text);
  return {};
}

// Null is tried first because take_null consumes nothing when another kind of value is next, which
// leaves that value for read_string. A null clears an earlier value in `into`, while a fault
// leaves it unchanged.
ReadResult<void> read_optional_text(RecordReader& reader, std::optional<std::string>& into) {
  auto is_null = reader.take_null();
  if (!is_null) return std::unexpected(is_null.error());
  if (*is_null) {
    into.reset();
    return {};
  }
  // The expectation is widened here so that a number, say, is refused with a text that mentions
  // null as a choice too.
  auto text = reader.read_string("a string or null");
  if (!text) return std::unexpected(text.error());
  into = std::move(*text);
  return {};
}

std::string RecordReadError::display() const {
  return common::text::with_position(message, line, column);
}

// Line and column are worked out from the byte offset only when a fault is built, so the reader
// carries just `pos_`. An offset equal to the text's size is a normal argument: the EOF faults use
// it.
RecordReadError RecordReader::error_at(std::size_t offset, std::string message) const {
  const common::text::TextPosition position = common::text::position_at(text_, offset);
  return RecordReadError{std::move(message), position.line, position.column};
}

void RecordReader::skip_whitespace() {
  while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
}

// On success `pos_` stands on the value's first byte, and callers index `text_[pos_]` on the
// strength of that. Only this byte is examined, so `nulx` is told as Null here and refused later
// by expect_literal.
ReadResult<ValueKind> RecordReader::peek_kind() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, std::string(kEofValue)));
  const char c = text_[pos_];
  switch (c) {
    case '{':
      return ValueKind::Object;
    case '[':
      return ValueKind::Array;
    case '"':
      return ValueKind::String;
    case 't':
    case 'f':
      return ValueKind::Bool;
    case 'n':
      return ValueKind::Null;
    default:
      if (c == '-' || is_digit(c)) return ValueKind::Number;
      return std::unexpected(error_at(pos_, "expected value"));
  }
}

// Expects `pos_` on the literal's first byte, as peek_kind leaves it. What follows the literal is
// not looked at: in `nullx` the `x` is left for the next call, such as finish or next_element, to
// refuse.
ReadResult<void> RecordReader::expect_literal(std::string_view literal) {
  if (text_.substr(pos_, literal.size()) != literal) {
    // Point at the first byte that differs.
    std::size_t at = pos_;
    // For `nulx` the scan stops at the `x`, giving "expected ident" there. For a text that ends
    // after `nu` it runs to the end and gives the EOF fault instead.
    while (at < text_.size() && at - pos_ < literal.size() && text_[at] == literal[at - pos_]) {
      ++at;
    }
    if (at >= text_.size()) return std::unexpected(error_at(at, std::string(kEofValue)));
    return std::unexpected(error_at(at, "expected ident"));
  }
  pos_ += literal.size();
  return {};
}

// Decodes one string and leaves `pos_` just past its closing quote. Each pass of the loop handles
// one plain byte, one UTF-8 sequence or one escape; a surrogate pair counts as one escape. After a
// fault `pos_` may be anywhere inside the string, so reading cannot resume from there.
ReadResult<std::string> RecordReader::parse_string() {
  // pos_ is at the opening quote.
  ++pos_;
  std::string out;
  while (true) {
    if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, std::string(kEofString)));
    const char c = text_[pos_];
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"') {
      ++pos_;
      return out;
    }
    // Raw control bytes must be written as escapes. The comparison uses the unsigned byte, because
    // with a signed char the bytes from 0x80 up would be negative and land in this branch.
    if (byte < 0x20) {
      return std::unexpected(
          error_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // The whole sequence is copied at once, so its continuation bytes are not examined again as
    // characters of their own. A length of 0 marks an ill-formed sequence.
    if (byte >= 0x80) {
      const std::size_t length = common::text::utf8_sequence_length(text_.substr(pos_));
      if (length == 0) return std::unexpected(error_at(pos_, "invalid UTF-8 in string"));
      out.append(text_.substr(pos_, length));
      pos_ += length;
      continue;
    }
    if (c != '\\') {
      out += c;
      ++pos_;
      continue;
    }
    // Keeps the place of the backslash, because `pos_` moves on while the escape is read and
    // faults about the escape as a whole should point at its start.
    const std::size_t escape_at = pos_;
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, std::string(kEofString)));
    const char e = text_[pos_++];
    // Each `continue` goes to the enclosing while loop, as a switch has none of its own. Only `u`
    // breaks out of the switch and reaches the hex digits below.
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'u':
        break;
      default:
        return std::unexpected(error_at(escape_at, "invalid escape"));
    }
    auto read_hex4 = [&]() -> ReadResult<char32_t> {
      if (text_.size() - pos_ < 4) {
        return std::unexpected(error_at(text_.size(), std::string(kEofString)));
      }
      char32_t value = 0;
      for (int i = 0; i < 4; ++i) {
        const int digit = common::text::hex_value(text_[pos_ + i]);
        if (digit < 0) return std::unexpected(error_at(pos_ + i, "invalid escape"));
        // Each digit shifts the earlier ones up by four bits: `00e9` goes 0, 0, 0xE, 0xE9.
        value = (value << 4) | static_cast<char32_t>(digit);
      }
      pos_ += 4;
      return value;
    };
    auto unit = read_hex4();
    if (!unit) return std::unexpected(unit.error());
    char32_t code = *unit;
    // A low surrogate is valid only as the second half of a pair, and the code below consumes that
    // half itself, so meeting one here means it has no leading partner.
    if (code >= 0xDC00 && code <= 0xDFFF) {
      return std::unexpected(error_at(escape_at, "lone trailing surrogate in hex escape"));
    }
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") {
        return std::unexpected(error_at(escape_at, "lone leading surrogate in hex escape"));
      }
      pos_ += 2;
      auto low = read_hex4();
      if (!low) return std::unexpected(low.error());
      if (*low < 0xDC00 || *low > 0xDFFF) {
        return std::unexpected(error_at(escape_at, "lone leading surrogate in hex escape"));
      }
      code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
    }
    common::text::append_utf8(out, code);
  }
}

// Walks the JSON number grammar and converts nothing. The result is a view into the reader's text,
// so the digits can be quoted as written. The byte after the number is not checked; in `12x` the
// `x` is left for the next call.
ReadResult<std::string_view> RecordReader::parse_number(bool& integer) {
  const std::size_t start = pos_;
  integer = true;
  auto digit_at = [&](std::size_t i) { return i < text_.size() && is_digit(text_[i]); };
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (!digit_at(pos_)) {
    if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, std::string(kEofValue)));
    return std::unexpected(error_at(pos_, "invalid number"));
  }
  // A leading zero must stand alone: `0`, `-0` and `0.5` pass, while `012` is refused at the `1`.
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit_at(pos_)) return std::unexpected(error_at(pos_, "invalid number"));
  } else {
    while (digit_at(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (!digit_at(pos_)) return std::unexpected(error_at(pos_, "invalid number"));
    while (digit_at(pos_)) ++pos_;
  }
  // An exponent makes the literal a non-integer even when its value is whole, so `1e3` is refused
  // by read_u64 as a floating point.
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit_at(pos_)) return std::unexpected(error_at(pos_, "invalid number"));
    while (digit_at(pos_)) ++pos_;
  }
  return text_.substr(start, pos_ - start);
}

// Describes the next value without consuming it: the literal is read by a copy, and this reader
// moves over whitespace at most. Reading it in full is what lets a broken literal show its syntax
// fault first. Arrays and objects are named by their first byte alone, so a fault inside them does
// not show here.
RecordReadError RecordReader::invalid_type(std::string_view expected) {
  auto kind = peek_kind();
  if (!kind) return kind.error();
  const std::size_t start = pos_;
  RecordReader probe = *this;
  std::string found;
  switch (*kind) {
    case ValueKind::Null:
      if (auto ok = probe.expect_literal("null"); !ok) return ok.error();
      found = "null";
      break;
    case ValueKind::Bool: {
      const bool is_true = text_[start] == 't';
      if (auto ok = probe.expect_literal(is_true ? "true" : "false"); !ok) return ok.error();
      found = is_true ? "boolean `true`" : "boolean `false`";
      break;
    }
    case ValueKind::Number: {
      bool integer = true;
      auto literal = probe.parse_number(integer);
      if (!literal) return literal.error();
      // The literal is quoted from the text rather than converted and printed again, so `1.50`
      // keeps its last zero.
      found = (integer ? "integer `" : "floating point `") + std::string(*literal) + "`";
      break;
    }
    case ValueKind::String: {
      auto text = probe.parse_string();
      if (!text) return text.error();
      found = "string \"" + *text + "\"";
      break;
    }
    case ValueKind::Array:
      found = "sequence";
      break;
    case ValueKind::Object:
      found = "map";
      break;
  }
  // Only the wording is taken from the shared error; the position is this reader's and points at
  // the first byte of the value.
  return error_at(start, cj::invalid_type_found(found, expected).message);
}

// The kind is tested before the depth, so a value of the wrong type is a type fault even at the
// limit. Nothing is consumed until both tests pass.
ReadResult<void> RecordReader::open_container(char open, std::string_view expected) {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (text_[pos_] != open) return std::unexpected(invalid_type(expected));
  // `depth_` counts the containers now open; next_member and next_element lower it when they
  // consume a closer. With 126 open the next one becomes level 127 and is accepted, and with 127
  // open it is refused at its bracket.
  if (depth_ + 1 > kMaxDepth) return std::unexpected(error_at(pos_, "recursion limit exceeded"));
  ++depth_;
  ++pos_;
  first_in_container_ = true;
  return {};
}

ReadResult<void> RecordReader::begin_object(std::string_view expected) {
  return open_container('{', expected);
}

ReadResult<void> RecordReader::begin_array(std::string_view expected) {
  return open_container('[', expected);
}

// Call it in turn with a read of the member's value: it returns with the colon consumed and the
// value unread. Once it has answered nothing, the object is closed and the next call on the reader
// concerns the container around it.
ReadResult<std::optional<std::string>> RecordReader::next_member() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, std::string(kEofObject)));
  const bool first = first_in_container_;
  // Cleared before the test for the closer, so even an empty `{}` leaves the flag false. One flag
  // therefore serves all levels: on return to the outer container, whose first value has by then
  // been read, a comma is due.
  first_in_container_ = false;
  if (text_[pos_] == '}') {
    ++pos_;
    --depth_;
    return std::optional<std::string>{};
  }
  if (!first) {
    if (text_[pos_] != ',') return std::unexpected(error_at(pos_, "expected `,` or `}`"));
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, std::string(kEofObject)));
    // Caught here so that `{"a":1,}` gets its own text. Without this test the brace would fall
    // through to "key must be a string".
    if (text_[pos_] == '}') return std::unexpected(error_at(pos_, "trailing comma"));
  }
  if (text_[pos_] != '"') return std::unexpected(error_at(pos_, "key must be a string"));
  // Must be taken before parse_string moves `pos_`. A nested object overwrites it with its own
  // names, so callers use member_offset() before they read the member's value.
  member_offset_ = pos_;
  auto key = parse_string();
  if (!key) return std::unexpected(key.error());
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, std::string(kEofObject)));
  if (text_[pos_] != ':') return std::unexpected(error_at(pos_, "expected `:`"));
  ++pos_;
  return std::optional<std::string>(std::move(*key));
}

// Answering true consumes no part of the element. The caller must read or skip exactly one value
// before asking again, or the next call will look for a comma where the value still stands.
ReadResult<bool> RecordReader::next_element() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, std::string(kEofList)));
  const bool first = first_in_container_;
  first_in_container_ = false;
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first) {
    if (text_[pos_] != ',') return std::unexpected(error_at(pos_, "expected `,` or `]`"));
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) return std::unexpected(error_at(pos_, std::string(kEofList)));
    if (text_[pos_] == ']') return std::unexpected(error_at(pos_, "trailing comma"));
  }
  return true;
}

// peek_kind has moved over whitespace to the opening quote, which is where parse_string has to
// start.
ReadResult<std::string> RecordReader::read_string(std::string_view expected) {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::String) return std::unexpected(invalid_type(expected));
  return parse_string();
}

ReadResult<bool> RecordReader::read_bool(std::string_view expected) {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Bool) return std::unexpected(invalid_type(expected));
  const bool value = text_[pos_] == 't';
  if (auto ok = expect_literal(value ? "true" : "false"); !ok) return std::unexpected(ok.error());
  return value;
}

// False means that `pos_` is still at the value, ready for another read call. A misspelt null such
// as `nul1` is a fault, not a false.
ReadResult<bool> RecordReader::take_null() {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Null) return false;
  if (auto ok = expect_literal("null"); !ok) return std::unexpected(ok.error());
  return true;
}

// Scans the literal on a copy, so this reader is still at the number if it turns out to be the
// wrong type or too large. invalid_type depends on that, as it reads the same literal again to
// quote it.
ReadResult<std::uint64_t> RecordReader::read_unsigned(std::uint64_t max,
                                                      std::string_view type_name) {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ValueKind::Number) return std::unexpected(invalid_type(type_name));
  const std::size_t start = pos_;
  RecordReader probe = *this;
  bool integer = true;
  auto literal = probe.parse_number(integer);
  if (!literal) return std::unexpected(literal.error());
  // `1.0` is refused for its type although its value is whole; a number with a fraction or
  // exponent is not rounded or converted.
  if (!integer) return std::unexpected(invalid_type(type_name));
  // A negative literal is no run of digits, so it is out of range too.
  const std::optional<std::uint64_t> value = common::text::parse_u64(*literal);
  // No value means that the digits do not fit 64 bits or that there is a minus sign; `max` then
  // narrows the range. For read_u32, 4294967295 passes and 4294967296 is refused.
  if (!value || *value > max) {
    const std::string found = "integer `" + std::string(*literal) + "`";
    return std::unexpected(error_at(start, cj::invalid_value_found(found, type_name).message));
  }
  // Only the position needs copying back, since scanning a number changes neither the depth nor
  // the container flag.
  pos_ = probe.pos_;
  return *value;
}

ReadResult<std::uint64_t> RecordReader::read_u64() { return read_unsigned(UINT64_MAX, "u64"); }

ReadResult<std::uint32_t> RecordReader::read_u32() {
  auto value = read_unsigned(UINT32_MAX, "u32");
  if (!value) return std::unexpected(value.error());
  // The cast loses nothing because read_unsigned has already refused values above UINT32_MAX.
  return static_cast<std::uint32_t>(*value);
}

// Dropped values go through the same parsing as kept ones, so bad escapes, invalid UTF-8 and stray
// commas inside them are still faults. The recursion goes through open_container, so kMaxDepth
// also bounds the call stack. Repeated member names in a skipped object are not noticed.
ReadResult<void> RecordReader::skip_value() {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case ValueKind::Null:
      return expect_literal("null");
    case ValueKind::Bool:
      return expect_literal(text_[pos_] == 't' ? "true" : "false");
    case ValueKind::Number: {
      bool integer = true;
      auto literal = parse_number(integer);
      if (!literal) return std::unexpected(literal.error());
      return {};
    }
    case ValueKind::String: {
      auto text = parse_string();
      if (!text) return std::unexpected(text.error());
      return {};
    }
    case ValueKind::Array: {
      if (auto ok = begin_array("a sequence"); !ok) return ok;
      while (true) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto ok = skip_value(); !ok) return ok;
      }
    }
    case ValueKind::Object: {
      if (auto ok = begin_object("a map"); !ok) return ok;
      while (true) {
        auto key = next_member();
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        if (auto ok = skip_value(); !ok) return ok;
      }
    }
  }
  return {};
}

// The other calls stop at the end of their value, so the caller has to make this one last for `{}
// x` to be refused.
ReadResult<void> RecordReader::finish() {
  skip_whitespace();
  if (pos_ != text_.size()) return std::unexpected(error_at(pos_, "trailing characters"));
  return {};
}

// Drives one record in either form and passes each value to `read_field`, which must consume
// exactly that one value. The array form calls it in declared order, the object form in the order
// of the text. Length and missing-member faults can come after some calls, so the record being
// built may be partly filled when an error is returned.
ReadResult<void> read_record(RecordReader& reader, std::string_view record_name,
                             std::span<const RecordField> fields, const FieldReader& read_field) {
  const std::string expected = "struct " + std::string(record_name);
  auto kind = reader.peek_kind();
  if (!kind) return std::unexpected(kind.error());

  if (*kind == ValueKind::Array) {
    // Every value up to the last required one must be written out.
    std::size_t min_values = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required) min_values = i + 1;
    }
    // With fields a (required), b (optional), c (required) and d (optional), `min_values` is 3,
    // and two values give "invalid length 2, expected struct … with 3 to 4 elements". The range is
    // left out when the two counts agree.
    auto length_error = [&](std::size_t offset, std::size_t given) {
      std::string text = "invalid length " + std::to_string(given) + ", expected " + expected +
                         " with " + std::to_string(min_values);
      if (min_values != fields.size()) text += " to " + std::to_string(fields.size());
      text += fields.size() == 1 ? " element" : " elements";
      return reader.error_at(offset, std::move(text));
    };
    // peek_kind has left the offset on the bracket; it is saved because begin_array moves past it.
    // Surplus values are reported there, missing ones at the closing bracket.
    const std::size_t open_at = reader.offset();
    if (auto ok = reader.begin_array(expected); !ok) return ok;
    std::size_t given = 0;
    while (true) {
      auto more = reader.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      // This test comes before `read_field`, so the index passed on stays below `fields.size()`.
      if (given == fields.size()) {
        // Count the surplus so the fault names the real length.
        std::size_t total = given;
        // next_element has already announced a surplus value, so one is skipped before asking
        // again. For two fields and four values, `total` goes from 2 to 3 to 4. A syntax fault met
        // while counting is returned in place of the length fault.
        do {
          if (auto ok = reader.skip_value(); !ok) return ok;
          ++total;
          more = reader.next_element();
          if (!more) return std::unexpected(more.error());
        } while (*more);
        return std::unexpected(length_error(open_at, total));
      }
      if (auto ok = read_field(given, reader); !ok) return ok;
      ++given;
    }
    // next_element has just consumed the bracket, so one byte back is the bracket itself.
    if (given < min_values) return std::unexpected(length_error(reader.offset() - 1, given));
    return {};
  }

  if (*kind != ValueKind::Object) return std::unexpected(reader.invalid_type(expected));
  if (auto ok = reader.begin_object(expected); !ok) return ok;
  std::vector<bool> seen(fields.size(), false);
  while (true) {
    auto key = reader.next_member();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    // The size stands for "not found", as no field can have that index.
    std::size_t index = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == **key) {
        index = i;
        break;
      }
    }
    if (index == fields.size()) {
      return std::unexpected(
          reader.error_at(reader.member_offset(), unknown_field_message(**key, fields)));
    }
    // Checked before `read_field` runs, so a repeated member cannot overwrite the value read
    // first.
    if (seen[index]) {
      return std::unexpected(
          reader.error_at(reader.member_offset(), cj::duplicate_field(**key).message));
    }
    seen[index] = true;
    if (auto ok = read_field(index, reader); !ok) return ok;
  }
  // Runs once the object is closed and in declared order: if several members are missing, the
  // first declared one is named, at the closing brace.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(
          reader.error_at(reader.offset() - 1, cj::missing_field(fields[i].name).message));
    }
  }
  return {};
}

}  // namespace brackmoor::updates

namespace brackmoor::updates {

namespace tagged_record_reading {

namespace cj = common::json;

// "unknown variant `x`, expected `a` or `b`".
RecordReadError unknown_variant(RecordReader& reader, std::size_t at, std::string_view found,
                                std::span<const TaggedVariant> variants) {
  // Presents the variants' kinds as if they were fields, to reuse the "expected `a` or `b`"
  // wording, and then swaps the opening words.
  std::vector<RecordField> kinds;
  for (const TaggedVariant& variant : variants) kinds.push_back({variant.kind, true});
  std::string text = unknown_field_message(found, kinds);
  text.replace(0, std::string_view("unknown field").size(), "unknown variant");
  return reader.error_at(at, std::move(text));
}

ReadResult<std::size_t> read_kind(RecordReader& reader, std::span<const TaggedVariant> variants) {
  // Called for its whitespace skip, so that `at` is the opening quote of the kind text and not the
  // space before it. After read_string that place would be lost.
  if (auto kind = reader.peek_kind(); !kind) return std::unexpected(kind.error());
  const std::size_t at = reader.offset();
  auto text = reader.read_string("variant identifier");
  if (!text) return std::unexpected(text.error());
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].kind == *text) return i;
  }
  return std::unexpected(unknown_variant(reader, at, *text, variants));
}

// The caller must have peeked, so that offset() is the opening bracket. The kind comes first and
// settles which fields, and how many, follow. Each field has to be written out, whatever its
// `required` says.
ReadResult<std::size_t> read_positional(RecordReader& reader, std::string_view record_name,
                                        std::span<const TaggedVariant> variants,
                                        const TaggedFieldReader& read_field) {
  const std::size_t open_at = reader.offset();
  if (auto ok = reader.begin_array("struct " + std::string(record_name)); !ok) {
    return std::unexpected(ok.error());
  }
  auto first = reader.next_element();
  if (!first) return std::unexpected(first.error());
  if (!*first) {
    return std::unexpected(reader.error_at(reader.offset() - 1, cj::missing_field("kind").message));
  }
  auto variant = read_kind(reader, variants);
  if (!variant) return std::unexpected(variant.error());
  // The kind itself counts as an element: a variant with two fields wants three, and `["a", 1]`
  // stops at i = 2 with "invalid length 2".
  const std::size_t wanted = variants[*variant].fields.size() + 1;
  auto length_error = [&](std::size_t offset, std::size_t given) {
    return reader.error_at(offset, "invalid length " + std::to_string(given) +
                                       ", expected tuple variant " + std::string(record_name) +
                                       "::" + std::string(variants[*variant].kind) + " with " +
                                       std::to_string(wanted) +
                                       (wanted == 1 ? " element" : " elements"));
  };
  for (std::size_t i = 1; i < wanted; ++i) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(length_error(reader.offset() - 1, i));
    // Element 0 was the kind, so element `i` belongs to field `i - 1`.
    if (auto ok = read_field(*variant, i - 1, reader); !ok) return std::unexpected(ok.error());
  }
  std::size_t total = wanted;
  // Usually the first call finds the closing bracket. Otherwise the surplus is read to its end so
  // that the fault can give the full length.
  while (true) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto ok = reader.skip_value(); !ok) return std::unexpected(ok.error());
    ++total;
  }
  if (total != wanted) return std::unexpected(length_error(open_at, total));
  return *variant;
}

// `kind` may come anywhere, so the other members are kept as readers
// parked at their values and read once the variant is known.
ReadResult<std::size_t> read_object(RecordReader& reader, std::string_view record_name,
                                    std::span<const TaggedVariant> variants,
                                    const TaggedFieldReader& read_field) {
  if (auto ok = reader.begin_object("struct " + std::string(record_name)); !ok) {
    return std::unexpected(ok.error());
  }
  // `value` is a full copy of the reader, depth included, so the nesting limit still holds when
  // the value is read later. The name's offset is kept beside it, as the main reader will have
  // moved on by then.
  struct Kept {
    std::string name;
    std::size_t name_offset = 0;
    RecordReader value;
  };
  std::vector<Kept> kept;
  std::optional<std::size_t> variant;
  while (true) {
    auto key = reader.next_member();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    if (**key == "kind") {
      if (variant) {
        return std::unexpected(
            reader.error_at(reader.member_offset(), cj::duplicate_field("kind").message));
      }
      auto found = read_kind(reader, variants);
      if (!found) return std::unexpected(found.error());
      variant = *found;
      continue;
    }
    // The copy has to be made before skip_value, while the reader still stands right after the
    // colon. member_offset() is taken here too, before a nested object can change it.
    kept.push_back(Kept{std::move(**key), reader.member_offset(), reader});
    // Moves the main reader to the next member and checks the value's syntax on the way, so a
    // syntax fault anywhere in the object comes before an unknown or repeated field.
    if (auto ok = reader.skip_value(); !ok) return std::unexpected(ok.error());
  }
  const std::size_t close_at = reader.offset() - 1;
  if (!variant) return std::unexpected(reader.error_at(close_at, cj::missing_field("kind").message));
  const std::span<const RecordField> fields = variants[*variant].fields;
  std::vector<bool> seen(fields.size(), false);
  // Members are replayed in the order of the text, so the earliest faulty one is reported.
  // `read_field` advances only the kept copy; the main reader is already past the closing brace
  // and stays there.
  for (Kept& member : kept) {
    std::size_t index = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == member.name) index = i;
    }
    if (index == fields.size()) {
      return std::unexpected(
          reader.error_at(member.name_offset, unknown_field_message(member.name, fields)));
    }
    if (seen[index]) {
      return std::unexpected(
          reader.error_at(member.name_offset, cj::duplicate_field(member.name).message));
    }
    seen[index] = true;
    if (auto ok = read_field(*variant, index, member.value); !ok) return std::unexpected(ok.error());
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // A field that did not appear is a fault here without a look at `required`, unlike in
    // read_record.
    if (!seen[i]) {
      return std::unexpected(reader.error_at(close_at, cj::missing_field(fields[i].name).message));
    }
  }
  return *variant;
}

}  // namespace tagged_record_reading

// The value read first decides the form, and both helpers start with the reader still on the
// opening bracket or brace. The index returned refers to `variants` and is the same one that
// `read_field` was given.
ReadResult<std::size_t> read_tagged_record(RecordReader& reader, std::string_view record_name,
                                           std::span<const TaggedVariant> variants,
                                           const TaggedFieldReader& read_field) {
  auto kind = reader.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == ValueKind::Array) {
    return tagged_record_reading::read_positional(reader, record_name, variants, read_field);
  }
  if (*kind != ValueKind::Object) {
    return std::unexpected(reader.invalid_type("struct " + std::string(record_name)));
  }
  return tagged_record_reading::read_object(reader, record_name, variants, read_field);
}

}  // namespace brackmoor::updates
