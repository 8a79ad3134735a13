// Lines of the engine link as they come off the engine's output: one JSON
// text in UTF-8 and a line feed, at most 64 MiB with the line feed.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::shell {

/// Most bytes of one line of the link, the line feed counted.
inline constexpr std::size_t kAppLineLimit = 67'108'864;
/// Lines from this length on that the engine wrote as its writer does (the
/// line's "value" last) pass that value on as its text: reading a whole
/// workspace's view (tens of MB) into a tree here and writing it again for
/// the page took longer than the engine's own writing of it.
inline constexpr std::size_t kRawValueMin = 256 * 1024;
/// Bytes taken from the engine's output per read.
inline constexpr std::size_t kAppReadBuffer = 65'536;

/// A line longer than the limit (also the writer's refusal).
inline constexpr std::string_view kAppMessageTooLongText = "App message exceeds the native bridge limit.";
/// Output that ended inside a line.
inline constexpr std::string_view kIncompleteAppMessageText = "Incomplete native app message.";
/// A line that is not UTF-8.
inline constexpr std::string_view kInvalidAppEncodingText = "Invalid native app message encoding.";

/// Collects the engine's output into lines.
class AppLineAssembler {
 public:
  /// Takes bytes from the front of `input` up to and including the first
  /// line feed: the whole line once it ends, none while it goes on (all of
  /// `input` then taken), or the error text that ends the link. A line
  /// handed back stays valid until the next call; its storage is kept for
  /// the lines after it, so a stream of long lines does not allocate and
  /// copy each one anew.
  std::expected<std::optional<std::string_view>, std::string> take(std::string_view& input);
  /// At the end of the output: the error when a line was begun.
  std::optional<std::string> finish() const;

  /// What has arrived of a line still under way (empty between lines).
  std::string_view unfinished() const;
  /// How much of it is checked UTF-8, ending between two characters: the
  /// part a reader may use before the line ends (none once a bad sequence
  /// was found, which ends the link when the line does).
  std::size_t checked() const;
  /// Takes the storage of the line just handed back, instead of keeping it
  /// for the next line: for a line whose text is made elsewhere, so that its
  /// storage is let go there.
  std::string release_line();

 private:
  void check_arrived();

  std::string line_;
  bool line_taken_ = false;  // line_ holds a line already handed back
  std::size_t checked_ = 0;  // bytes of line_ checked, ending between characters
  bool invalid_ = false;     // a bad sequence was found in them
};

}  // namespace brackmoor::shell
