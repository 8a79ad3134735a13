/*
 * Turns the content of a tool result, a JSON value of varying shape, into a short text and sends
 * the images found in it to the host. collect_tool_result_content walks the value and fills a
 * collector with text, counts and flags for what was left out; tool_result_detail then makes the
 * text with its note lines from that collector. The collector serves one result, while the stream
 * state remembers across calls which images were shown and how many bytes they took. Depth, nodes,
 * string size, text length and images have limits, and what exceeds them is dropped and noted, not
 * raised as an error.
 */
#include "providers/claude/tool_result_content.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/text/base64.h"
#include "common/text/text.h"
#include "providers/native/cli_process.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <span>
#include <tuple>

namespace brackmoor::providers {

namespace bj = boost::json;

namespace {

constexpr int kDeepestToolResultDepth = 16;
// Counts levels, which are one ahead of depths: a walk from depth 0 starts at level 1, so 16
// result steps reach 17 and the next step is refused at 18.
constexpr int kToolResultLevelLimit = 18;
constexpr std::size_t kToolResultNodeLimit = 2048;
constexpr std::size_t kToolResultImagesTried = 16;
constexpr std::size_t kToolResultTextLimit = 7600;
// Leaves room for the full 7600 characters and all three omission notes: 59 + 54 + 27 characters
// and three line feeds make 7743.
constexpr std::size_t kToolResultDetailLimit = 8000;
constexpr std::size_t kToolResultStringBytes = 8'388'608;
// The padded Base64 length of 4 MiB: 4,194,304 bytes make 1,398,102 groups of four characters.
constexpr std::size_t kToolImageBase64Limit = 5'592'408;
constexpr std::uint64_t kShownImageBytesPerTurn = 20'971'520;
constexpr std::size_t kShownImagesRemembered = 256;

constexpr std::string_view kImageOmittedMarker = "[image omitted]";
constexpr std::string_view kImageResultNote = "Image result available.";
constexpr std::string_view kImageOmittedNote = "Image content omitted (unsupported, invalid, or oversized).";
constexpr std::string_view kContentOmittedNote = "Some tool result content omitted due to safety limits.";
constexpr std::string_view kTextTruncatedNote = "Tool result text truncated.";
constexpr std::string_view kToolFailedNote = "Tool result failed.";

// The members whose values hold further content, followed in this order.
constexpr std::string_view kContentContainers[] = {"content", "blocks", "parts", "items",
                                                   "images", "image", "attachments"};

struct ToolImageFormat {
  std::string_view media_type;
  bool (*signed_bytes)(const std::vector<std::uint8_t>& bytes);
};

bool image_bytes_at(const std::vector<std::uint8_t>& bytes, std::size_t at, std::string_view expected) {
  if (bytes.size() < at + expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Plain char may be signed, where 0x89 would be negative and could not equal the byte 137.
    if (bytes[at + i] != static_cast<std::uint8_t>(expected[i])) return false;
  }
  return true;
}

constexpr ToolImageFormat kToolImageFormats[] = {
    {"image/png", [](const std::vector<std::uint8_t>& bytes) { return image_bytes_at(bytes, 0, "\x89PNG\r\n\x1a\n"); }},
    {"image/jpeg", [](const std::vector<std::uint8_t>& bytes) { return image_bytes_at(bytes, 0, "\xFF\xD8\xFF"); }},
    {"image/webp", [](const std::vector<std::uint8_t>& bytes) { return image_bytes_at(bytes, 0, "RIFF") && image_bytes_at(bytes, 8, "WEBP"); }},
};

// Where an embedded data URL ends: at white space or at a character that
// closes the quoting or markup around it.
std::size_t data_url_end(std::string_view text, std::size_t from) {
  std::size_t at = from;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"' || c == '\'' || c == ')' || c == '<' || c == '>' || c == ']' || c == '}') return at;
    // Whole characters are tested, since white space can be longer than one byte in UTF-8; at
    // least one byte a round keeps the loop moving.
    const std::size_t length = std::max<std::size_t>(1, common::text::utf8_sequence_length(text.substr(at)));
    if (common::text::contains_whitespace(text.substr(at, length))) return at;
    at += length;
  }
  return at;
}

// Appends `segment` cleaned within the characters left; true when it lost
// none of its characters (removed escape sequences count as lost).
bool append_cleaned(ToolResultContent& collector, std::string_view segment) {
  const std::size_t budget = kToolResultTextLimit - collector.text_characters;
  const std::string cleaned = clean_cli_text(segment, budget);
  const std::size_t kept = common::text::count_scalars(cleaned);
  collector.text += cleaned;
  collector.text_characters += kept;
  if (kept < common::text::count_scalars(segment)) {
    collector.text_truncated = true;
    return false;
  }
  return true;
}

void collect_image_block(const bj::value& block, ToolResultContent& collector, ClaudeStreamState& state,
                         NativeHost& host, const std::string& tool_id) {
  ++collector.found;
  // Tries are counted, not successes: refused and repeated images use up the sixteen as well,
  // which bounds the decoding and hashing for one result.
  if (collector.images_tried >= kToolResultImagesTried) {
    collector.image_omitted = true;
    return;
  }
  ++collector.images_tried;
  const auto image = read_image_block(block);
  if (image && emit_tool_image_once(state, host, tool_id, *image)) {
    collector.image_shown = true;
  } else {
    collector.image_omitted = true;
  }
}

// A text that looks like JSON is read as content of its own; when that
// yields nothing, the text itself is kept.
void collect_json_text(const bj::string& text, int level, ToolResultContent& collector, ClaudeStreamState& state,
                       NativeHost& host, const std::string& tool_id) {
  if (text.size() > kToolResultStringBytes) {
    collector.content_omitted = true;
    return;
  }
  auto parsed = common::json::parse(text);
  if (!parsed || !(parsed->is_object() || parsed->is_array())) {
    collector.content_omitted = true;
    return;
  }
  // A snapshot of what the walk can find or leave out. {"content":[]} raises found, so it counts
  // as understood and its raw text is not shown; an omission likewise keeps the raw text, with the
  // dropped part in it, out of the detail.
  const auto seen = [&collector] {
    return std::tuple(collector.found, collector.media_like, collector.content_omitted, collector.image_omitted);
  };
  const auto before = seen();
  collect_tool_result_content(*parsed, level, collector, state, host, tool_id);
  if (seen() == before) append_tool_result_text(collector, text);
}

}  // namespace

void collect_tool_result_content(const bj::value& content, int depth, ToolResultContent& collector,
                                 ClaudeStreamState& state, NativeHost& host, const std::string& tool_id) {
  if (depth > kDeepestToolResultDepth) {
    collector.content_omitted = true;
    return;
  }
  // Children are collected at this level, so steps along a result chain also count against the
  // depth of what lies below them: after one result from depth 0, a container's value is read at
  // depth 2.
  int level = depth + 1;
  const bj::value* value = &content;
  // One value a round; a "result" member starts the next round one level down.
  while (true) {
    if (collector.nodes >= kToolResultNodeLimit) {
      collector.content_omitted = true;
      return;
    }
    ++collector.nodes;
    switch (value->kind()) {
      case bj::kind::array:
        for (const bj::value& element : value->get_array()) {
          collect_tool_result_content(element, level, collector, state, host, tool_id);
          // Checked here too, so a long array ends at the limit instead of making a refused call
          // for each remaining element.
          if (collector.nodes >= kToolResultNodeLimit) {
            collector.content_omitted = true;
            return;
          }
        }
        return;
      case bj::kind::string: {
        const bj::string& text = value->get_string();
        const std::string_view start = common::text::trim(text);
        if (start.starts_with('{') || start.starts_with('[')) {
          collect_json_text(text, level, collector, state, host, tool_id);
        } else if (text.size() <= kToolResultStringBytes) {
          append_tool_result_text(collector, text);
        } else {
          collector.content_omitted = true;
        }
        return;
      }
      case bj::kind::object:
        break;
      default:
        return;
    }
    const bj::object& object = value->get_object();
    if (common::json::text_member(object, "type") == "image") {
      collect_image_block(*value, collector, state, host, tool_id);
      return;
    }
    // These steps fix the order of the lines: the object's own text first, then the containers in
    // table order, and a result last.
    if (const auto text = common::json::string_member(object, "text")) append_tool_result_text(collector, *text);
    bool container = false;
    for (std::string_view key : kContentContainers) {
      if (const bj::value* child = object.if_contains(key)) {
        container = true;
        ++collector.found;
        collect_tool_result_content(*child, level, collector, state, host, tool_id);
      }
    }
    if (const bj::value* result = object.if_contains("result")) {
      ++collector.found;
      ++level;
      if (level >= kToolResultLevelLimit) {
        collector.content_omitted = true;
        return;
      }
      value = result;
      continue;
    }
    // Reached only without a result member. Media fields count as omitted content when no
    // container stands beside them; {"source":"x","content":"kept"} gives no note.
    if (!container && (object.contains("source") || object.contains("data") || object.contains("media_type"))) {
      ++collector.media_like;
      collector.content_omitted = true;
    }
    return;
  }
}

// Starts each piece on a new line and puts a marker in place of each embedded image URL it
// reaches. A piece that no longer fits still counts as found.
void append_tool_result_text(ToolResultContent& collector, std::string_view piece) {
  if (piece.empty()) return;
  ++collector.found;
  if (collector.text_characters >= kToolResultTextLimit) {
    collector.text_truncated = true;
    return;
  }
  if (!collector.text.empty()) {
    // A separator with no room after it would only end the text in a line feed.
    if (collector.text_characters == kToolResultTextLimit - 1) {
      collector.text_truncated = true;
      return;
    }
    collector.text += '\n';
    ++collector.text_characters;
  }
  constexpr std::string_view kDataImage = "data:image/";
  std::size_t at = 0;
  while (true) {
    const std::size_t url = piece.find(kDataImage, at);
    if (url == std::string_view::npos) {
      append_cleaned(collector, piece.substr(at));
      return;
    }
    if (!append_cleaned(collector, piece.substr(at, url - at))) return;
    if (!append_cleaned(collector, kImageOmittedMarker)) return;
    // The search goes on at the character that ended the URL, which stays in the text: a closing
    // quote is kept behind the marker.
    at = data_url_end(piece, url + kDataImage.size());
  }
}

std::string tool_result_detail(const ToolResultContent& collector, bool failed) {
  std::string detail = collector.text;
  // Set before the notes are added, so it appears whenever no text came out, even beside an
  // omission note.
  if (detail.empty() && collector.image_shown) detail = kImageResultNote;
  const auto add_line = [&detail](std::string_view line) {
    if (!detail.empty()) detail += '\n';
    detail += line;
  };
  if (collector.image_omitted) add_line(kImageOmittedNote);
  if (collector.content_omitted) add_line(kContentOmittedNote);
  if (collector.text_truncated) add_line(kTextTruncatedNote);
  if (!collector.text_truncated && failed && detail.empty()) detail = kToolFailedNote;
  return clean_cli_text(detail, kToolResultDetailLimit);
}

// Returns an image only for a base64 source whose media type is in the table and whose bytes start
// with that type's signature; it neither emits nor counts anything.
std::optional<ToolResultImage> read_image_block(const bj::value& block) {
  const auto* object = block.if_object();
  const bj::value* source_value = object != nullptr ? object->if_contains("source") : nullptr;
  const auto* source = source_value != nullptr ? source_value->if_object() : nullptr;
  if (source == nullptr || common::json::text_member(*source, "type") != "base64") return std::nullopt;
  const std::string_view media_type = common::json::text_member(*source, "media_type");
  const ToolImageFormat* format = nullptr;
  for (const ToolImageFormat& candidate : kToolImageFormats) {
    if (candidate.media_type == media_type) format = &candidate;
  }
  if (format == nullptr) return std::nullopt;
  const auto data = common::json::string_member(*source, "data");
  if (!data) return std::nullopt;
  const auto bytes = decode_base64_strict(*data);
  if (!bytes || !format->signed_bytes(*bytes)) return std::nullopt;

  ToolResultImage image;
  image.data_url.reserve(5 + media_type.size() + 8 + data->size());
  image.data_url.append("data:").append(media_type).append(";base64,").append(*data);
  common::crypto::Sha256 hasher;
  hasher.update(std::span<const std::uint8_t>(*bytes));
  image.digest = hasher.finish();
  image.decoded_bytes = bytes->size();
  return image;
}

std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
  if (text.empty() || text.size() > kToolImageBase64Limit) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && text.size() > padding && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view body = text.substr(0, text.size() - padding);
  // At most two = are stripped, so a third is still at the end of the body: QQ=== leaves QQ=.
  if (body.empty() || body.ends_with('=')) return std::nullopt;
  const std::size_t rest = body.size() % 4;
  // One = needs three characters over, two need two; without padding any remainder but one will
  // do. QUI= has rest 3 and passes, QQ= has rest 2 and fails.
  const bool fits = padding == 1 ? rest == 3 : padding == 2 ? rest == 2 : rest != 1;
  if (!fits) return std::nullopt;
  // The common decoder takes only the padded form: the missing "=" are
  // added for a text given without them.
  std::expected<std::vector<std::uint8_t>, std::string> bytes;
  if (padding == 0 && rest != 0) {
    std::string padded(body);
    padded.append(4 - rest, '=');
    bytes = common::text::base64_decode(padded);
  } else {
    bytes = common::text::base64_decode(text);
  }
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Returns true when the image counts as shown, newly or from before, and false when the bytes left
// for the turn do not allow it.
bool emit_tool_image_once(ClaudeStreamState& state, NativeHost& host, const std::string& tool_id,
                          const ToolResultImage& image) {
  std::string key;
  key.reserve(tool_id.size() + 1 + image.digest.size());
  key.append(tool_id).push_back('\0');
  key.append(reinterpret_cast<const char*>(image.digest.data()), image.digest.size());
  // Comes before the budget check, so a repeat succeeds even with no bytes left.
  if (state.shown_images.contains(key)) return true;
  // Compares with what is left instead of adding, and min keeps the unsigned difference from
  // wrapping: with 20,000,000 bytes used, 971,520 remain and a larger image is refused.
  if (image.decoded_bytes > kShownImageBytesPerTurn - std::min(state.image_bytes, kShownImageBytesPerTurn)) {
    return false;
  }
  // Set and queue hold the same keys: the set answers lookups, the queue gives the oldest to drop.
  // The key must leave the set first, since pop_front destroys the string it is looked up by.
  if (state.shown_queue.size() >= kShownImagesRemembered) {
    state.shown_images.erase(state.shown_queue.front());
    state.shown_queue.pop_front();
  }
  state.image_bytes += image.decoded_bytes;
  state.shown_images.insert(key);
  state.shown_queue.push_back(std::move(key));
  emit_native_event(host, native_event::BrowserImage{image.data_url});
  return true;
}

}  // namespace brackmoor::providers
