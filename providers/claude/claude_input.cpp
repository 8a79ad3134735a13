#include "providers/claude/claude_input.h"

#include "common/json/json.h"
#include "common/text/ids.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <optional>

namespace brackmoor::providers {

namespace bj = boost::json;

namespace {

constexpr std::size_t kClaudeImageBase64Limit = 20'000'000;
constexpr std::size_t kClaudeContentBytesLimit = 25'165'824;
constexpr std::string_view kClaudeInputMediaTypes[] = {"image/png", "image/jpeg", "image/webp", "image/gif"};

bool is_base64_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The image item of one data URL, when it is a bounded base64 image of an
// accepted type; its bytes are not examined.
std::optional<bj::object> image_item(std::string_view url) {
  constexpr std::string_view kData = "data:";
  constexpr std::string_view kBase64 = ";base64,";
  if (!url.starts_with(kData)) return std::nullopt;
  const std::size_t marker = url.find(kBase64);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string_view media_type = url.substr(kData.size(), marker - kData.size());
  bool accepted = false;
  for (std::string_view type : kClaudeInputMediaTypes) accepted = accepted || type == media_type;
  if (!accepted) return std::nullopt;
  const std::string_view data = url.substr(marker + kBase64.size());
  if (data.size() > kClaudeImageBase64Limit) return std::nullopt;
  std::string_view body = data;
  while (body.ends_with('=')) body.remove_suffix(1);
  if (body.empty() || data.size() - body.size() > 2) return std::nullopt;
  for (char c : body) {
    if (!is_base64_character(c)) return std::nullopt;
  }
  bj::object source;
  source["type"] = "base64";
  source["media_type"] = media_type;
  source["data"] = data;
  bj::object item;
  item["type"] = "image";
  item["source"] = std::move(source);
  return item;
}

}  // namespace

std::expected<bj::object, ProviderError> build_claude_user_line(std::string_view text,
                                                                const std::vector<NativeMessage>& messages) {
  bj::array content;
  content.push_back(bj::object{{"type", "text"}, {"text", text}});
  for (const NativeMessage& message : messages) {
    for (const std::string& url : message.images) {
      auto item = image_item(url);
      if (!item) return std::unexpected(new_provider_error(kProviderErrorInvalid, std::string(kClaudeImageInputText)));
      content.emplace_back(std::move(*item));
    }
  }
  bj::value list(std::move(content));
  if (!common::json::measure(list, kClaudeContentBytesLimit)) {
    return std::unexpected(new_provider_error(kProviderErrorUnterminated, std::string(kClaudeInputLimitText)));
  }
  bj::object message;
  message["role"] = "user";
  message["content"] = std::move(list);
  bj::object line;
  line["type"] = "user";
  line["uuid"] = common::text::new_uuid_v4();
  line["session_id"] = "";
  line["parent_tool_use_id"] = nullptr;
  line["message"] = std::move(message);
  return line;
}

std::string label_history_message(const NativeMessage& message) {
  const std::string_view label = message.role == "assistant" ? "Assistant"
                                 : message.role == "user"    ? "User"
                                                             : "Historical tool evidence";
  std::string out;
  out.reserve(label.size() + 2 + message.content.size());
  out.append(label).append(":\n").append(message.content);
  return out;
}

std::expected<bj::object, ProviderError> build_claude_history_line(const std::vector<NativeMessage>& messages) {
  std::string history;
  for (const NativeMessage& message : messages) {
    if (!history.empty()) history += "\n\n";
    history += label_history_message(message);
  }
  return build_claude_user_line(history, messages);
}

}  // namespace brackmoor::providers
