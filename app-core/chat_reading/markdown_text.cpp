#include "app-core/chat_reading/markdown_text.h"

#include "common/text/text.h"

#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <array>
#include <memory>
#include <vector>

namespace brackmoor::core {

namespace {

// The patterns below are the page's, written for PCRE2's 16-bit code units
// without UTF: its classes spelled out, so that each matches what the
// page's matches over the same code units. "\s" is the page's white space
// and line ends, "\w" ASCII word characters, "." anything but a line end.
#define BRACKMOOR_SPACE \
  "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}"
#define BRACKMOOR_WORD "A-Za-z0-9_"
#define BRACKMOOR_ANY "[^\\n\\r\\x{2028}\\x{2029}]"

/// A matched piece is found in bounded time: a pattern that needs more
/// gives up, and the text it was to change stays as it is.
constexpr std::uint32_t kMatchLimit = 1'000'000;

PCRE2_SPTR16 units(std::u16string_view text) { return reinterpret_cast<PCRE2_SPTR16>(text.data()); }

class Pattern {
 public:
  explicit Pattern(std::string_view pattern) {
    std::u16string wide(pattern.begin(), pattern.end());  // the patterns are ASCII
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(units(wide), wide.size(), 0, &error, &offset, nullptr);
    if (code_ != nullptr) (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    context_ = pcre2_match_context_create(nullptr);
    if (context_ != nullptr) pcre2_set_match_limit(context_, kMatchLimit);
  }
  ~Pattern() {
    pcre2_code_free(code_);
    pcre2_match_context_free(context_);
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool found_in(std::u16string_view text) const {
    Data data(code_);
    return data.get() && pcre2_match(code_, units(text), text.size(), 0, 0, data.get(), context_) >= 0;
  }

  /// The first match at or after `from`: its start, its end and where its
  /// first group starts and ends; none when there is none.
  struct Found {
    std::size_t start, end, group_start, group_end;
  };
  std::optional<Found> find(std::u16string_view text, std::size_t from) const {
    Data data(code_);
    if (!data.get() || pcre2_match(code_, units(text), text.size(), from, 0, data.get(), context_) < 2) {
      return std::nullopt;
    }
    const PCRE2_SIZE* at = pcre2_get_ovector_pointer(data.get());
    return Found{at[0], at[1], at[2], at[3]};
  }

  /// `text` with its first match (every match when `all`) replaced by
  /// `by`, where "$1" is the first group's text (empty when it took part in
  /// no match); the text as it was when matching gives up.
  std::u16string replaced(std::u16string_view text, std::u16string_view by, bool all) const {
    if (code_ == nullptr) return std::u16string(text);
    std::uint32_t options = PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    if (all) options |= PCRE2_SUBSTITUTE_GLOBAL;
    std::u16string out(text.size() + 16, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      PCRE2_SIZE length = out.size();
      const int done = pcre2_substitute(code_, units(text), text.size(), 0, options, nullptr, context_, units(by),
                                        by.size(), reinterpret_cast<PCRE2_UCHAR16*>(out.data()), &length);
      if (done >= 0) {
        out.resize(length);
        return out;
      }
      if (done != PCRE2_ERROR_NOMEMORY) break;
      out.assign(length, u'\0');
    }
    return std::u16string(text);
  }

 private:
  struct Data {
    explicit Data(const pcre2_code* code)
        : data(code ? pcre2_match_data_create_from_pattern(code, nullptr) : nullptr) {}
    ~Data() { pcre2_match_data_free(data); }
    pcre2_match_data* get() const { return data; }
    pcre2_match_data* data;
  };

  pcre2_code* code_ = nullptr;
  pcre2_match_context* context_ = nullptr;
};

struct Rule {
  Pattern pattern;
  std::u16string_view by;
};

// Line by line, outside code.
const std::array<Rule, 7>& line_rules() {
  static const std::array<Rule, 7> rules = {{
      // a link definition
      {Pattern("^ {0,3}\\[[^\\]\\n]+\\]:[ \\t]*[^" BRACKMOOR_SPACE "]+" BRACKMOOR_ANY "*\\z"), u""},
      // a rule
      {Pattern("^ {0,3}([-*_])(?:[ \\t]*\\1){2,}[ \\t]*\\z"), u""},
      // a heading's underline
      {Pattern("^ {0,3}(?:=+|-+)[ \\t]*\\z"), u""},
      // a table's rule
      {Pattern("^(?=[^|\\n]*\\|)(?=[^-\\n]*-)[ \\t|:-]+\\z"), u""},
      // a heading's marks
      {Pattern("^ {0,3}#{1,6}(?:[ \\t]+|\\z)(" BRACKMOOR_ANY "*?)(?:[ \\t]+#+)?[ \\t]*\\z"), u"$1"},
      // quotes
      {Pattern("^ {0,3}(?:>[ \\t]?)+"), u""},
      // a list item's bullet and box
      {Pattern("^[ \\t]*(?:[-*+]|[0-9]{1,9}[.)])[ \\t]+(?:\\[[ xX]\\][ \\t]+)?"), u""},
  }};
  return rules;
}

// Within a line, outside code spans.
const std::array<Rule, 8>& inline_rules() {
  static const std::array<Rule, 8> rules = {{
      // pictures: their description
      {Pattern("!\\[([^\\]\\n]*)\\]\\([^)\\n]*\\)"), u"$1"},
      // links: their text
      {Pattern("\\[([^\\]\\n]*)\\]\\((?:[^()\\n]|\\([^)\\n]*\\))*\\)"), u"$1"},
      // reference links
      {Pattern("\\[([^\\]\\n]+)\\]\\[[^\\]\\n]*\\]"), u"$1"},
      // autolinks (their scheme in either case)
      {Pattern("<((?:[Hh][Tt][Tt][Pp][Ss]?|[Mm][Aa][Ii][Ll][Tt][Oo]|[Tt][Ee][Ll]):[^>" BRACKMOOR_SPACE "]+)>"), u"$1"},
      {Pattern("(\\*\\*|__)(?=[^" BRACKMOOR_SPACE "])(" BRACKMOOR_ANY "*?[^" BRACKMOOR_SPACE "])\\1"), u"$2"},
      {Pattern("(^|[^" BRACKMOOR_WORD "*])\\*(?=[^" BRACKMOOR_SPACE "*])([^*\\n]*?[^" BRACKMOOR_SPACE
               "*])\\*(?![" BRACKMOOR_WORD "*])"),
       u"$1$2"},
      {Pattern("(^|[^" BRACKMOOR_WORD "])_(?=[^" BRACKMOOR_SPACE "_])([^_\\n]*?[^" BRACKMOOR_SPACE
               "_])_(?![" BRACKMOOR_WORD "])"),
       u"$1$2"},
      {Pattern("~~(?=[^" BRACKMOOR_SPACE "])(" BRACKMOOR_ANY "*?[^" BRACKMOOR_SPACE "])~~"), u"$1"},
  }};
  return rules;
}

/// The patterns that find where the rules apply.
struct Marks {
  Pattern fence{"^ {0,3}(`{3,}|~{3,})"};
  Pattern block_lead{"^[ \\t]*[#>*+_=|:\\-0-9\\[]"};
  Pattern inline_mark{"[*_`\\[!<~\\\\|]"};
  Pattern code_span{"(`+)([^`]*?[^`])\\1(?!`)"};
  Pattern table_lead{"^[ \\t]*\\|"};
  Pattern table_bar{"[" BRACKMOOR_SPACE "]*\\|[" BRACKMOOR_SPACE "]*"};
};

const Marks& marks() {
  static const Marks patterns;
  return patterns;
}

#undef BRACKMOOR_SPACE
#undef BRACKMOOR_WORD
#undef BRACKMOOR_ANY

bool is_line_end(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029; }

// A backslash-escaped mark is held as a private character while the rules
// run, so no rule takes it for a mark, then given back as itself.
constexpr char16_t kHeldMark = 0xE000;
constexpr char16_t kHeldSpan = 0xE100;

bool is_escapable(char16_t c) {
  return (c >= u'!' && c <= u'/') || (c >= u':' && c <= u'@') || (c >= u'[' && c <= u'`') || (c >= u'{' && c <= u'~');
}

std::u16string hide(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == u'\\' && at + 1 < text.size() && is_escapable(text[at + 1])) {
      out.push_back(static_cast<char16_t>(kHeldMark + text[at + 1]));
      ++at;
    } else {
      out.push_back(text[at]);
    }
  }
  return out;
}

std::u16string unhide(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= kHeldMark + u'!' && c <= kHeldMark + u'~') c = static_cast<char16_t>(c - kHeldMark);
  }
  return text;
}

std::u16string inline_text(std::u16string_view line) {
  // Code spans keep their text (only the backticks go): each is held aside
  // as a private character while the rules run over the line.
  std::vector<std::u16string_view> spans;
  std::u16string held;
  std::size_t from = 0;
  while (auto found = marks().code_span.find(line, from)) {
    held.append(line.substr(from, found->start - from));
    // The span's code is the pattern's second group: what lies between the ticks.
    const std::size_t ticks = found->group_end - found->group_start;
    spans.push_back(line.substr(found->group_end, found->end - found->start - 2 * ticks));
    held.push_back(static_cast<char16_t>(kHeldSpan + spans.size() - 1));
    from = found->end;
  }
  held.append(line.substr(from));
  std::u16string text = hide(held);
  for (const Rule& rule : inline_rules()) text = rule.pattern.replaced(text, rule.by, true);
  text = unhide(std::move(text));
  if (spans.empty()) return text;
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    const std::size_t index = c >= kHeldSpan && c <= 0xF8FF ? static_cast<std::size_t>(c - kHeldSpan) : spans.size();
    if (index < spans.size()) {
      out.append(spans[index]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::u16string table_row(std::u16string_view line) {
  if (!marks().table_lead.found_in(line)) return std::u16string(line);
  return std::u16string(trim_text_space(marks().table_bar.replaced(line, u" ", true)));
}

// Whether any mark could be in the text: a mark character anywhere, or a
// line (after any line end) that starts with spaces and a digit.
bool may_hold_marks(std::u16string_view source) {
  // Still among the spaces that open a line.
  bool leading = true;
  for (char16_t c : source) {
    switch (c) {
      case u'*':
      case u'_':
      case u'`':
      case u'#':
      case u'>':
      case u'[':
      case u']':
      case u'!':
      case u'|':
      case u'~':
      case u'\\':
      case u'<':
      case u'-':
        return true;
      default:
        break;
    }
    if (leading && c >= u'0' && c <= u'9') return true;
    if (is_line_end(c)) {
      leading = true;
    } else if (c != u' ') {
      leading = false;
    }
  }
  return false;
}

}  // namespace

bool is_text_space(char16_t c) {
  switch (c) {
    case u'\t':
    case u'\n':
    case u'\v':
    case u'\f':
    case u'\r':
    case u' ':
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::u16string_view trim_text_space(std::u16string_view text) {
  while (!text.empty() && is_text_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_text_space(text.back())) text.remove_suffix(1);
  return text;
}

std::u16string markdown_as_text(std::u16string_view source) {
  if (!may_hold_marks(source)) return std::u16string(source);
  std::u16string out;
  out.reserve(source.size());
  std::optional<std::u16string> fence;
  std::size_t from = 0;
  for (bool first = true;; first = false) {
    const std::size_t end = std::min(source.find(u'\n', from), source.size());
    const std::u16string_view line = source.substr(from, end - from);
    if (!first) out.push_back(u'\n');
    const auto open = marks().fence.find(line, 0);
    const std::u16string_view opened =
        open ? line.substr(open->group_start, open->group_end - open->group_start) : std::u16string_view();
    if (fence) {
      // A fence closes on a line of its own kind, at least as long, alone.
      if (open && opened[0] == (*fence)[0] && opened.size() >= fence->size() && trim_text_space(line) == opened)
        fence.reset();
      if (fence) out.append(line);
    } else if (open) {
      fence = std::u16string(opened);
    } else {
      std::u16string text(line);
      // Only a line that starts with a mark can be a block's.
      if (marks().block_lead.found_in(line)) {
        for (const Rule& rule : line_rules()) text = rule.pattern.replaced(text, rule.by, false);
      }
      out.append(marks().inline_mark.found_in(text) ? inline_text(table_row(text)) : text);
    }
    if (end == source.size()) break;
    from = end + 1;
  }
  return out;
}

std::u16string utf16_of(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++at;
      continue;
    }
    const std::size_t length = common::text::utf8_sequence_length(text.substr(at));
    // A lone surrogate's three bytes (ED A0-BF xx) are the unit they spell.
    const bool surrogate = length == 0 && lead == 0xED && at + 2 < text.size() &&
                           (static_cast<unsigned char>(text[at + 1]) & 0xE0) == 0xA0 &&
                           (static_cast<unsigned char>(text[at + 2]) & 0xC0) == 0x80;
    if (length == 0 && !surrogate) {
      out.push_back(u'\uFFFD');
      ++at;
      continue;
    }
    const std::size_t taken = surrogate ? 3 : length;
    char32_t c = taken == 2 ? lead & 0x1F : taken == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t i = 1; i < taken; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    at += taken;
  }
  return out;
}

std::string utf8_of(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t at = 0; at < units.size(); ++at) {
    char32_t c = units[at];
    if (c >= 0xD800 && c <= 0xDBFF && at + 1 < units.size() && units[at + 1] >= 0xDC00 && units[at + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[at + 1] - 0xDC00);
      ++at;
    }
    common::text::append_utf8(out, c);
  }
  return out;
}

}  // namespace brackmoor::core
