// Unpaired surrogate escapes in JSON text. A web page's string may hold a
// lone surrogate, and browsers write one as a "\ud800" escape that a strict
// reader refuses; the text is still valid JSON. Such an escape is read as
// U+FFFD, as the web platform does when it encodes that string as UTF-8:
// each one is rewritten "\ufffd" before the parse, which keeps the text's
// length and so every other fault's place.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::common::json::detail {

/// `text` with every unpaired surrogate escape written "\ufffd"; empty when
/// it holds none.
std::optional<std::string> mend_lone_surrogates(std::string_view text);

/// mend_lone_surrogates() for a text that arrives in pieces: an escape
/// whose pairing the piece cannot yet tell (one cut by the piece's end, or a
/// high surrogate at its end) is held back and read with the next piece.
class SurrogateMender {
 public:
  /// The bytes to read for `piece`, the held-back bytes of the piece before
  /// first. Valid until the next call; `piece` itself when nothing was held
  /// or mended. `last` says that no piece follows: nothing is held.
  std::string_view next(std::string_view piece, bool last);

 private:
  std::string carry_;  // an escape held back from the end of the last piece
  std::string out_;    // the bytes handed out, when they are not the piece
};

}  // namespace brackmoor::common::json::detail
