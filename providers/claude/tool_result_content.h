// The content of a Claude Code tool result turned into a bounded text for the
// activity list, with each image the tool returned shown once per turn.
// Every limit, parse failure and unsupported item becomes a flag and, in the
// detail text, a fixed note line.
#pragma once

#include "providers/claude/claude_records.h"

#include <boost/json/fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::providers {

/// What the walk of one tool result collected.
struct ToolResultContent {
  /// Pieces separated by one line feed; at most 7600 characters.
  std::string text;
  /// The characters in `text`, kept beside it.
  std::size_t text_characters = 0;
  /// Values visited.
  std::size_t nodes = 0;
  /// Text pieces, image blocks and containers followed.
  std::size_t found = 0;
  std::size_t images_tried = 0;
  /// Objects that look like media but are no image block.
  std::size_t media_like = 0;
  bool text_truncated = false;
  bool content_omitted = false;
  bool image_omitted = false;
  bool image_shown = false;
};

/// One image block of a tool result, checked.
struct ToolResultImage {
  /// "data:" + media type + ";base64," + the Base64 text as given.
  std::string data_url;
  std::array<std::uint8_t, 32> digest{};
  std::uint64_t decoded_bytes = 0;
};

/// Walks `content` (call with depth 0) into `collector`, showing images of
/// the tool `tool_id` through `host` once per turn.
void collect_tool_result_content(const boost::json::value& content, int depth, ToolResultContent& collector,
                                 ClaudeStreamState& state, NativeHost& host, const std::string& tool_id);

/// Appends one text piece within the text's limit, each embedded image data
/// URL replaced by "[image omitted]".
void append_tool_result_text(ToolResultContent& collector, std::string_view piece);

/// The activity detail: the text and the note lines of what was left out.
std::string tool_result_detail(const ToolResultContent& collector, bool failed);

/// A base64 PNG, JPEG or WebP block whose bytes carry the format's
/// signature; nothing otherwise.
std::optional<ToolResultImage> read_image_block(const boost::json::value& block);

/// Standard Base64 of at most 5,592,408 characters (4 MiB decoded), with or
/// without its padding, unused bits zero; nothing for anything else.
std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

/// Shows `image` for `tool_id` unless it was shown already; false when the
/// turn's 20 MiB of shown images would be passed.
bool emit_tool_image_once(ClaudeStreamState& state, NativeHost& host, const std::string& tool_id,
                          const ToolResultImage& image);

}  // namespace brackmoor::providers
