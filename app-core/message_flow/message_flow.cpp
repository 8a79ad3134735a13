#include "app-core/message_flow/message_flow.h"

#include "common/json/json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brackmoor::core {

namespace {

/// Titles of activities that belong with a browser image just shown.
constexpr std::array<std::string_view, 6> kImageActivityPhrases = {
    "browser_snapshot", "screenshot", "screen capture", "reading image text", "describing image", "image record saved"};

constexpr char flow_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// Whether `text`, with only ASCII capitals made small, contains `phrase`
/// (itself small). Bytes of other characters compare as they are.
bool flow_contains_ascii_folded(std::string_view text, std::string_view phrase) {
  if (phrase.size() > text.size()) return false;
  for (std::size_t start = 0; start + phrase.size() <= text.size(); ++start) {
    std::size_t i = 0;
    while (i < phrase.size() && flow_ascii_lower(text[start + i]) == phrase[i]) ++i;
    if (i == phrase.size()) return true;
  }
  return false;
}

bool is_image_activity_title(std::string_view title) {
  for (std::string_view phrase : kImageActivityPhrases) {
    if (flow_contains_ascii_folded(title, phrase)) return true;
  }
  return false;
}

/// The position of a list's last element; 0 when the list is missing or empty.
std::int64_t last_position(const HeapOptional<bj::array>& list) {
  return list && !list->empty() ? static_cast<std::int64_t>(list->size() - 1) : 0;
}

/// The block's list under `key` when it is one. A hand-edited block whose
/// member is something else takes nothing; a new block starts instead.
bj::array* block_list(bj::object& block, std::string_view key) {
  bj::value* value = block.if_contains(key);
  return value ? value->if_array() : nullptr;
}

void append_text(bj::object& block, std::string_view delta) {
  bj::value& text = block["text"];
  if (bj::string* old = text.if_string()) {
    // In place: a streamed answer grows its block one delta at a time.
    old->append(delta);
  } else {
    text = delta;
  }
}

/// A new "text" block (with its block id) or "thinking" block (without).
void append_written_block(bj::array& flow, std::string_view type, std::string_view delta,
                          std::optional<bj::value> block_id) {
  bj::object block(flow.storage());
  block.reserve(3);
  block.emplace("type", type);
  block.emplace("text", delta);
  if (block_id) block.emplace("blockId", std::move(*block_id));
  flow.emplace_back(std::move(block));
}

/// A new block holding one position in its "indices".
void append_indexed_block(bj::array& flow, std::string_view type, std::int64_t position) {
  bj::object block(flow.storage());
  block.reserve(2);
  block.emplace("type", type);
  bj::array indices(flow.storage());
  indices.emplace_back(position);
  block.emplace("indices", std::move(indices));
  flow.emplace_back(std::move(block));
}

/// Appends `position` to the last block's list under `key` when that block
/// is of `type` and the list is sound; otherwise starts a new block.
void merge_or_append_indexed(bj::array& flow, bj::object* last, std::string_view last_type, std::string_view type,
                             std::int64_t position) {
  if (last && last_type == type) {
    if (bj::array* indices = block_list(*last, "indices")) {
      indices->emplace_back(position);
      return;
    }
  }
  append_indexed_block(flow, type, position);
}

}  // namespace

void build_message_flow(Message& message, const bj::object& event) {
  if (!message.flow) return;
  bj::array& flow = *message.flow;
  bj::object* last = flow.empty() ? nullptr : flow.back().if_object();
  std::optional<std::string_view> last_type;
  if (last) {
    if (const bj::value* type = last->if_contains("type"); type && type->is_string()) last_type = type->get_string();
  }
  const std::string_view type = common::json::text_member(event, "type");

  if (type == "delta") {
    const std::string_view delta = common::json::text_member(event, "delta");
    if (delta.empty()) return;
    const bj::value* block_id = event.if_contains("blockId");
    if (block_id && block_id->is_null()) block_id = nullptr;
    if (last && last_type == "text") {
      const bj::value* last_id = last->if_contains("blockId");
      if (!block_id || (last_id && *last_id == *block_id)) {
        append_text(*last, delta);
        return;
      }
    }
    append_written_block(flow, "text", delta, block_id ? *block_id : bj::value(nullptr));
  } else if (type == "thinking") {
    const std::string_view delta = common::json::text_member(event, "delta");
    if (delta.empty()) return;
    if (last && last_type == "thinking") {
      append_text(*last, delta);
      return;
    }
    append_written_block(flow, "thinking", delta, std::nullopt);
  } else if (type == "status") {
    bj::object block(flow.storage());
    block.reserve(3);
    block.emplace("type", "status");
    block.emplace("label", common::json::member_or_null(event, "label"));
    block.emplace("detail", common::json::member_or_null(event, "detail"));
    flow.emplace_back(std::move(block));
  } else if (type == "activity") {
    const std::int64_t position = last_position(message.activities);
    if (last && last_type == "images" && is_image_activity_title(common::json::text_member(event, "title"))) {
      // The list is added on first use; a member that is not a list takes
      // nothing, and the activity starts a block of its own below.
      bj::value* activities = last->if_contains("activities");
      if (!activities) activities = &last->emplace("activities", bj::array(flow.storage())).first->value();
      if (bj::array* list = activities->if_array()) {
        list->emplace_back(position);
        return;
      }
    }
    merge_or_append_indexed(flow, last, last_type.value_or(""), "activity", position);
  } else if (type == "file-change") {
    merge_or_append_indexed(flow, last, last_type.value_or(""), "changes", last_position(message.changes));
  } else if (type == "browser-image") {
    merge_or_append_indexed(flow, last, last_type.value_or(""), "images", last_position(message.images));
  }
}

}  // namespace brackmoor::core
