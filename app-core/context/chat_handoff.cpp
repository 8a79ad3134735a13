/*
 * Condenses assistant messages into a few sets of thinking and tool calls. build_chat_handoff
 * walks a message's flow, or its plain lists when there is none, and feeds a HandoffBuilder, which
 * opens a set at each thinking block that isn't blank and files the tool calls that follow into
 * the newest set. A call's start and its completion are separate activities, joined by title
 * through a list of pending calls. finish() settles what is still pending and gives the sets away,
 * so it comes last. collect_recent_handoff_sets gathers these sets across a chat from the newest
 * message back.
 */
#include "app-core/context/chat_handoff.h"

#include "app-core/records/provider.h"
#include "common/json/json.h"
#include "common/text/text.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace brackmoor::core {
namespace {

namespace cj = common::json;

// Also stands in for a status that is missing or not a string.
constexpr std::string_view kHandoffRunning = "running";
// Given in finish() to calls whose completion never came.
constexpr std::string_view kHandoffUnconfirmed = "unconfirmed";
constexpr std::string_view kHandoffRecordedResult = "recorded";
constexpr std::string_view kHandoffUnknownStatus = "unknown";
// A provider program reports the start of a call it already reported once.
constexpr std::string_view kRepeatedStartDetail = "Running in Claude Code";

// Titles are matched exactly and with case. They matter only for activities whose category is
// neither "tool" nor "system".
constexpr std::array<std::string_view, 20> kClaudeNativeToolTitles = {"Read",
                                                                      "Edit",
                                                                      "Write",
                                                                      "MultiEdit",
                                                                      "Bash",
                                                                      "PowerShell",
                                                                      "Glob",
                                                                      "Grep",
                                                                      "WebFetch",
                                                                      "WebSearch",
                                                                      "Agent",
                                                                      "Task",
                                                                      "TodoWrite",
                                                                      "NotebookEdit",
                                                                      "ToolSearch",
                                                                      "Skill",
                                                                      "ExitPlanMode",
                                                                      "Native tool result",
                                                                      "AskUserQuestion",
                                                                      "EnterPlanMode"};
constexpr std::array<std::string_view, 3> kCodexToolTitles = {"fileChange", "mcpToolCall", "commandExecution"};

// Stands in for a value that isn't an object, so that member lookups find nothing and need no
// branch of their own.
const bj::object kNoMembers;

// A running call that waits for its completion: where its entry is.
struct PendingCall {
  // The title is the only key that joins a completion to its start. The place is kept as indices
  // because the vectors move their elements when they grow or lose their first one.
  std::string title;
  std::size_t set = 0;
  std::size_t entry = 0;
};

bj::value copy_or_null(const bj::object& object, std::string_view key) { return cj::member_or_null(object, key); }

// Whether the activity counts as a tool call of the message.
bool is_tool_call(const bj::object& activity, const Message& message) {
  // The category decides when it is "tool" or "system". Otherwise the title is judged by the
  // message's provider protocol, and without a protocol the activity doesn't count.
  const std::string_view category = cj::text_member(activity, "category");
  if (category == "tool") return true;
  if (category == "system") return false;
  const auto protocol = cj::string_member(message.extra, "providerProtocol");
  if (!protocol) return false;
  const std::string_view title = cj::text_member(activity, "title");
  switch (provider_protocol_named(*protocol)) {
    case ProviderProtocol::ClaudeNative:
      return title.starts_with("mcp__") ||
             std::ranges::find(kClaudeNativeToolTitles, title) != kClaudeNativeToolTitles.end();
    case ProviderProtocol::Codex:
      return std::ranges::find(kCodexToolTitles, title) != kCodexToolTitles.end();
    default:
      return false;
  }
}

// Builds the sets of one message while its flow is walked.
class HandoffBuilder {
 public:
  HandoffBuilder(const Message& message, std::string_view ordering) : message_(message), ordering_(ordering) {}

  // Missing or blank thinking opens no set, so the calls after it join the set before it.
  void thinking_block(std::optional<std::string_view> text) {
    if (!text || common::text::is_blank(*text)) return;
    HandoffSet set = new_set();
    set.recorded_thinking = excerpt_text(*text, kHandoffThinkingCharacters);
    // Making room before the push keeps at most five sets. Activities add a set only when there is
    // none, so this is the one place that has to check.
    if (sets_.size() == kHandoffSets) drop_oldest_set();
    sets_.push_back(std::move(set));
  }

  void activity(std::size_t index) {
    const bj::value& value = (*message_.activities)[index];
    const bj::object& activity = value.is_object() ? value.get_object() : kNoMembers;
    if (!is_tool_call(activity, message_)) return;
    const std::string title(cj::text_member(activity, "title"));
    const bj::value* status_value = activity.if_contains("status");
    const std::string_view status =
        status_value && status_value->is_string() ? std::string_view(status_value->get_string()) : kHandoffRunning;
    const std::string_view detail = cj::text_member(activity, "detail");
    const bj::value* result_id = activity.if_contains("resultId");

    // A status other than running, or a string resultId, makes the activity a possible completion.
    // The oldest waiting call of the same title takes it: with two "Read" calls pending, the first
    // completion goes to the first.
    if (status != kHandoffRunning || (result_id && result_id->is_string())) {
      auto pending = std::ranges::find(pending_, title, &PendingCall::title);
      if (pending != pending_.end()) {
        // The entry lies in sets_, so the reference outlives the erase from pending_.
        bj::object& entry = sets_[pending->set].tools[pending->entry];
        pending_.erase(pending);
        // Input and activityIndex keep what the start recorded; the completion adds its own
        // position as outcomeActivityIndex.
        entry["status"] = status;
        entry["outcome"] = excerpt_text(detail, kHandoffDetailCharacters);
        entry["resultId"] = copy_or_null(activity, "resultId");
        entry["outcomeRef"] = copy_or_null(activity, "detailRef");
        entry["outcomeActivityIndex"] = index;
        return;
      }
    }
    // A repeated start is skipped only while a call of that title is pending. Without one it is
    // recorded as a new call.
    if (detail == kRepeatedStartDetail && std::ranges::find(pending_, title, &PendingCall::title) != pending_.end()) {
      return;
    }

    // Calls made before any thinking get a set whose recorded_thinking is empty.
    if (sets_.empty()) sets_.push_back(new_set());
    const std::size_t set_index = sets_.size() - 1;
    HandoffSet& set = sets_.back();
    // Counted before any entry is dropped: after 129 calls the set holds 128 entries and a count
    // of 129.
    ++set.tool_call_count;
    if (set.tools.size() == kHandoffToolEntries) drop_oldest_entry(set_index);
    const bool running = status == kHandoffRunning;
    bj::object entry;
    entry["name"] = title;
    entry["status"] = status;
    entry["activityIndex"] = index;
    // The detail of a running call is its input. A call first seen completed has its detail as the
    // outcome and an empty input.
    entry["input"] = running ? excerpt_text(detail, kHandoffDetailCharacters) : std::string();
    entry["outcome"] = running ? std::string() : excerpt_text(detail, kHandoffDetailCharacters);
    entry["inputRef"] = running ? copy_or_null(activity, "detailRef") : bj::value(nullptr);
    entry["outcomeRef"] = running ? bj::value(nullptr) : copy_or_null(activity, "detailRef");
    entry["resultId"] = copy_or_null(activity, "resultId");
    set.tools.push_back(std::move(entry));
    // Taken after the push and after any drop, so the index names the entry just added.
    if (running) pending_.push_back(PendingCall{title, set_index, set.tools.size() - 1});
  }

  std::vector<HandoffSet> finish() && {
    // The indices are valid here because both drop functions adjust pending_ along with what they
    // remove.
    for (const PendingCall& call : pending_) sets_[call.set].tools[call.entry]["status"] = kHandoffUnconfirmed;
    pending_.clear();
    // Stored results are used only when the walk gave no set at all; a single thinking block is
    // enough to leave them out.
    if (sets_.empty() && message_.tool_results && !message_.tool_results->empty()) legacy_results();
    return std::move(sets_);
  }

 private:
  HandoffSet new_set() const {
    HandoffSet set;
    set.message_id = message_.id;
    set.model = message_.model.value_or(std::string());
    set.provider = message_.provider.value_or(std::string());
    set.response_status = message_.status.value_or(std::string(kHandoffUnknownStatus));
    set.ordering = ordering_;
    return set;
  }

  void drop_oldest_set() {
    sets_.erase(sets_.begin());
    // Calls of the dropped set must go before the rest are lowered: an unsigned index of 0 would
    // wrap around, and later completions would write to the wrong place.
    std::erase_if(pending_, [](const PendingCall& call) { return call.set == 0; });
    for (PendingCall& call : pending_) --call.set;
  }

  void drop_oldest_entry(std::size_t set_index) {
    sets_[set_index].tools.erase(sets_[set_index].tools.begin());
    // The same rule within one set: the call at entry 0 is forgotten, and its later completion is
    // then treated as one without a start. Calls in other sets keep their indices.
    std::erase_if(pending_, [&](const PendingCall& call) { return call.set == set_index && call.entry == 0; });
    for (PendingCall& call : pending_) {
      if (call.set == set_index) --call.entry;
    }
  }

  // A message whose only record of its calls is its stored results.
  void legacy_results() {
    const bj::array& results = *message_.tool_results;
    HandoffSet set = new_set();
    set.ordering = kLegacyOrdering;
    set.tool_call_count = results.size();
    // Keeps the newest: of 130 results the first 2 are skipped, while tool_call_count still says
    // 130.
    const std::size_t first = results.size() > kHandoffToolEntries ? results.size() - kHandoffToolEntries : 0;
    for (std::size_t i = first; i < results.size(); ++i) {
      const bj::object& result = results[i].is_object() ? results[i].get_object() : kNoMembers;
      bj::object entry;
      entry["name"] = copy_or_null(result, "tool");
      entry["resultId"] = copy_or_null(result, "id");
      entry["outcome"] = excerpt_text(cj::text_member(result, "preview"), kHandoffDetailCharacters);
      entry["status"] = kHandoffRecordedResult;
      set.tools.push_back(std::move(entry));
    }
    sets_.push_back(std::move(set));
  }

  // Held by reference, so the message must outlive the builder.
  const Message& message_;
  std::string ordering_;
  std::vector<HandoffSet> sets_;
  // In the order the calls started, which makes the first match by title the oldest.
  std::vector<PendingCall> pending_;
};

// A position in the activities: a non-negative integer written without a
// fraction or exponent, inside the list.
std::optional<std::size_t> activity_position(const bj::value& value, std::size_t activities) {
  const auto position = cj::as_u64_id(&value);
  // With no activities the count is 0 and every position is refused, so the builder never reads an
  // absent list.
  if (!position || *position >= activities) return std::nullopt;
  return static_cast<std::size_t>(*position);
}

}  // namespace

std::string excerpt_text(std::string_view text, std::size_t limit) {
  // No text has more characters than bytes.
  if (text.size() <= limit) return std::string(text);
  // More bytes than the limit need not mean more characters: "ééé" has 6 bytes, and with a limit
  // of 4 it is kept whole and gets no marker.
  const std::string_view kept = common::text::truncate_scalars(text, limit);
  std::string out(kept);
  if (kept.size() < text.size()) out += kExcerptMarker;
  return out;
}

std::vector<HandoffSet> build_chat_handoff(const Message& message) {
  const std::size_t activities = message.activities ? message.activities->size() : 0;
  // An empty flow counts as none and takes the path below.
  if (message.flow && !message.flow->empty()) {
    HandoffBuilder builder(message, kRecordedOrdering);
    for (const bj::value& block_value : *message.flow) {
      const bj::object* block = block_value.if_object();
      if (block == nullptr) continue;
      const std::string_view type = cj::text_member(*block, "type");
      if (type == "thinking") {
        builder.thinking_block(cj::string_member(*block, "text"));
      } else if (type == "activity") {
        const bj::value* indices = block->if_contains("indices");
        if (indices == nullptr || !indices->is_array()) continue;
        for (const bj::value& index : indices->get_array()) {
          if (auto position = activity_position(index, activities)) builder.activity(*position);
        }
      }
    }
    return std::move(builder).finish();
  }
  // Without a recorded flow: the thinking first, then every activity in order.
  HandoffBuilder builder(message, kLegacyOrdering);
  if (message.thinking) builder.thinking_block(*message.thinking);
  for (std::size_t i = 0; i < activities; ++i) builder.activity(i);
  return std::move(builder).finish();
}

std::vector<HandoffSet> collect_recent_handoff_sets(const Chat& chat) {
  std::vector<HandoffSet> newest_first;
  for (auto message = chat.messages.rbegin(); message != chat.messages.rend(); ++message) {
    if (message->role != "assistant") continue;
    std::vector<HandoffSet> sets = build_chat_handoff(*message);
    // Walked backwards so that the cap cuts a message's older sets. If the newest message gives A,
    // B, C and the one before it D, E, F, this collects C, B, A, F, E and the final reverse
    // returns E, F, A, B, C.
    for (auto set = sets.rbegin(); set != sets.rend() && newest_first.size() < kHandoffSets; ++set) {
      newest_first.push_back(std::move(*set));
    }
    if (newest_first.size() == kHandoffSets) break;
  }
  std::ranges::reverse(newest_first);
  return newest_first;
}

}  // namespace brackmoor::core
