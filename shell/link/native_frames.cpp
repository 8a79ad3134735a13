#include "shell/link/native_frames.h"

#include "common/text/text.h"

namespace brackmoor::shell {

namespace {

// Storage kept between lines up to this size; a rare longer line gives its
// storage back once the next line begins.
constexpr std::size_t kKeptLineCapacity = 16 * 1024 * 1024;

}  // namespace

std::expected<std::optional<std::string_view>, std::string> AppLineAssembler::take(std::string_view& input) {
  if (line_taken_) {
    line_taken_ = false;
    if (line_.capacity() > kKeptLineCapacity)
      std::string().swap(line_);
    else
      line_.clear();
  }
  const auto feed = input.find('\n');
  const std::size_t count = feed == std::string_view::npos ? input.size() : feed + 1;
  if (line_.size() + count > kAppLineLimit) {
    line_.clear();
    return std::unexpected(std::string(kAppMessageTooLongText));
  }
  line_.append(input.substr(0, count));
  input.remove_prefix(count);
  if (feed == std::string_view::npos) return std::nullopt;
  line_taken_ = true;
  if (!common::text::is_valid_utf8(line_)) return std::unexpected(std::string(kInvalidAppEncodingText));
  return std::string_view(line_);
}

std::optional<std::string> AppLineAssembler::finish() const {
  if (line_.empty() || line_taken_) return std::nullopt;
  return std::string(kIncompleteAppMessageText);
}

}  // namespace brackmoor::shell
