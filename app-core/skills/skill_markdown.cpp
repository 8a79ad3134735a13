#include "app-core/skills/skill_markdown.h"

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/json/json.h"
#include "common/text/text.h"

namespace brackmoor::core {
namespace {

namespace text = common::text;
using common::CoreError;

constexpr std::size_t kMaxSkillBytes = 256'000;
constexpr std::size_t kMaxNestingDepth = 64;
constexpr std::size_t kMaxAnchors = 128;
constexpr std::size_t kMaxAliases = 10;
constexpr std::size_t kMaxNameChars = 100;
constexpr std::size_t kMaxDescriptionChars = 350;

constexpr std::string_view kSizeText = "Supply a nonempty Markdown skill under 256 KB.";
constexpr std::string_view kBlankBodyText = "The skill needs instructions below its metadata.";
constexpr std::string_view kShapeText =
    "Invalid skill metadata: expected a YAML mapping of fields such as `name` and `description`.";
constexpr std::string_view kNestingText =
    "Invalid skill metadata: YAML nesting exceeds the supported depth of {}.";
constexpr std::string_view kAliasesText =
    "Invalid skill metadata: YAML aliases exceed the supported limit of {}.";
constexpr std::string_view kAnchorsText =
    "Invalid skill metadata: YAML anchors exceed the supported limit of {}.";
constexpr std::string_view kReaderPrefix = "Invalid skill metadata: ";
constexpr std::string_view kNoDocumentText = "EOF while parsing a value";
constexpr std::string_view kManyDocumentsText =
    "deserializing from YAML containing more than one document is not supported";
constexpr std::string_view kDeepRecursionText = "recursion limit exceeded";
constexpr std::string_view kCyclicAliasText = "a YAML alias refers to a sequence that contains it";
constexpr std::string_view kDefaultDescription = "Custom project instructions";
constexpr std::string_view kMappingText = "[object Object]";

std::unexpected<CoreError> fail(std::string text) {
  return std::unexpected(CoreError::invalid(std::move(text)));
}

// ---------------------------------------------------------------------------
// Characters. Texts here are valid UTF-8; white space is Unicode White_Space.

/// The first character of `rest`; empty when `rest` is.
std::string_view first_char(std::string_view rest) { return text::truncate_scalars(rest, 1); }

/// The last character of `rest`; empty when `rest` is.
std::string_view last_char(std::string_view rest) {
  std::size_t start = rest.size();
  while (start > 0) {
    --start;
    if ((static_cast<unsigned char>(rest[start]) & 0xC0) != 0x80) break;
  }
  return rest.substr(start);
}

/// True when `ch`, one whole character, is white space.
bool is_space(std::string_view ch) {
  if (ch.size() == 1) return text::is_unicode_whitespace(static_cast<unsigned char>(ch.front()));
  return !ch.empty() && text::is_blank(ch);
}

std::string_view trim_start(std::string_view s) {
  for (std::string_view ch = first_char(s); is_space(ch); ch = first_char(s)) s.remove_prefix(ch.size());
  return s;
}

std::string_view trim_end(std::string_view s) {
  for (std::string_view ch = last_char(s); is_space(ch); ch = last_char(s)) s.remove_suffix(ch.size());
  return s;
}

/// The lines of a text split at "\n", each without a trailing "\r".
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}

  /// The next line; nothing after the last one.
  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    std::string_view line = rest_;
    if (const std::size_t end = rest_.find('\n'); end != std::string_view::npos) {
      line = rest_.substr(0, end);
      rest_.remove_prefix(end + 1);
    } else {
      done_ = true;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// ---------------------------------------------------------------------------
// Layout: "---\n", the metadata, a line "---", then the body.

std::string normalise_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

struct Split {
  std::optional<std::string_view> metadata;  ///< nothing when the text has no metadata block
  std::string_view body;
};

Split split_skill(std::string_view text) {
  constexpr std::string_view kOpening = "---\n";
  constexpr std::string_view kClosing = "\n---";
  if (!text.starts_with(kOpening)) return {std::nullopt, text};
  // The opening line's own line feed cannot begin the closing line.
  std::size_t from = kOpening.size();
  while (true) {
    const std::size_t at = text.find(kClosing, from);
    if (at == std::string_view::npos) return {std::nullopt, text};
    const std::size_t after = at + kClosing.size();
    if (after == text.size()) return {text.substr(kOpening.size(), at - kOpening.size()), {}};
    if (text[after] == '\n') {
      return {text.substr(kOpening.size(), at - kOpening.size()), text.substr(after + 1)};
    }
    from = at + 1;
  }
}

// ---------------------------------------------------------------------------
// Line scan of the metadata, ahead of the YAML reader: it bounds nesting
// (indentation levels plus open flow brackets), anchors and aliases by
// looking at the text only, so the reader never sees a document past them.

std::string nesting_text() { return fmt::format(fmt::runtime(kNestingText), kMaxNestingDepth); }

/// True when an "&" or "*" between `before` and `after` starts an anchor or
/// an alias rather than sitting inside a plain word.
bool starts_node_property(std::string_view before, std::string_view after) {
  const bool opens =
      is_space(before) || before == "," || before == ":" || before == "?" || before == "[" || before == "{";
  const bool named = !after.empty() && !is_space(after) && after != "," && after != "[" && after != "]" &&
                     after != "{" && after != "}";
  return opens && named;
}

/// True when `content` (a line without its indent) opens a block scalar:
/// its last word before any " #" comment starts with ">" or "|".
bool opens_block_scalar(std::string_view content) {
  const std::string_view head = trim_end(content.substr(0, content.find(" #")));
  std::size_t word = 0;
  for (std::size_t pos = 0; pos < head.size();) {
    const std::string_view ch = first_char(head.substr(pos));
    pos += ch.size();
    if (is_space(ch)) word = pos;
  }
  const std::string_view last_word = head.substr(word);
  return last_word.starts_with('>') || last_word.starts_with('|');
}

std::expected<void, CoreError> scan_metadata(std::string_view metadata) {
  enum class Quote { None, Double, Single };
  std::vector<std::size_t> indents{0};
  std::size_t flow_depth = 0;
  std::size_t anchors = 0;
  std::size_t aliases = 0;
  std::optional<std::size_t> block_scalar_indent;

  Lines lines(metadata);
  while (const std::optional<std::string_view> line = lines.next()) {
    const std::size_t indent = std::min(line->find_first_not_of(" \t"), line->size());
    const std::string_view content = trim_end(line->substr(indent));
    if (content.empty() || content.starts_with('#')) continue;
    if (block_scalar_indent && indent > *block_scalar_indent) continue;

    while (indents.back() > indent) indents.pop_back();
    if (indents.back() < indent) indents.push_back(indent);
    if (indents.size() > kMaxNestingDepth + 1) return fail(nesting_text());

    Quote quote = Quote::None;
    std::string_view before = " ";
    for (std::size_t pos = 0; pos < content.size();) {
      const std::string_view ch = first_char(content.substr(pos));
      std::size_t next = pos + ch.size();
      if (quote == Quote::Double) {
        if (ch == "\\") {
          // The escaped character is plain, whatever it is.
          const std::string_view escaped = first_char(content.substr(next));
          next += escaped.size();
          before = escaped.empty() ? ch : escaped;
          pos = next;
          continue;
        }
        if (ch == "\"") quote = Quote::None;
      } else if (quote == Quote::Single) {
        if (ch == "'") {
          if (content.substr(next).starts_with('\'')) {
            ++next;  // "''" is one quote character inside the span
          } else {
            quote = Quote::None;
          }
        }
      } else if (ch == "\"") {
        quote = Quote::Double;
      } else if (ch == "'") {
        quote = Quote::Single;
      } else if (ch == "#" && is_space(before)) {
        break;  // a comment
      } else if (ch == "{" || ch == "[") {
        if ((indents.size() - 1) + flow_depth + 1 > kMaxNestingDepth) return fail(nesting_text());
        ++flow_depth;
      } else if (ch == "}" || ch == "]") {
        if (flow_depth > 0) --flow_depth;
      } else if ((ch == "&" || ch == "*") && starts_node_property(before, first_char(content.substr(next)))) {
        if (ch == "*" && ++aliases > kMaxAliases) {
          return fail(fmt::format(fmt::runtime(kAliasesText), kMaxAliases));
        }
        if (ch == "&" && ++anchors > kMaxAnchors) {
          return fail(fmt::format(fmt::runtime(kAnchorsText), kMaxAnchors));
        }
      }
      before = ch;
      pos = next;
    }

    if (opens_block_scalar(content)) {
      block_scalar_indent = indent;
    } else {
      block_scalar_indent.reset();
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// YAML values.
//
// yaml-cpp hands every scalar over as text with a tag: "?" for a plain
// scalar, "!" for a quoted one (or one with the non-specific tag "!"), and
// the written tag otherwise ("!local", "tag:yaml.org,2002:str" for "!!str").
// Plain scalars it reads as null ("~", "null", "Null", "NULL", nothing) come
// as null nodes. The type of the other plain scalars follows the YAML 1.2
// core schema, decided here:
//   null   ~ null Null NULL and the empty scalar
//   bool   true True TRUE false False FALSE
//   int    [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+ ; a value outside the
//          64-bit range keeps its text as written
//   float  [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? ,
//          [-+]?\.(inf|Inf|INF) , \.(nan|NaN|NAN) ; a number past the
//          double range is infinite or zero
//   string everything else
// Quoted scalars and "!!str" scalars are strings. Any other written tag is
// looked through: its scalar is typed as if it were plain. An explicit tag
// makes a value count as given whatever it holds.
// Integers are written in decimal, floats in the shortest text that reads
// back to the same double (the system's number form: 70.0, 0.25, 1e16,
// 1.5e-7), non-finite ones as ".nan", ".inf" and "-.inf".

enum class ScalarKind { Null, Bool, Int, Float, String };

struct Scalar {
  ScalarKind kind;
  std::string text;  ///< the value turned into text
  bool empty;        ///< null, false, a number equal to zero or the empty string
};

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

/// True when `node` carries a tag written in the document ("!" alone only
/// marks a string and does not count).
bool has_written_tag(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  return !tag.empty() && tag != "?" && tag != "!";
}

bool all_of(std::string_view s, bool (*accept)(char)) {
  for (const char c : s) {
    if (!accept(c)) return false;
  }
  return true;
}

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }
bool is_hex_digit(char c) { return is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<Scalar> core_int(std::string_view s) {
  int base = 10;
  bool negative = false;
  std::string_view digits = s;
  if (s.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
    if (digits.empty() || !all_of(digits, is_octal_digit)) return std::nullopt;
  } else if (s.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
    if (digits.empty() || !all_of(digits, is_hex_digit)) return std::nullopt;
  } else {
    if (digits.starts_with('-') || digits.starts_with('+')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty() || !all_of(digits, is_decimal_digit)) return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
  if (ec != std::errc{} || (negative && magnitude > kMostNegative)) {
    return Scalar{ScalarKind::Int, std::string(s), false};
  }
  std::string written = negative && magnitude != 0 ? "-" : "";
  written += std::to_string(magnitude);
  return Scalar{ScalarKind::Int, std::move(written), magnitude == 0};
}

/// For a decimal number that from_chars found outside the double range:
/// true when it is too large, false when it is too small.
bool beyond_largest(std::string_view unsigned_number) {
  const std::size_t e = unsigned_number.find_first_of("eE");
  const std::string_view mantissa = unsigned_number.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = unsigned_number.substr(e + 1);
    const bool negative = digits.starts_with('-');
    if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
    for (const char c : digits) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000);
    if (negative) exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t lead = std::min(mantissa.find_first_of("123456789"), mantissa.size());
  // The power of ten of the leading significant digit.
  const auto lead_power =
      lead < point ? static_cast<std::int64_t>(point - lead - 1) : -static_cast<std::int64_t>(lead - point);
  return lead_power + exponent > 0;
}

std::optional<Scalar> core_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Scalar{ScalarKind::Float, ".nan", false};
  std::string_view number = s;
  bool negative = false;
  if (number.starts_with('-') || number.starts_with('+')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  if (number == ".inf" || number == ".Inf" || number == ".INF") {
    return Scalar{ScalarKind::Float, negative ? "-.inf" : ".inf", false};
  }

  // [0-9]* ( "." [0-9]* )? with at least one digit, then ( [eE] [-+]? [0-9]+ )?
  std::size_t pos = 0;
  std::size_t mantissa_digits = 0;
  while (pos < number.size() && is_decimal_digit(number[pos])) ++pos, ++mantissa_digits;
  if (pos < number.size() && number[pos] == '.') {
    ++pos;
    while (pos < number.size() && is_decimal_digit(number[pos])) ++pos, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (pos < number.size()) {
    if (number[pos] != 'e' && number[pos] != 'E') return std::nullopt;
    ++pos;
    if (pos < number.size() && (number[pos] == '-' || number[pos] == '+')) ++pos;
    const std::string_view exponent = number.substr(pos);
    if (exponent.empty() || !all_of(exponent, is_decimal_digit)) return std::nullopt;
  }

  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    value = beyond_largest(number) ? std::numeric_limits<double>::infinity() : 0.0;
  }
  if (negative) value = -value;
  if (std::isinf(value)) return Scalar{ScalarKind::Float, value < 0 ? "-.inf" : ".inf", false};
  std::string written;
  common::json::write_double(written, value);
  return Scalar{ScalarKind::Float, std::move(written), value == 0};
}

/// The typed value of a plain scalar's text.
Scalar core_scalar(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    return Scalar{ScalarKind::Null, "null", true};
  }
  if (s == "true" || s == "True" || s == "TRUE") return Scalar{ScalarKind::Bool, "true", false};
  if (s == "false" || s == "False" || s == "FALSE") return Scalar{ScalarKind::Bool, "false", true};
  if (std::optional<Scalar> number = core_int(s)) return std::move(*number);
  if (std::optional<Scalar> number = core_float(s)) return std::move(*number);
  return Scalar{ScalarKind::String, std::string(s), false};
}

/// The typed value of a null or scalar node, its tag looked through.
Scalar scalar_of(const YAML::Node& node) {
  if (!node.IsScalar()) return Scalar{ScalarKind::Null, "null", true};
  const std::string& tag = node.Tag();
  const std::string& value = node.Scalar();
  if (tag == "!" || tag == kStrTag) return Scalar{ScalarKind::String, value, value.empty()};
  return core_scalar(value);
}

/// Whether a metadata value counts as given.
bool is_set(const YAML::Node& value) {
  if (has_written_tag(value) || value.IsSequence() || value.IsMap()) return true;
  return !scalar_of(value).empty;
}

/// Appends `value` turned into text. Fails only for a sequence that holds
/// itself through an alias; `open` holds the sequences being written.
bool append_text(std::string& out, const YAML::Node& value, std::vector<YAML::Node>& open) {
  if (value.IsMap()) {
    out += kMappingText;
    return true;
  }
  if (!value.IsSequence()) {
    out += scalar_of(value).text;
    return true;
  }
  for (const YAML::Node& outer : open) {
    if (outer.is(value)) return false;
  }
  open.push_back(value);
  bool first = true;
  for (YAML::const_iterator it = value.begin(); it != value.end(); ++it) {
    const YAML::Node element = *it;
    if (!first) out += ',';
    first = false;
    if (element.IsSequence() || element.IsMap()) {
      if (!append_text(out, element, open)) return false;
    } else if (Scalar scalar = scalar_of(element); scalar.kind != ScalarKind::Null) {
      out += scalar.text;
    }
  }
  open.pop_back();
  return true;
}

/// The value of the last entry of `mapping` whose key is the string `key`.
std::optional<YAML::Node> member(const YAML::Node& mapping, std::string_view key) {
  std::optional<YAML::Node> found;
  for (YAML::const_iterator it = mapping.begin(); it != mapping.end(); ++it) {
    const YAML::Node name = it->first;
    const std::string& tag = name.Tag();
    if (name.IsScalar() && name.Scalar() == key && (tag == "?" || tag == "!" || tag == kStrTag)) {
      found = it->second;
    }
  }
  return found;
}

/// yaml-cpp reads a document that is nothing but node properties ("!!map",
/// "&a !local") as an untagged null. Such a top is told apart by the tag
/// written where the node starts, past any anchor and comment.
bool written_as_tagged(std::string_view source, const YAML::Mark& mark) {
  if (mark.is_null() || mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= source.size()) return false;
  constexpr std::string_view kBlank = " \t\r\n";
  std::string_view rest = source.substr(static_cast<std::size_t>(mark.pos));
  while (!rest.empty()) {
    const char c = rest.front();
    if (kBlank.find(c) != std::string_view::npos) {
      rest.remove_prefix(1);
    } else if (c == '#') {
      rest.remove_prefix(std::min(rest.find('\n'), rest.size()));
    } else if (c == '&') {
      rest.remove_prefix(std::min(rest.find_first_of(kBlank), rest.size()));
    } else {
      return c == '!' && rest.size() > 1 && kBlank.find(rest[1]) == std::string_view::npos;
    }
  }
  return false;
}

/// A reader failure. Line numbers count from the first line of the skill
/// text: the metadata starts on its second line.
CoreError reader_error(std::string_view message, const YAML::Mark& mark = YAML::Mark::null_mark()) {
  if (mark.is_null()) return CoreError::invalid(fmt::format("{}{}", kReaderPrefix, message));
  return CoreError::invalid(
      fmt::format("{}{} at line {}, column {}", kReaderPrefix, message, mark.line + 2, mark.column + 1));
}

/// The metadata's `name` and `description` turned into text, each only when given.
struct MetadataFields {
  std::optional<std::string> name;
  std::optional<std::string> description;
};

std::expected<MetadataFields, CoreError> read_metadata(std::string_view metadata) {
  try {
    const std::vector<YAML::Node> documents = YAML::LoadAll(std::string(metadata));
    if (documents.empty()) return std::unexpected(reader_error(kNoDocumentText));
    if (documents.size() > 1) return std::unexpected(reader_error(kManyDocumentsText));
    const YAML::Node& top = documents.front();

    MetadataFields fields;
    if (top.IsNull() && !written_as_tagged(metadata, top.Mark())) return fields;
    if (!top.IsMap() || has_written_tag(top)) return fail(std::string(kShapeText));

    for (auto [key, slot] :
         {std::pair{"name", &fields.name}, std::pair{"description", &fields.description}}) {
      const std::optional<YAML::Node> value = member(top, key);
      if (!value || !is_set(*value)) continue;
      std::string written;
      std::vector<YAML::Node> open;
      if (!append_text(written, *value, open)) return std::unexpected(reader_error(kCyclicAliasText));
      *slot = std::move(written);
    }
    return fields;
  } catch (const YAML::DeepRecursion& e) {
    return std::unexpected(reader_error(kDeepRecursionText, e.mark));
  } catch (const YAML::Exception& e) {
    return std::unexpected(reader_error(e.msg, e.mark));
  }
}

// ---------------------------------------------------------------------------
// Name and description from the body.

/// The text of the first level-one heading ("#", white space, text).
std::optional<std::string_view> heading_text(std::string_view body) {
  Lines lines(body);
  while (const std::optional<std::string_view> line = lines.next()) {
    if (!line->starts_with('#')) continue;
    const std::string_view after = line->substr(1);
    if (!is_space(first_char(after))) continue;
    if (const std::string_view rest = trim_start(after); !rest.empty()) return rest;
  }
  return std::nullopt;
}

/// The first line with text once its leading number signs are removed, in that form.
std::optional<std::string_view> first_text_line(std::string_view body) {
  Lines lines(body);
  while (const std::optional<std::string_view> line = lines.next()) {
    const std::size_t start = std::min(line->find_first_not_of('#'), line->size());
    if (const std::string_view reduced = text::trim(line->substr(start)); !reduced.empty()) return reduced;
  }
  return std::nullopt;
}

}  // namespace

std::expected<SkillMetadata, CoreError> parse_skill_markdown(std::string_view text,
                                                             std::string_view fallback_name) {
  if (text.size() > kMaxSkillBytes || text::is_blank(text)) return fail(std::string(kSizeText));

  const std::string normalised = normalise_line_ends(text);
  const Split split = split_skill(normalised);

  MetadataFields fields;
  if (split.metadata) {
    if (std::expected<void, CoreError> scanned = scan_metadata(*split.metadata); !scanned) {
      return std::unexpected(std::move(scanned.error()));
    }
    std::expected<MetadataFields, CoreError> read = read_metadata(*split.metadata);
    if (!read) return std::unexpected(std::move(read.error()));
    fields = std::move(*read);
  }

  const std::string_view body = text::trim(split.body);
  if (body.empty()) return fail(std::string(kBlankBodyText));

  std::string_view name = fallback_name;
  if (fields.name) {
    name = *fields.name;
  } else if (const std::optional<std::string_view> heading = heading_text(body)) {
    name = *heading;
  }
  std::string_view description = kDefaultDescription;
  if (fields.description) {
    description = *fields.description;
  } else if (const std::optional<std::string_view> line = first_text_line(body)) {
    description = *line;
  }
  return SkillMetadata{
      .name = std::string(text::truncate_scalars(name, kMaxNameChars)),
      .description = std::string(text::truncate_scalars(description, kMaxDescriptionChars)),
  };
}

}  // namespace brackmoor::core
