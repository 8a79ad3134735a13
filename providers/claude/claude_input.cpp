/*
 * Builds the JSON object that carries a turn's text and images to the program. Both line builders
 * end in build_claude_user_line: a history is first flattened into one labelled text and then
 * takes the same path. Every image is checked and the content list measured before any image is
 * copied, so a refused turn costs no large image copy. Until then the images are views into the
 * messages' strings, which must stay alive and unchanged during the call.
 */
#include "providers/claude/claude_input.h"

#include "common/json/json.h"
#include "common/text/ids.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <optional>

namespace brackmoor::providers {

namespace bj = boost::json;

namespace {

// Counts Base64 characters, padding included, so an image holds at most 15,000,000 bytes. Two
// images that each fit can still pass the list limit below.
constexpr std::size_t kClaudeImageBase64Limit = 20'000'000;
constexpr std::size_t kClaudeContentBytesLimit = 25'165'824;
constexpr std::string_view kClaudeInputMediaTypes[] = {"image/png", "image/jpeg", "image/webp", "image/gif"};

// The size sum in content_list_bytes relies on this set: a quote or control character let in here
// would be written longer than it is counted.
bool is_input_base64_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// One attached image: views into its data URL.
struct InputImage {
  std::string_view media_type;
  std::string_view data;
};

// The media type and Base64 text of a bounded base64 data URL of an
// accepted type; its bytes are not examined.
std::optional<InputImage> read_input_image(std::string_view url) {
  constexpr std::string_view kData = "data:";
  constexpr std::string_view kBase64 = ";base64,";
  if (!url.starts_with(kData)) return std::nullopt;
  // The marker cannot start inside "data:", so the subtraction below cannot wrap. A parameter
  // stays in the type: "image/png;charset=x" matches no accepted type and is refused.
  const std::size_t marker = url.find(kBase64);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string_view media_type = url.substr(kData.size(), marker - kData.size());
  bool accepted = false;
  for (std::string_view type : kClaudeInputMediaTypes) accepted = accepted || type == media_type;
  if (!accepted) return std::nullopt;
  const std::string_view data = url.substr(marker + kBase64.size());
  // Checked before the loop over the characters, which bounds that work.
  if (data.size() > kClaudeImageBase64Limit) return std::nullopt;
  std::string_view body = data;
  while (body.ends_with('=')) body.remove_suffix(1);
  // At most two padding characters, and not padding alone: "QQ==" passes, "Q===" and "==" do not.
  // An "=" in the middle fails in the loop below.
  if (body.empty() || data.size() - body.size() > 2) return std::nullopt;
  for (char c : body) {
    if (!is_input_base64_character(c)) return std::nullopt;
  }
  return InputImage{media_type, data};
}

bj::object image_item(const InputImage& image) {
  bj::object source;
  source["type"] = "base64";
  source["media_type"] = image.media_type;
  // Copies the text into the JSON value; given an empty view, the same function yields the form
  // that content_list_bytes measures.
  source["data"] = image.data;
  bj::object item;
  item["type"] = "image";
  item["source"] = std::move(source);
  return item;
}

// The written size of the content list, or nothing past the limit. Base64
// text needs no escapes, so an image item's size is its empty form's plus
// its data; no copy of an image is made before the list is known to fit.
std::optional<std::size_t> content_list_bytes(const bj::value& text_item, const std::vector<InputImage>& images) {
  auto total = common::json::measure(text_item, kClaudeContentBytesLimit);
  if (!total) return std::nullopt;
  *total += 2;  // the brackets
  // Each image adds a comma, its empty form and its data. Written without spaces, the text "hi"
  // takes 27 + 2 bytes and a PNG of four Base64 characters 1 + 78 + 4, together 112.
  for (const InputImage& image : images) {
    const auto empty = common::json::measure(image_item(InputImage{image.media_type, {}}), kClaudeContentBytesLimit);
    if (!empty) return std::nullopt;
    *total += 1 + *empty + image.data.size();
    if (*total > kClaudeContentBytesLimit) return std::nullopt;
  }
  // Needed for a list without images, where the brackets alone can pass the limit.
  if (*total > kClaudeContentBytesLimit) return std::nullopt;
  return total;
}

}  // namespace

std::expected<bj::object, ProviderError> build_claude_user_line(std::string_view text,
                                                                const std::vector<NativeMessage>& messages) {
  std::vector<InputImage> images;
  for (const NativeMessage& message : messages) {
    for (const std::string& url : message.images) {
      // One bad image fails the whole call, whichever message it belongs to.
      const auto image = read_input_image(url);
      if (!image) return std::unexpected(new_provider_error(kProviderErrorInvalid, std::string(kClaudeImageInputText)));
      images.push_back(*image);
    }
  }
  bj::value text_item = bj::object{{"type", "text"}, {"text", text}};
  // Only the content list counts towards the limit, not the members put around it below.
  if (!content_list_bytes(text_item, images)) {
    return std::unexpected(new_provider_error(kProviderErrorUnterminated, std::string(kClaudeInputLimitText)));
  }
  bj::array content;
  content.reserve(1 + images.size());
  content.push_back(std::move(text_item));
  for (const InputImage& image : images) content.emplace_back(image_item(image));

  bj::object message;
  message["role"] = "user";
  message["content"] = std::move(content);
  bj::object line;
  line["type"] = "user";
  // New on each call, so two lines built from the same messages differ.
  line["uuid"] = common::text::new_uuid_v4();
  line["session_id"] = "";
  line["parent_tool_use_id"] = nullptr;
  line["message"] = std::move(message);
  return line;
}

std::string label_history_message(const NativeMessage& message) {
  // The match is exact; any other role, "system" included, gets the third label.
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
    // A labelled message is never empty, so an empty history means this is the first one, even if
    // a message has no content.
    if (!history.empty()) history += "\n\n";
    history += label_history_message(message);
  }
  // The images follow the whole text as items of their own, in message order; nothing added to the
  // text marks which message they came from.
  return build_claude_user_line(history, messages);
}

}  // namespace brackmoor::providers
