#include "shell/link/native_frames.h"

#include "common/text/text.h"

namespace brackmoor::shell {

std::expected<std::optional<std::string>, std::string> AppLineAssembler::take(std::string_view& input) {
  const auto feed = input.find('\n');
  const std::size_t count = feed == std::string_view::npos ? input.size() : feed + 1;
  if (line_.size() + count > kAppLineLimit) {
    line_.clear();
    return std::unexpected(std::string(kAppMessageTooLongText));
  }
  line_.append(input.substr(0, count));
  input.remove_prefix(count);
  if (feed == std::string_view::npos) return std::nullopt;
  std::string line = std::move(line_);
  line_.clear();
  if (!common::text::is_valid_utf8(line)) return std::unexpected(std::string(kInvalidAppEncodingText));
  return line;
}

std::optional<std::string> AppLineAssembler::finish() const {
  if (line_.empty()) return std::nullopt;
  return std::string(kIncompleteAppMessageText);
}

}  // namespace brackmoor::shell
