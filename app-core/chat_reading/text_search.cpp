/*
 * Folds messages and queries to lower-case UTF-16 and looks one up in the other. For the search
 * across chats, message_hit folds the shown text, finds a needle made by search_needle, maps the
 * hit back to unfolded offsets through FoldedText and quotes it with excerpt_at. Find in a chat
 * pairs find_needle with occurrences_in, which only counts and so needs no way back to source
 * offsets. Needles are compared as they stand, so they must be folded before they are passed in.
 */
#include "app-core/chat_reading/text_search.h"

#include "app-core/chat_reading/markdown_text.h"

#include <unicode/ustring.h>

#include <algorithm>

namespace brackmoor::core {

namespace {

/// The characters an excerpt keeps before and after its hit.
constexpr std::size_t kBefore = 40;
constexpr std::size_t kAfter = 80;
/// What parts the messages of a chat in the page's folded text: a query never holds it.
constexpr char16_t kPart = u'\0';

/// Each run of white space as one space.
std::u16string one_line(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!is_text_space(text[at])) {
      out.push_back(text[at]);
      continue;
    }
    out.push_back(u' ');
    while (at + 1 < text.size() && is_text_space(text[at + 1])) ++at;
  }
  return out;
}

bool ascii(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; });
}

/// Where one character (a surrogate pair, else one unit) starting at `at` ends.
std::size_t character_end(std::u16string_view text, std::size_t at) {
  // An unpaired surrogate counts as one unit, so the end always lies past `at` and the loop in
  // fold_text moves on.
  const bool pair = text[at] >= 0xD800 && text[at] <= 0xDBFF && at + 1 < text.size() && text[at + 1] >= 0xDC00 &&
                    text[at + 1] <= 0xDFFF;
  return at + (pair ? 2 : 1);
}

std::string_view text_of(const bj::value* value) {
  return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

}  // namespace

std::u16string lower_case(std::u16string_view text) {
  if (ascii(text)) {
    std::u16string out(text);
    for (char16_t& c : out) {
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
    }
    return out;
  }
  // The first attempt has 8 spare units for characters that grow. If they are too few, ICU reports
  // the length it needs and the second attempt gets exactly that. On another failure the text
  // comes back unfolded.
  std::u16string out(text.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = u_strToLower(out.data(), static_cast<std::int32_t>(out.size()), text.data(),
                                             static_cast<std::int32_t>(text.size()), "", &status);
    if (U_SUCCESS(status) && static_cast<std::size_t>(length) <= out.size()) {
      out.resize(static_cast<std::size_t>(length));
      return out;
    }
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
    out.assign(static_cast<std::size_t>(length), u'\0');
  }
  return std::u16string(text);
}

std::size_t FoldedText::source_offset(std::size_t at) const {
  if (to_source.empty()) return at;
  // The clamp sends an offset past the table to its last entry, the source's size.
  return to_source[std::min(at, to_source.size() - 1)];
}

FoldedText fold_text(std::u16string_view source) {
  FoldedText text{.folded = lower_case(source), .to_source = {}};
  if (text.folded.size() == source.size()) return text;
  // A few characters fold to more than one unit ("İ"): fold by character and keep each start.
  text.folded.clear();
  // For "İx" the folded text has 3 units and to_source becomes 0, 0, 1, 2. A hit on "x" at folded
  // 2 to 3 thus maps to source 1 to 2.
  for (std::size_t at = 0; at < source.size();) {
    const std::size_t end = character_end(source, at);
    const std::u16string lower = lower_case(source.substr(at, end - at));
    text.to_source.insert(text.to_source.end(), lower.size(), static_cast<std::uint32_t>(at));
    text.folded += lower;
    at = end;
  }
  // This extra entry gives a hit that reaches the end of the text an end offset to map to.
  text.to_source.push_back(static_cast<std::uint32_t>(source.size()));
  return text;
}

std::u16string search_needle(std::u16string_view query) {
  std::u16string parted(query);
  // Replaced before the trim, so that a NUL at either end is trimmed like a space.
  std::replace(parted.begin(), parted.end(), kPart, u' ');
  return lower_case(trim_text_space(parted));
}

Excerpt excerpt_at(std::u16string_view text, std::size_t start, std::size_t end) {
  // For a hit at 100 to 106 in 300 units the window is 60 to 186. It then shrinks to a space on
  // each side, but only to one outside the hit; a long unbroken word is cut in the middle.
  std::size_t from = start > kBefore ? start - kBefore : 0;
  std::size_t to = std::min(text.size(), end + kAfter);
  if (from > 0) {
    const std::size_t space = text.find(u' ', from);
    if (space != std::u16string_view::npos && space < start) from = space + 1;
  }
  if (to < text.size()) {
    const std::size_t space = text.rfind(u' ', to);
    if (space != std::u16string_view::npos && space > end) to = space;
  }
  Excerpt excerpt;
  excerpt.before = one_line(text.substr(from, start - from));
  // Only the outer edges lose their space; one next to the match stays, so the three pieces still
  // join into readable text.
  if (excerpt.before.starts_with(u' ')) excerpt.before.erase(0, 1);
  excerpt.match = one_line(text.substr(start, end - start));
  excerpt.after = one_line(text.substr(end, to - end));
  if (excerpt.after.ends_with(u' ')) excerpt.after.pop_back();
  excerpt.cut_start = from > 0;
  excerpt.cut_end = to < text.size();
  return excerpt;
}

std::u16string shown_text(const Message& message) {
  std::u16string source = utf16_of(message.content);
  return message.role == "user" ? source : markdown_as_text(source);
}

std::optional<Excerpt> message_hit(const Message& message, std::u16string_view needle) {
  if (needle.empty()) return std::nullopt;
  const std::u16string shown = shown_text(message);
  std::u16string parted = shown;
  // One unit replaces one unit, so offsets found in `parted` also hold in `shown`, from which the
  // excerpt is cut.
  std::replace(parted.begin(), parted.end(), kPart, u' ');
  const FoldedText folded = fold_text(parted);
  const std::size_t at = folded.folded.find(needle);
  if (at == std::u16string::npos) return std::nullopt;
  return excerpt_at(shown, folded.source_offset(at), folded.source_offset(at + needle.size()));
}

std::u16string find_needle(std::u16string_view query) { return lower_case(trim_text_space(query)); }

std::size_t occurrences_in(const Message& message, std::u16string_view needle) {
  if (needle.empty()) return 0;
  std::u16string text = utf16_of(message.content);
  if (message.error && !message.error->empty()) {
    // The line break keeps a needle without one from matching across two joined parts.
    text.push_back(u'\n');
    text += utf16_of(*message.error);
  }
  if (message.activities) {
    for (const bj::value& activity : *message.activities) {
      const bj::object* fields = activity.if_object();
      if (!fields) continue;
      for (const std::string_view key : {"title", "detail"}) {
        const bj::value* member = fields->if_contains(key);
        if (!member || !member->is_string()) continue;
        text.push_back(u'\n');
        text += utf16_of(text_of(member));
      }
    }
  }
  const std::u16string folded = lower_case(text);
  std::size_t count = 0;
  // Continuing behind the whole hit keeps hits apart: "aa" in "aaaa" counts 2, at 0 and 2.
  for (std::size_t at = folded.find(needle); at != std::u16string::npos; at = folded.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace brackmoor::core
