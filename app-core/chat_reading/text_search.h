// Finding text in chats' messages as the main window finds it in what it
// holds: the search across chats (a message's text as it reads, one hit a
// message, each quoted by an excerpt) and find in a chat (every occurrence
// in what a message's row shows). Texts are UTF-16 code units, as the page
// holds them, so that offsets and cuts land where the page's would
// (runtime/frontend/src/screens/sidebar/search.ts, src/screens/chat/find.ts).
#pragma once

#include "app-core/records/message.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

/// A piece of text around a hit: `match` is the hit as the text spells it.
struct Excerpt {
  std::u16string before;
  std::u16string match;
  std::u16string after;
  /// Whether text was cut off before `before` / after `after`.
  bool cut_start = false;
  bool cut_end = false;
  friend bool operator==(const Excerpt&, const Excerpt&) = default;
};

/// `text` in lower case (full mapping, no locale's rules).
std::u16string lower_case(std::u16string_view text);

/// A text folded to lower case, with the way back to the original's offsets
/// when folding changed its length.
struct FoldedText {
  std::u16string folded;
  /// Folded offset to source offset (one more than the folded length); empty
  /// when both have the same length and offsets agree.
  std::vector<std::uint32_t> to_source;
  std::size_t source_offset(std::size_t at) const;
};
FoldedText fold_text(std::u16string_view source);

/// The search's query as it is compared: NUL as a space, without white
/// space at its ends, folded.
std::u16string search_needle(std::u16string_view query);

/// The text around [start, end) of `text`, cut near word boundaries, on one line.
Excerpt excerpt_at(std::u16string_view text, std::size_t start, std::size_t end);

/// A message as the search across chats reads it: a prompt as typed, an
/// answer's Markdown as its text.
std::u16string shown_text(const Message& message);

/// The first hit of `needle` (a search_needle) in the message's shown text,
/// quoted; none when it holds none.
std::optional<Excerpt> message_hit(const Message& message, std::u16string_view needle);

/// Find in a chat: the query as it is compared (without white space at its
/// ends, folded).
std::u16string find_needle(std::u16string_view query);
/// How often `needle` (a find_needle) stands, not overlapping, in what the
/// message's row shows: its text, its error, its activities' titles and details.
std::size_t occurrences_in(const Message& message, std::u16string_view needle);

}  // namespace brackmoor::core
