// What a long "result" or "event" line's value becomes for the window side,
// written while the line is still coming in: the page's reply or script of
// a whole workspace's view, tens of megabytes, is made piece by piece as the
// engine's output arrives, so that at the line's end only its last piece is
// left and the lines behind it are handed on at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brackmoor::shell {

/// The text a long value is written into.
class LongValueText {
 public:
  virtual ~LongValueText() = default;
  /// Takes the next piece of the value's JSON text as the engine wrote it:
  /// whole characters, in order. On the engine thread; must not block.
  virtual void append(std::string_view piece) = 0;
  /// The value is whole: hands the text on. `line` is the line's own
  /// storage, to be let go with the text rather than on the engine thread.
  /// Called once at most; a text dropped unfinished hands nothing on.
  virtual void finish(std::string line) = 0;
};

/// Begins the text of one long value, once its line's head is read.
using LongValueStart = std::function<std::unique_ptr<LongValueText>()>;

/// A text that collects the value and hands it whole to `whole` at the end,
/// for the readers that take a long value as one text.
std::unique_ptr<LongValueText> collected_value(std::function<void(std::string_view)> whole);

}  // namespace brackmoor::shell
