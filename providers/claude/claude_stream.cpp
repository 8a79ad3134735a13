/*
 * Turns each parsed line of the program's output into changes of one ClaudeStreamState and events
 * for the host. read_claude_stream_message picks a reader by the line's type: user lines carry
 * tool results, stream events carry live deltas, and a whole assistant message fills in what the
 * deltas did not show. The readers meet in the state: streamed_text, keyed by message id, keeps
 * text from being sent twice, and tool_names keeps announce_claude_tool_use from repeating a tool
 * whose start was streamed. Lines must be read in the order they arrive, because a delta belongs
 * to the message that the latest message_start named.
 */
#include "providers/claude/claude_stream.h"

#include "common/json/json.h"
#include "common/text/ids.h"
#include "providers/api/json_fields.h"
#include "providers/claude/tool_result_content.h"
#include "providers/native/cli_process.h"
#include "providers/stream/json_path.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <charconv>

namespace brackmoor::providers {

namespace bj = boost::json;

namespace {

// A message with this model value is kept out of the answer: both the delta reader and the
// whole-message reader put its text into synthetic_text instead.
constexpr std::string_view kSyntheticModel = "<synthetic>";
constexpr std::size_t kToolInputDetailLimit = 8000;
constexpr std::string_view kModelResolvedReason = "Claude Code reported a different model for this response.";

/// `call_id`: the tool use the activity records, none for the program's own steps.
void emit_stream_activity(NativeHost& host, std::string title, std::string detail, std::string status,
                          std::optional<std::string> call_id) {
  emit_native_event(host, native_event::Activity{.title = std::move(title),
                                                 .detail = std::move(detail),
                                                 .status = std::move(status),
                                                 .call_id = std::move(call_id)});
}

/// A tool use's id as the stream names it; none when it names none.
std::optional<std::string> tool_use_id(std::string_view id) {
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// A message of the main conversation, by its "parent_tool_use_id" member;
// a subagent's carry the tool use that started them.
bool is_top_level(const bj::value* parent) { return parent == nullptr || parent->is_null(); }

/// The members the reader looks at in a line, in its event and in the
/// event's delta, found in one walk over the object (an object's keys are
/// unique): a stream holds thousands of delta lines, and looking each member
/// up walks the object again. None of a value that is not an object.
struct StreamMembers {
  // The pointers lead into the object that was walked, so they hold only while that value lives
  // unchanged.
  const bj::value* type = nullptr;
  const bj::value* session_id = nullptr;
  const bj::value* parent = nullptr;
  const bj::value* event = nullptr;
  const bj::value* index = nullptr;
  const bj::value* delta = nullptr;
  const bj::value* text = nullptr;
  const bj::value* thinking = nullptr;
};

// Accepts null as well as a non-object, so a line without an event or an event without a delta can
// be passed straight in and gives all null members.
StreamMembers stream_members(const bj::value* value) {
  StreamMembers found;
  const bj::object* object = value != nullptr ? value->if_object() : nullptr;
  if (object == nullptr) return found;
  for (const bj::key_value_pair& member : *object) {
    const std::string_view key = member.key();
    const bj::value* at = &member.value();
    if (is_constant_text(key, "type")) {
      found.type = at;
    } else if (is_constant_text(key, "event")) {
      found.event = at;
    } else if (is_constant_text(key, "session_id")) {
      found.session_id = at;
    } else if (is_constant_text(key, "parent_tool_use_id")) {
      found.parent = at;
    } else if (is_constant_text(key, "index")) {
      found.index = at;
    } else if (is_constant_text(key, "delta")) {
      found.delta = at;
    } else if (is_constant_text(key, "text")) {
      found.text = at;
    } else if (is_constant_text(key, "thinking")) {
      found.thinking = at;
    }
  }
  return found;
}

// Returns either the value's own array or one shared empty array, so callers can loop without a
// null check. In the first case the reference lasts only as long as the value does.
const bj::array& stream_items(const bj::value* value) {
  static const bj::array kNoItems;
  const auto* array = value != nullptr ? value->if_array() : nullptr;
  return array != nullptr ? *array : kNoItems;
}

// True only for an object, which is why callers may call get_object() on the item right after it
// without a further check.
bool is_stream_item(const bj::value& item, std::string_view type) {
  const auto* object = item.if_object();
  return object != nullptr && common::json::text_member(*object, "type") == type;
}

// Each result ends in an activity event; the result of a recorded shell call also gives an
// OperationalTool event before it. Results from subagents come through here too, because the
// dispatcher does not test the parent of user lines.
void read_tool_results(ClaudeStreamState& state, NativeHost& host, const bj::value& message) {
  for (const bj::value& item : stream_items(json_at(message, "message", "content"))) {
    if (!is_stream_item(item, "tool_result")) continue;
    const bj::object& result = item.get_object();
    const std::string tool_id(common::json::text_member(result, "tool_use_id"));
    const bj::value* is_error = result.if_contains("is_error");
    // A result without "is_error" counts as completed.
    const bool failed = is_error != nullptr && json_truthy(*is_error);
    ToolResultContent collected;
    if (const bj::value* content = result.if_contains("content")) {
      collect_tool_result_content(*content, 0, collected, state, host, tool_id);
    }
    // Only announce_claude_tool_use fills commands, and only for shell tools, so finding the id
    // here means the result belongs to a shell call.
    if (const auto command = state.commands.find(tool_id); command != state.commands.end()) {
      bj::object outcome;
      outcome["status"] = failed ? "failed" : "completed";
      outcome["stdout"] = tool_result_detail(collected, failed);
      // The command text is moved out first, since erasing the entry destroys it. With the entry
      // gone, a repeated result for the same id gives only the activity.
      std::string text = std::move(command->second);
      state.commands.erase(command);
      emit_native_event(host, native_event::OperationalTool{std::move(text), std::move(outcome)});
    }
    const auto name = state.tool_names.find(tool_id);
    // The name stays in tool_names after the result, so a later message that lists the same tool
    // use does not announce it again.
    emit_stream_activity(host, name != state.tool_names.end() ? name->second : "Native tool result",
                         tool_result_detail(collected, failed), failed ? "failed" : "completed", tool_use_id(tool_id));
  }
}

// Reads a complete message that may already have been streamed. Text is added only where the
// deltas fell short, while model, usage and tool uses are taken from the message in either case.
void read_assistant_message(ClaudeStreamState& state, NativeHost& host, const NativeModelOptions& options,
                            const bj::object& line) {
  static const bj::value kNoMessage;
  const bj::value* message_value = line.if_contains("message");
  const bj::value& message = message_value != nullptr ? *message_value : kNoMessage;
  const bj::array& items = stream_items(find_member(message, "content"));
  const bj::value* model = find_member(message, "model");

  // The text is assigned, not appended, because read_stream_event may already have gathered the
  // same text from deltas. Returning here leaves the reported model, the usage and the answer as
  // they were.
  if (model != nullptr && model->is_string() && model->get_string() == kSyntheticModel) {
    std::string synthetic;
    for (const std::string& text : collect_text_items(items)) {
      if (!synthetic.empty()) synthetic += '\n';
      synthetic += text;
    }
    state.synthetic_text = std::move(synthetic);
    return;
  }
  if (model != nullptr && model->is_string()) {
    const std::string reported(model->get_string());
    // The event is sent only when the reported model changes and is neither the chosen nor the
    // resolved one. With model_id A and resolved_model B, a report of B is stored silently, a
    // following C sends one event, and a second C sends none.
    if (is_valid_model_id(reported) && reported != state.last_reported_model) {
      state.last_reported_model = reported;
      if (reported != options.model_id && reported != options.resolved_model) {
        emit_native_event(host, native_event::ModelResolved{reported, options.model_id,
                                                            std::string(kModelResolvedReason)});
      }
    }
  }

  const auto* id = json_string_at(find_member(message, "id"));
  // The id must match the one message_start gave, or the streamed text is not found. The line's
  // own "uuid" is used only when the message has no id.
  const std::string message_id(id != nullptr ? std::string_view(*id) : common::json::text_member(line, "uuid"));
  std::string full_text = concat_text_items(items);
  const auto streamed_entry = state.streamed_text.find(message_id);
  // Read before the entry is replaced below; nothing in between touches the map.
  const std::string_view streamed =
      streamed_entry != state.streamed_text.end() ? std::string_view(streamed_entry->second) : std::string_view();

  // With "Hel" streamed and "Hello" in the full message, only "lo" is sent. If the full text does
  // not begin with what was streamed, nothing is added. A message with no text also takes this
  // branch, and its tool uses are left to the last loop.
  if (full_text.empty() || !streamed.empty()) {
    // Streaming already showed part of it: only what it missed at the end
    // is added, in the block it was streamed into.
    if (streamed.size() < full_text.size() && full_text.starts_with(streamed)) {
      const std::string block_id = state.last_block_id ? *state.last_block_id : message_id + ":0";
      // The tail is a view into full_text, so it has to be sent before full_text is moved into the
      // map.
      emit_claude_text_delta(state, host, block_id, std::string_view(full_text).substr(streamed.size()));
      state.streamed_text[message_id] = std::move(full_text);
    }
  } else {
    // Nothing was streamed, so text and tool uses are sent in the order the message lists them.
    // The block id has the same form as delta_block_id gives: the second item of message "m1" is
    // "m1:1".
    for (std::size_t position = 0; position < items.size(); ++position) {
      const bj::value& item = items[position];
      if (is_stream_item(item, "tool_use")) {
        announce_claude_tool_use(state, host, item.get_object());
      } else if (is_stream_item(item, "text")) {
        if (const auto text = common::json::string_member(item.get_object(), "text")) {
          emit_claude_text_delta(state, host, message_id + ":" + std::to_string(position), *text);
        }
      }
    }
    state.streamed_text[message_id] = std::move(full_text);
  }

  // A message without usage keeps the figures that were stored before it.
  if (const bj::value* usage = find_member(message, "usage"); usage != nullptr && !usage->is_null()) {
    state.usage = *usage;
  }
  // Needed for messages that took the first branch above, where no tool was announced. After the
  // second branch it repeats those calls, and tool_names keeps them silent.
  for (const bj::value& item : items) {
    if (is_stream_item(item, "tool_use")) announce_claude_tool_use(state, host, item.get_object());
  }
}

/// The block a text delta streams into: the message id, ":" and the
/// delta's index as JSON writes it ("undefined" without one). Written into
/// the state's own string, so a long run of deltas allocates nothing here.
const std::string& delta_block_id(ClaudeStreamState& state, const bj::value* index) {
  // The returned reference is to this one string, so the next call overwrites it.
  std::string& id = state.delta_block_id;
  id.assign(state.current_message_id);
  id += ':';
  if (index == nullptr) {
    id += "undefined";
  } else if (index->is_int64()) {
    // The longest 64-bit value, "-9223372036854775808", takes 20 characters, so the conversion
    // always fits and its error code needs no test.
    std::array<char, 24> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), index->get_int64());
    id.append(digits.data(), written.ptr);
  } else {
    id += common::json::to_string(*index);
  }
  return id;
}

// Members that the new object does not name keep their stored value: {"input_tokens": 10,
// "output_tokens": 1} merged with {"output_tokens": 50} gives 10 and 50. A nested object is
// replaced as a whole, and missing or non-object usage starts again as an empty object.
void merge_usage(ClaudeStreamState& state, const bj::object& usage) {
  if (!state.usage || !state.usage->is_object()) state.usage = bj::object();
  bj::object& stored = state.usage->get_object();
  for (const auto& member : usage) stored[member.key()] = member.value();
}

// message_start sets the synthetic flag, the current message id and an empty text entry; the later
// events of that message rely on them.
void read_stream_event(ClaudeStreamState& state, NativeHost& host, const bj::value* event_value) {
  static const bj::value kNoEvent;
  const bj::value& event = event_value != nullptr ? *event_value : kNoEvent;
  const StreamMembers members = stream_members(event_value);
  const std::string_view type = common::json::text_or_empty(members.type);

  if (is_constant_text(type, "message_start")) {
    const auto* model = json_string_at(json_at(event, "message", "model"));
    // Worked out afresh at each message_start, so an ordinary message ends the synthetic state
    // that an earlier one began.
    state.synthetic = model != nullptr && *model == kSyntheticModel;
    if (state.synthetic) return;
    const auto* id = json_string_at(json_at(event, "message", "id"));
    // A message without an id gets a new one, so its block ids and text entry cannot mix with
    // those of the message before it.
    state.current_message_id = id != nullptr ? std::string(*id) : common::text::new_uuid_v4();
    // The lookup creates the entry when there is none, and clearing it makes a repeated id start
    // from empty text.
    state.streamed_text[state.current_message_id].clear();
    const bj::value* usage = json_at(event, "message", "usage");
    if (usage != nullptr && !usage->is_null()) {
      state.usage = *usage;
    } else {
      // Dropped so that the figures of the previous message do not pass for those of this one.
      state.usage.reset();
    }
    return;
  }
  const StreamMembers delta = stream_members(members.delta);
  const std::string_view delta_type = common::json::text_or_empty(delta.type);
  if (state.synthetic) {
    // The program's own message (a sign-in notice, say) is kept for the
    // failure text, never shown as the answer.
    if (is_constant_text(delta_type, "text_delta")) state.synthetic_text += common::json::text_or_empty(delta.text);
    return;
  }
  if (is_constant_text(type, "message_delta")) {
    if (const auto* usage = json_at(event, "usage"); usage != nullptr && usage->is_object()) {
      merge_usage(state, usage->get_object());
    }
  } else if (is_constant_text(type, "content_block_start")) {
    // Text and thinking blocks need nothing at their start, since their content comes with the
    // deltas.
    if (common::json::text_or_empty(json_at(event, "content_block", "type")) != "tool_use") return;
    const std::string id(common::json::text_or_empty(json_at(event, "content_block", "id")));
    std::string name(common::json::text_or_empty(json_at(event, "content_block", "name")));
    // Storing the name here makes announce_claude_tool_use skip its own event when the whole
    // message arrives. It is copied before the next line moves it away.
    state.tool_names[id] = name;
    emit_stream_activity(host, std::move(name), "Native Claude Code tool", "running", tool_use_id(id));
  } else if (is_constant_text(type, "content_block_delta")) {
    if (is_constant_text(delta_type, "thinking_delta")) {
      const std::string_view thinking = common::json::text_or_empty(delta.thinking);
      state.thinking_text += thinking;
      emit_native_event(host, native_event::Thinking{std::string(thinking)});
    } else if (is_constant_text(delta_type, "text_delta")) {
      const std::string& block_id = delta_block_id(state, members.index);
      const std::string_view text = common::json::text_or_empty(delta.text);
      emit_claude_text_delta(state, host, block_id, text);
      // Recorded without the blank line that emit_claude_text_delta puts between blocks.
      // concat_text_items joins without a separator too, so the two texts can be compared as
      // prefix and whole.
      state.streamed_text[state.current_message_id] += text;
    }
  }
}

}  // namespace

void read_claude_stream_message(ClaudeStreamState& state, NativeHost& host, const NativeModelOptions& options,
                                const bj::value& message) {
  const auto* line = message.if_object();
  if (line == nullptr) return;
  const StreamMembers members = stream_members(&message);
  const std::string_view type = common::json::text_or_empty(members.type);
  // Not part of the chain below, so the session id on such a line is still read.
  if (is_constant_text(type, "rate_limit_event")) emit_native_event(host, native_event::AccountLimitsChanged{});
  if (const bj::string* session_id = members.session_id != nullptr ? members.session_id->if_string() : nullptr;
      session_id != nullptr && !session_id->empty()) {
    // Every line repeats it; copied only when it changes.
    const std::string_view id(session_id->data(), session_id->size());
    if (state.session_id != id) state.session_id = std::string(id);
  }
  if (is_constant_text(type, "user")) {
    read_tool_results(state, host, message);
  } else if (is_constant_text(type, "system")) {
    if (common::json::text_member(*line, "subtype") == "compact_boundary") {
      emit_stream_activity(host, "Native context compacted", "Claude Code compacted its internal session context.",
                           "completed", std::nullopt);
    }
  } else if (is_constant_text(type, "result")) {
    // A later result line replaces an earlier one.
    state.result = message;
  } else if (is_constant_text(type, "assistant")) {
    // Subagent messages and deltas are dropped, so their text stays out of the answer. Their tool
    // results and progress lines are still reported.
    if (is_top_level(members.parent)) read_assistant_message(state, host, options, *line);
  } else if (is_constant_text(type, "stream_event")) {
    if (is_top_level(members.parent)) read_stream_event(state, host, members.event);
  } else if (is_constant_text(type, "tool_progress")) {
    state.tool_progress_seen = true;
    const std::string_view tool = common::json::text_member(*line, "tool_name");
    emit_stream_activity(host, tool.empty() ? "Native tool" : std::string(tool), "Running in Claude Code", "running",
                         tool_use_id(common::json::text_member(*line, "tool_use_id")));
  }
}

void emit_claude_text_delta(ClaudeStreamState& state, NativeHost& host, const std::string& block_id,
                            std::string_view text) {
  // Empty text changes nothing: it neither opens a block nor clears synthetic_text.
  if (text.empty()) return;
  // Once real answer text arrives, a kept notice of the program's own no longer applies.
  state.synthetic_text.clear();
  const bool same_block = state.last_block_id && *state.last_block_id == block_id;
  // The first text of an answer gets no separator. With "Hi" from block "m:0" and then "Yo" from
  // "m:1", the answer becomes "Hi\n\nYo" and the host is sent "\n\nYo".
  const bool new_block = !state.answer_text.empty() && state.last_block_id && !same_block;
  // The delta is the answer's new end, separator and all; the host reads it
  // there during the call.
  const std::size_t start = state.answer_text.size();
  if (new_block) state.answer_text += "\n\n";
  state.answer_text += text;
  if (!same_block) state.last_block_id = block_id;
  emit_native_text_delta(host, std::string_view(state.answer_text).substr(start), block_id);
}

void announce_claude_tool_use(ClaudeStreamState& state, NativeHost& host, const bj::object& item) {
  const std::string id(common::json::text_member(item, "id"));
  const std::string_view name = common::json::text_member(item, "name");
  const bj::value* input = item.if_contains("input");
  // Must come before the early return below: a tool seen at content_block_start is already in
  // tool_names, but its command is first known here. Returning earlier would lose the command that
  // read_tool_results looks for.
  if (name == "Bash" || name == "PowerShell") {
    if (const auto* command = json_string_at(input != nullptr ? find_member(*input, "command") : nullptr)) {
      state.commands[id] = std::string(*command);
    }
  }
  if (state.tool_names.contains(id)) return;
  state.tool_names[id] = std::string(name);
  // A tool use without input is shown as "null", the same as one whose input is JSON null.
  const std::string written = input != nullptr ? common::json::to_string(*input) : std::string("null");
  emit_stream_activity(host, std::string(name), clean_cli_text(written, kToolInputDetailLimit), "running",
                       tool_use_id(id));
}

// Must join the blocks exactly as streamed_text gathers them, or read_assistant_message could not
// find the part that is still to be sent.
std::string concat_text_items(const bj::array& items) {
  std::string joined;
  for (const bj::value& item : items) {
    if (!is_stream_item(item, "text")) continue;
    if (const auto text = common::json::string_member(item.get_object(), "text")) joined += *text;
  }
  return joined;
}

// Keeps the blocks apart so that the caller can choose the separator; synthetic messages are
// joined with a line feed.
std::vector<std::string> collect_text_items(const bj::array& items) {
  std::vector<std::string> texts;
  for (const bj::value& item : items) {
    if (!is_stream_item(item, "text")) continue;
    if (const auto text = common::json::string_member(item.get_object(), "text")) texts.emplace_back(*text);
  }
  return texts;
}

}  // namespace brackmoor::providers
