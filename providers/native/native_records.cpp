// The JSON forms of the records a driver exchanges with the engine, and the
// conversions of the turn request's transcript and tool list into them.
#include "providers/native/native_records.h"

#include "common/json/json.h"
#include "common/json/record_reader.h"
#include "common/text/text.h"

#include <array>

namespace brackmoor::providers {

namespace {

namespace bj = boost::json;

constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters.";

/// The kinds' names, in the order of NativeEvent's alternatives.
constexpr std::array<std::string_view, 12> kNativeEventTypes = {
    "delta",          "thinking",   "usage",          "activity",
    "browser-image",  "operational-tool", "plan",     "file-change",
    "model-resolved", "native-compaction-policy", "account-limits-changed", "steer-ready",
};
// Ties the table's length to the variant, since native_event_type uses the variant's index as the
// subscript. Only the counts are compared: two names in the wrong order still compile, so a new
// kind goes at the same position in both lists.
static_assert(kNativeEventTypes.size() == std::variant_size_v<NativeEvent>);

// For members that are present even without a text: an absent one is written as null, where
// optional members such as "callId" are left out altogether.
bj::value text_or_null(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

// Emplaced rather than assigned: a delta is the commonest event, and an
// assignment builds each member twice.
void put_delta(bj::object& out, std::string_view delta, std::optional<std::string_view> block_id) {
  // emplace keeps a member that already exists, so the table must come in without "delta" or
  // "blockId"; event_table supplies one holding just "type".
  out.emplace("delta", delta);
  if (block_id) out.emplace("blockId", *block_id);
}
// The put_payload overloads are picked by std::visit in native_event_json, so a kind added to
// NativeEvent without its own overload does not compile. The views made here borrow the event's
// texts for the length of the call.
void put_payload(bj::object& out, const native_event::Delta& event) {
  put_delta(out, event.delta, event.block_id ? std::optional<std::string_view>(*event.block_id) : std::nullopt);
}
// Uses the same member name as a Delta, so only "type" tells the two apart.
void put_payload(bj::object& out, const native_event::Thinking& event) { out["delta"] = event.delta; }
void put_payload(bj::object& out, const native_event::Usage& event) { out["usage"] = event.usage; }
void put_payload(bj::object& out, const native_event::Activity& event) {
  out["title"] = event.title;
  out["detail"] = event.detail;
  // An absent status or call id leaves its member out; neither is written as null.
  if (event.status) out["status"] = *event.status;
  if (event.call_id) out["callId"] = *event.call_id;
}
void put_payload(bj::object& out, const native_event::BrowserImage& event) { out["image"] = event.image; }
void put_payload(bj::object& out, const native_event::OperationalTool& event) {
  out["command"] = event.command;
  out["result"] = event.result;
}
void put_payload(bj::object& out, const native_event::Plan& event) {
  // Unlike an activity's status, the explanation is always written, as null when there is none.
  out["explanation"] = text_or_null(event.explanation);
  out["plan"] = event.plan;
}
void put_payload(bj::object& out, const native_event::FileChange& event) {
  out["itemId"] = event.item_id;
  out["status"] = event.status;
  out["changes"] = event.changes;
}
void put_payload(bj::object& out, const native_event::ModelResolved& event) {
  out["modelId"] = event.model_id;
  out["requestedModelId"] = event.requested_model_id;
  out["reason"] = event.reason;
}
void put_payload(bj::object& out, const native_event::CompactionPolicy& event) { out["policy"] = event.policy; }
// The kind's name is the whole message, but std::visit still needs an overload for it.
void put_payload(bj::object&, const native_event::AccountLimitsChanged&) {}
void put_payload(bj::object& out, const native_event::SteerReady& event) { out["ready"] = event.ready; }

/// An event's table with its type, roomy enough for a delta's three members
/// and the two ids the turn adds, so a stream of deltas does not regrow it.
bj::object event_table(std::string_view type) {
  bj::object out;
  out.reserve(5);
  out.emplace("type", type);
  return out;
}

/// One tool of the request's list, read as the ToolDefinition reader reads it.
common::json::RecordResult<ToolDefinition> read_tool_definition(const bj::value& value) {
  auto object = common::json::as_record(value, "struct ToolDefinition");
  if (!object) return std::unexpected(object.error());
  ToolDefinition tool;
  auto name = common::json::required_string(**object, "name");
  if (!name) return std::unexpected(name.error());
  tool.name = std::move(*name);
  // A missing description leaves the text empty, but one that is present must be a string: null or
  // a number fails the tool.
  if (const bj::value* description = (*object)->if_contains("description")) {
    const bj::string* text = description->if_string();
    if (text == nullptr) return std::unexpected(common::json::invalid_type(*description, "a string"));
    tool.description = std::string(*text);
  }
  tool.parameters = common::json::member_or_null(**object, "parameters");
  return tool;
}

}  // namespace

// The comparison is exact, so "Full" or "read " gives none rather than falling back to some level;
// the caller decides what none means.
std::optional<NativeAccess> parse_native_access(std::string_view text) {
  if (text == "read") return NativeAccess::Read;
  if (text == "ask") return NativeAccess::Ask;
  if (text == "workspace") return NativeAccess::Workspace;
  if (text == "full") return NativeAccess::Full;
  return std::nullopt;
}

bj::object native_message_json(const NativeMessage& message) {
  bj::object out;
  out["role"] = message.role;
  out["content"] = message.content;
  // A message without images has no "images" member at all; native_messages_from_json reads that
  // and an empty array alike.
  if (!message.images.empty()) {
    bj::array images;
    for (const auto& image : message.images) images.emplace_back(image);
    out["images"] = std::move(images);
  }
  return out;
}

bj::object tool_definition_json(const ToolDefinition& tool) {
  bj::object out;
  out["name"] = tool.name;
  out["description"] = tool.description;
  out["parameters"] = tool.parameters;
  return out;
}

common::Result<bj::object> approval_request_json(const ApprovalRequest& request) {
  const std::string& path = request.path.native();
  // The path's raw bytes go into a JSON string, which has to be UTF-8, so they are checked before
  // anything is built and a bad path yields no partial object.
  if (!common::text::is_valid_utf8(path)) {
    return std::unexpected(common::CoreError::storage(std::string(kInvalidPathText)));
  }
  bj::object out;
  out["chatId"] = text_or_null(request.chat_id);
  out["title"] = request.title;
  out["detail"] = request.detail;
  out["path"] = path;
  if (request.call_id) out["callId"] = *request.call_id;
  return out;
}

bj::object question_option_json(const QuestionOption& option) {
  bj::object out;
  out["label"] = option.label;
  out["description"] = option.description;
  return out;
}

bj::object question_json(const Question& question) {
  bj::object out;
  out["question"] = question.question;
  out["header"] = question.header;
  out["multiSelect"] = question.multi_select;
  bj::array options;
  for (const auto& option : question.options) options.emplace_back(question_option_json(option));
  out["options"] = std::move(options);
  // Left out when the question has no id, and written last so that the other members keep their
  // places either way.
  if (question.id) out["id"] = *question.id;
  return out;
}

bj::object native_event_json(const NativeEvent& event) {
  // The type goes in before the payload because the object keeps insertion order, which puts
  // "type" first in the written text.
  bj::object out = event_table(native_event_type(event));
  std::visit([&out](const auto& payload) { put_payload(out, payload); }, event);
  return out;
}

// Goes through the same event_table and put_delta as a Delta event, so both routes give the same
// object without first copying the texts into an event. "Hi" with block "b1" becomes
// {"type":"delta","delta":"Hi","blockId":"b1"}.
bj::object native_delta_json(std::string_view delta, std::optional<std::string_view> block_id) {
  // The name below is taken by position, so moving Delta away from the front of the variant must
  // stop the build rather than mislabel each delta.
  static_assert(std::is_same_v<std::variant_alternative_t<0, NativeEvent>, native_event::Delta>);
  bj::object out = event_table(kNativeEventTypes[0]);
  put_delta(out, delta, block_id);
  return out;
}

std::string_view native_event_type(const NativeEvent& event) { return kNativeEventTypes[event.index()]; }

// Each value yields exactly one message, with defaults for whatever is missing or of the wrong
// type. The number 7 becomes role "user" with content "null" and no images, so positions match the
// input array.
std::vector<NativeMessage> native_messages_from_json(const bj::array& messages) {
  std::vector<NativeMessage> out;
  out.reserve(messages.size());
  for (const auto& value : messages) {
    NativeMessage message;
    const bj::object* object = value.if_object();
    const bj::value* role = object != nullptr ? object->if_contains("role") : nullptr;
    message.role = role != nullptr && role->is_string() ? std::string(role->get_string()) : "user";
    const bj::value* content = object != nullptr ? object->if_contains("content") : nullptr;
    if (content != nullptr && content->is_string()) {
      message.content = std::string(content->get_string());
    } else {
      // Content that is not a string is kept as its JSON text: [1] becomes "[1]". A missing
      // content and an explicit null both become "null".
      message.content = content != nullptr ? common::json::to_string(*content) : "null";
    }
    const bj::value* images = object != nullptr ? object->if_contains("images") : nullptr;
    if (images != nullptr && images->is_array()) {
      for (const auto& image : images->get_array()) {
        // Entries that are not strings are skipped without failing the message; the rest keep
        // their order.
        if (image.is_string()) message.images.emplace_back(image.get_string());
      }
    }
    out.push_back(std::move(message));
  }
  return out;
}

// Strict where the transcript's conversion is lenient: one bad tool discards those already read,
// and only that first failure is reported. An empty array gives an empty list.
common::Result<std::vector<ToolDefinition>> tool_definitions_from_json(const bj::array& tools) {
  std::vector<ToolDefinition> out;
  out.reserve(tools.size());
  for (const auto& value : tools) {
    auto tool = read_tool_definition(value);
    if (!tool) return std::unexpected(common::CoreError::storage(std::move(tool.error().message)));
    out.push_back(std::move(*tool));
  }
  return out;
}

}  // namespace brackmoor::providers
