#include "shell/link/native_frames.h"

#include "common/text/text.h"

#include <utility>

namespace brackmoor::shell {

namespace {

// Storage kept between lines up to this size; a rare longer line gives its
// storage back once the next line begins.
constexpr std::size_t kKeptLineCapacity = 16 * 1024 * 1024;
// A line that grows past this takes room for the longest line at once: only
// address space, its pages come as they are written, and the line is never
// moved again. Growing by doubling copied what had come at each step, and a
// step that fell on a line's last megabyte held up the lines behind it.
constexpr std::size_t kWholeRoomFrom = 1024 * 1024;

}  // namespace

std::expected<std::optional<std::string_view>, std::string> AppLineAssembler::take(std::string_view& input) {
  if (line_taken_) {
    line_taken_ = false;
    if (line_.capacity() > kKeptLineCapacity)
      std::string().swap(line_);
    else
      line_.clear();
    checked_ = 0;
    invalid_ = false;
  }
  const auto feed = input.find('\n');
  const std::size_t count = feed == std::string_view::npos ? input.size() : feed + 1;
  if (line_.size() + count > kAppLineLimit) {
    line_.clear();
    checked_ = 0;
    invalid_ = false;
    return std::unexpected(std::string(kAppMessageTooLongText));
  }
  if (line_.size() + count > kWholeRoomFrom && line_.capacity() < kAppLineLimit) line_.reserve(kAppLineLimit);
  line_.append(input.substr(0, count));
  input.remove_prefix(count);
  if (feed == std::string_view::npos) {
    check_arrived();
    return std::nullopt;
  }
  line_taken_ = true;
  if (invalid_ || !common::text::is_valid_utf8(std::string_view(line_).substr(checked_))) {
    return std::unexpected(std::string(kInvalidAppEncodingText));
  }
  return std::string_view(line_);
}

// Checks what arrived of a line still under way up to its last whole
// character, so that a long line's end finds only its last piece to check.
// A bad sequence is noted and reported where the line ends, as before.
void AppLineAssembler::check_arrived() {
  const std::size_t end = line_.size();
  std::size_t boundary = end;
  // Back over the continuation bytes of a last character still arriving.
  for (std::size_t back = 1; back <= 4 && back <= end - checked_; ++back) {
    const auto byte = static_cast<unsigned char>(line_[end - back]);
    if ((byte & 0xC0) == 0x80) continue;
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (length > back) boundary = end - back;
    break;
  }
  if (!invalid_ && !common::text::is_valid_utf8(std::string_view(line_).substr(checked_, boundary - checked_))) {
    invalid_ = true;
  }
  checked_ = boundary;
}

std::string_view AppLineAssembler::unfinished() const {
  return line_taken_ ? std::string_view() : std::string_view(line_);
}

std::size_t AppLineAssembler::checked() const { return line_taken_ || invalid_ ? 0 : checked_; }

std::string AppLineAssembler::release_line() {
  if (!line_taken_) return {};
  line_taken_ = false;
  checked_ = 0;
  invalid_ = false;
  return std::exchange(line_, std::string());
}

std::optional<std::string> AppLineAssembler::finish() const {
  if (line_.empty() || line_taken_) return std::nullopt;
  return std::string(kIncompleteAppMessageText);
}

}  // namespace brackmoor::shell
