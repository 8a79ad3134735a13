/*
 * Builds one flat array of content blocks, opening with the instructions under a heading, so that
 * a whole conversation fits into a single prompt request. Roles survive only as text at the start
 * of each block, and an image follows the message it belongs to.
 */
#include "providers/devin/devin_prompt.h"

#include <boost/json/object.hpp>

#include <string>

namespace brackmoor::providers {
namespace {

constexpr std::string_view kDevinInstructionsHeading = "Wrenhollow application instructions:\n";
constexpr std::string_view kDataUrlStart = "data:";
constexpr std::string_view kBase64Marker = ";base64,";

boost::json::object text_block(std::string text) {
  boost::json::object block;
  block["type"] = "text";
  block["text"] = std::move(text);
  return block;
}

// Only a data URL carries its bytes inline; anything else has nothing to send.
std::optional<boost::json::object> image_block(std::string_view image) {
  // "data:image/png;base64,AAAA" is cut at the marker into the type "image/png" and the payload
  // "AAAA". The payload is passed on as it stands, without being decoded.
  const auto marker = image.find(kBase64Marker);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string_view head = image.substr(0, marker);
  if (head.size() < kDataUrlStart.size() || !head.starts_with(kDataUrlStart)) return std::nullopt;
  boost::json::object block;
  block["type"] = "image";
  block["mimeType"] = head.substr(kDataUrlStart.size());
  block["data"] = image.substr(marker + kBase64Marker.size());
  return block;
}

}  // namespace

boost::json::array build_devin_prompt(std::string_view system_text, const std::vector<NativeMessage>& messages) {
  boost::json::array blocks;
  blocks.push_back(text_block(std::string(kDevinInstructionsHeading) + std::string(system_text)));
  for (const NativeMessage& message : messages) {
    blocks.push_back(text_block(message.role + ":\n" + message.content));
    for (const std::string& image : message.images) {
      // A skipped image leaves no trace in the prompt; the message's text block is still sent.
      if (auto block = image_block(image)) blocks.push_back(std::move(*block));
    }
  }
  return blocks;
}

}  // namespace brackmoor::providers
