#include "app-core/turn/native_events.h"

#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/desktop_host.h"
#include "app-core/core/events.h"
#include "app-core/core/image_host.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/page_events.h"
#include "app-core/core/saved_change_host.h"
#include "app-core/core/turn_neighbours.h"
#include "app-core/core/usage_ledger_host.h"
#include "app-core/turn/turn_parts.h"
#include "app-core/turn/turn_saves.h"
#include "common/json/json.h"
#include "common/text/ids.h"
#include "common/text/text.h"

#include <algorithm>

namespace brackmoor::core {

namespace json = common::json;

namespace {

bj::array& list_of(HeapOptional<bj::array>& list) {
  if (!list) list.emplace();
  return *list;
}

/// A failed or completed shell command, to be classified after the core lock.
struct FinishedCommand {
  std::string command;
  bj::value result;
};

constexpr std::size_t kFirstAnswerBuffer = 4096;

bool is_shell_title(std::string_view title) { return title == "PowerShell" || title == "Command" || title == "Bash"; }

/// Appends the activity and follows the shell commands it reports.
void apply_activity(Message& message, const bj::object& event, std::optional<FinishedCommand>& finished) {
  list_of(message.activities).push_back(event);

  const std::string_view title = json::text_member(event, "title");
  if (!is_shell_title(title)) return;
  const std::string key = "operation:" + std::string(title);
  const std::string_view status = json::text_member(event, "status");
  if (status == "running") {
    auto parsed = json::parse(json::text_member(event, "detail"));
    if (!parsed || !parsed->is_object()) return;
    const bj::value* command = parsed->get_object().if_contains("command");
    if (command && command->is_string()) message.extra[key] = command->get_string();
    return;
  }
  if (status != "failed" && status != "completed") return;
  const bj::value* tracked = message.extra.if_contains(key);
  std::optional<std::string> command;
  if (tracked && tracked->is_string()) command = std::string(tracked->get_string());
  message.extra.stable_erase(key);
  if (!command) return;
  finished = FinishedCommand{.command = std::move(*command),
                             .result = bj::object{{"status", json::member_or_null(event, "status")},
                                                  {"stdout", json::member_or_null(event, "detail")}}};
}

/// The file and the saved text a native scan's change reports, as it
/// arrived: saving the change's texts adds references of its own.
struct ScannedChange {
  bj::value path;
  bj::value after_ref;
};

std::optional<ScannedChange> scanned_change(const bj::object& event) {
  const bj::value* native_scan = event.if_contains("nativeScan");
  const bj::value* change = event.if_contains("change");
  if (!native_scan || !native_scan->is_bool() || !native_scan->get_bool() || !change || !change->is_object()) {
    return std::nullopt;
  }
  const bj::value* after_ref = change->get_object().if_contains("afterRef");
  if (!after_ref) return std::nullopt;
  return ScannedChange{.path = json::member_or_null(change->get_object(), "path"), .after_ref = *after_ref};
}

/// Whether the scanned change repeats the last change recorded for its file.
bool repeats_last_change(const Message& message, const std::optional<ScannedChange>& scanned) {
  if (!scanned || !message.changes) return false;
  for (auto it = message.changes->rbegin(); it != message.changes->rend(); ++it) {
    const bj::object* earlier = it->if_object();
    const bj::value earlier_path = earlier ? json::member_or_null(*earlier, "path") : bj::value();
    if (earlier_path != scanned->path) continue;
    return earlier && json::member_or_null(*earlier, "afterRef") == scanned->after_ref;
  }
  return false;
}

/// The running answer is the chat's last message, or near it: look from the
/// end, so that a long chat costs no more per event than a short one.
Message* find_running_message(Chat& chat, std::string_view message_id) {
  for (auto it = chat.messages.rbegin(); it != chat.messages.rend(); ++it) {
    if (it->id == message_id) return &*it;
  }
  return nullptr;
}

/// Whether the event still has its running message and is no repeated
/// change; looked at briefly under the core lock before the host saves
/// anything for an event that would be dropped.
bool event_still_applies(AppCore& core, const TurnState& turn, const std::optional<ScannedChange>& scanned) {
  return with_workspace(core, [&](WorkspaceState& workspace) {
    Chat* chat = find_chat(workspace, turn.chat_id);
    const Message* message = chat ? find_running_message(*chat, turn.message_id) : nullptr;
    return message && !repeats_last_change(*message, scanned);
  });
}

/// The model-selection activity when the reported model differs from the
/// requested one.
std::optional<bj::object> apply_model_resolved(const TurnState& turn, Message& message, const bj::object& event) {
  const bj::value* model_id = event.if_contains("modelId");
  if (!model_id || !model_id->is_string()) return std::nullopt;
  const bj::value* resolved = turn.model.model.extra.if_contains("resolvedModel");
  const std::string requested =
      resolved && resolved->is_string() ? std::string(resolved->get_string()) : turn.model.model.id;
  message.model = std::string(model_id->get_string());
  if (model_id->get_string() == requested) return std::nullopt;
  std::string detail = "Requested " + requested + "; native response reports " + std::string(model_id->get_string()) +
                       ". " + std::string(json::text_member(event, "reason"));
  return bj::object{{"type", page_event("activity")},
                    {"title", kModelSelectionTitle},
                    {"detail", std::move(detail)},
                    {"status", "completed"}};
}

/// A buffer of at least `bytes` whose pages are already in memory, so that
/// copying into it under the core lock costs no page faults.
std::string prepared_buffer(std::size_t bytes) {
  std::string buffer;
  buffer.resize(bytes);
  buffer.clear();
  return buffer;
}

/// Appends a text delta to the running answer, moving it into `spare` first
/// when it has to grow and `spare` is large enough.
void append_answer_text(TurnState& turn, Message& message, std::string_view delta, std::string& spare) {
  std::string& content = message.content;
  const std::size_t needed = content.size() + delta.size();
  if (content.capacity() < needed && spare.capacity() >= needed) {
    spare.assign(content);
    content.swap(spare);
  }
  content += delta;
  turn.answer_size.store(content.size(), std::memory_order_relaxed);
  turn.answer_capacity.store(content.capacity(), std::memory_order_relaxed);
}

/// What one event did besides changing the message.
struct Applied {
  bool delivered = false;
  std::optional<FinishedCommand> finished;
  std::optional<bj::object> follow_up;
};

/// What an event's step before the core lock leaves for the step under it.
struct BeforeLock {
  /// The answer's next buffer; the old one ends up here and is freed after the lock.
  std::string spare;
  /// A native scan's change as it arrived.
  std::optional<ScannedChange> scanned;
};

/// What an event's step on the running answer is given, under the core lock.
struct MessageStep {
  AppCore& core;
  TurnState& turn;
  const Chat& chat;
  Message& message;
  bj::object& event;
  BeforeLock& prepared;
  Applied& applied;
};

/// What one event type does at each step of its application; an empty step
/// does nothing, and a type without a row is only stamped and sent on.
struct NativeEventRow {
  std::string_view type;
  /// Before the core lock, where the host is reached; true when the event ends there.
  bool (*before_lock)(const std::shared_ptr<TurnState>& turn, bj::object& event, BeforeLock& prepared) = nullptr;
  /// On the turn's chat.
  void (*on_chat)(const TurnState& turn, Chat& chat, const bj::object& event) = nullptr;
  /// On the running answer; false drops the event.
  bool (*on_message)(MessageStep& step) = nullptr;
};

/// A text delta that is not blank counts as an update; and when the answer
/// must grow, its new buffer is made here, so that no page is faulted in
/// under the lock.
bool prepare_delta(const std::shared_ptr<TurnState>& turn, bj::object& event, BeforeLock& prepared) {
  if (!json::string_member(event, "delta").has_value()) return false;
  const std::string_view delta = json::text_member(event, "delta");
  if (!common::text::is_blank(delta)) turn->tool_calls_since_update.store(0);
  const std::size_t size = turn->answer_size.load(std::memory_order_relaxed);
  const std::size_t capacity = turn->answer_capacity.load(std::memory_order_relaxed);
  const std::size_t needed = size + delta.size();
  if (needed > capacity) prepared.spare = prepared_buffer(std::max({2 * capacity, needed, kFirstAnswerBuffer}));
  return false;
}

/// The activity's details are shortened to their preview, saved aside by
/// the host; an activity with no running answer to go to ends here.
bool prepare_activity(const std::shared_ptr<TurnState>& turn, bj::object& event, BeforeLock&) {
  AppCore& core = *turn->core;
  if (!event_still_applies(core, *turn, std::nullopt)) return true;
  bj::value preview(std::move(event));
  (void)core.host->role<SavedChangeHost>().activity_detail_preview(preview);
  event = std::move(preview.as_object());
  return false;
}

/// The change gets its id, working folder and cloud edit, and the host saves
/// its texts aside; a change with no running answer, or one that repeats
/// the last change a native scan recorded for its file, ends here.
bool prepare_file_change(const std::shared_ptr<TurnState>& turn, bj::object& event, BeforeLock& prepared) {
  AppCore& core = *turn->core;
  prepared.scanned = scanned_change(event);
  if (!event_still_applies(core, *turn, prepared.scanned)) return true;
  bj::value change = json::member_or_null(event, "change");
  if (!change.is_object()) change = bj::object();
  bj::object& record = change.get_object();
  record["id"] = common::text::new_uuid_v4();
  record["projectPath"] = turn->project.path;
  if (const bj::value* path = record.if_contains("path"); path && path->is_string()) {
    if (auto edit = core.host->role<SavedChangeHost>().cloud_edit_id_for_change(turn->chat_id, turn->project.path,
                                                                                path->get_string())) {
      record["cloudEditId"] = *edit;
    }
  }
  (void)core.host->role<SavedChangeHost>().store_change_texts(change);
  event["change"] = std::move(change);
  return false;
}

/// A saved image named by the event is replaced by its data.
bool prepare_browser_image(const std::shared_ptr<TurnState>& turn, bj::object& event, BeforeLock&) {
  std::string resolved;
  if (const bj::value* image = event.if_contains("image"); image && image->is_string()) {
    auto saved = turn->core->host->role<ImageHost>().resolve_saved_image(image->get_string());
    resolved = saved ? std::move(*saved) : std::string(image->get_string());
  }
  event["image"] = resolved;
  return false;
}

/// Usage reports go to the core's events with the turn's ids, not to the chat.
bool send_usage_record(const std::shared_ptr<TurnState>& turn, bj::object& event, BeforeLock&) {
  event["chatId"] = turn->chat_id;
  event["messageId"] = turn->message_id;
  event["projectId"] = turn->project.id;
  emit_core_event(*turn->core, bj::value(std::move(event)));
  return true;
}

/// A tool the provider program ran itself: the turn's parts take it, not the chat.
bool record_operational_tool(const std::shared_ptr<TurnState>& turn, bj::object& event, BeforeLock&) {
  start_parts_after_provider_call(turn, json::text_member(event, "command"), json::member_or_null(event, "result"));
  return true;
}

Task<void> refresh_account_limits(std::shared_ptr<DesktopHost> host, std::string provider_id) {
  co_await host->role<UsageLedgerHost>().refresh_provider_account_limits(std::move(provider_id));
}

bool start_account_limits_refresh(const std::shared_ptr<TurnState>& turn, bj::object&, BeforeLock&) {
  AppCore& core = *turn->core;
  spawn_core_task(core, refresh_account_limits(core.host, turn->model.provider.id));
  return false;
}

void set_chat_usage(const TurnState& turn, Chat& chat, const bj::object& event) {
  chat.extra["usage"] = json::member_or_null(event, "usage");
  chat.extra["usageModel"] = turn.model.model.id;
  chat.extra["usageProvider"] = turn.model.provider.id;
}

void set_chat_compaction_policy(const TurnState& turn, Chat& chat, const bj::object& event) {
  bj::value policy = json::member_or_null(event, "policy");
  if (policy.is_null()) policy = bj::object();
  if (policy.is_object()) {
    policy.get_object()["modelId"] = turn.model.model.id;
    policy.get_object()["providerId"] = turn.model.provider.id;
  }
  chat.extra["nativeCompactionPolicy"] = std::move(policy);
}

/// The rows by event type; the most frequent first, as the lookup goes in order.
constexpr NativeEventRow kNativeEventRows[] = {
    {.type = "delta",
     .before_lock = prepare_delta,
     .on_message =
         [](MessageStep& step) {
           if (json::string_member(step.event, "delta").has_value()) {
             append_answer_text(step.turn, step.message, json::text_member(step.event, "delta"), step.prepared.spare);
           }
           return true;
         }},
    {.type = "thinking",
     .on_message =
         [](MessageStep& step) {
           if (!step.message.thinking) step.message.thinking = std::string();
           if (json::string_member(step.event, "delta").has_value()) {
             *step.message.thinking += json::text_member(step.event, "delta");
           }
           return true;
         }},
    {.type = "activity",
     .before_lock = prepare_activity,
     .on_message =
         [](MessageStep& step) {
           apply_activity(step.message, step.event, step.applied.finished);
           return true;
         }},
    {.type = "usage",
     .on_chat = set_chat_usage,
     .on_message =
         [](MessageStep& step) {
           step.message.extra["usage"] = json::member_or_null(step.event, "usage");
           return true;
         }},
    {.type = "usage-record", .before_lock = send_usage_record},
    {.type = "context-packet",
     .on_chat = [](const TurnState&, Chat& chat,
                   const bj::object& event) { chat.extra["contextReport"] = json::member_or_null(event, "report"); },
     .on_message =
         [](MessageStep& step) {
           step.message.extra["contextReport"] = json::member_or_null(step.event, "report");
           return true;
         }},
    {.type = "plan",
     .on_message =
         [](MessageStep& step) {
           step.message.extra["plan"] = json::member_or_null(step.event, "steps");
           return true;
         }},
    {.type = "tool-result",
     .on_message =
         [](MessageStep& step) {
           list_of(step.message.tool_results).push_back(json::member_or_null(step.event, "record"));
           return true;
         }},
    {.type = "file-change",
     .before_lock = prepare_file_change,
     .on_message =
         [](MessageStep& step) {
           // A repeat that arrived while the change was being saved is dropped here.
           if (repeats_last_change(step.message, step.prepared.scanned)) return false;
           list_of(step.message.changes).push_back(json::member_or_null(step.event, "change"));
           return true;
         }},
    {.type = "browser-image",
     .before_lock = prepare_browser_image,
     .on_message =
         [](MessageStep& step) {
           list_of(step.message.images).push_back(json::member_or_null(step.event, "image"));
           return true;
         }},
    {.type = "model-resolved",
     .on_message =
         [](MessageStep& step) {
           step.applied.follow_up = apply_model_resolved(step.turn, step.message, step.event);
           return true;
         }},
    {.type = "native-compaction-policy",
     .on_chat = set_chat_compaction_policy,
     .on_message =
         [](MessageStep& step) {
           const bj::value* policy = step.chat.extra.if_contains("nativeCompactionPolicy");
           step.message.extra["nativeCompactionPolicy"] = policy ? *policy : bj::value();
           return true;
         }},
    {.type = "project-work-selected",
     .on_chat =
         [](const TurnState&, Chat& chat, const bj::object& event) {
           if (json::string_member(event, "ref").has_value()) chat.extra["actionItemRef"] = event.at("ref");
         }},
    {.type = "operational-tool", .before_lock = record_operational_tool},
    {.type = "account-limits-changed", .before_lock = start_account_limits_refresh},
};

const NativeEventRow* find_native_event_row(std::string_view type) {
  for (const NativeEventRow& row : kNativeEventRows) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

Applied apply_under_lock(AppCore& core, TurnState& turn, const NativeEventRow* row, bj::object& event,
                         BeforeLock& prepared) {
  return with_workspace(core, [&](WorkspaceState& workspace) {
    Applied applied;
    Chat* chat = find_chat(workspace, turn.chat_id);
    if (!chat) return applied;
    if (row && row->on_chat) row->on_chat(turn, *chat, event);

    Message* message = find_running_message(*chat, turn.message_id);
    if (!message) return applied;

    if (row && row->on_message) {
      MessageStep step{core, turn, *chat, *message, event, prepared, applied};
      if (!row->on_message(step)) return applied;
    }
    // The message flow is the neighbours' pure step, made for the core lock.
    if (core.turn_neighbours) core.turn_neighbours.under_core_lock().build_message_flow(*message, event);
    applied.delivered = true;
    return applied;
  });
}

}  // namespace

void apply_native_event(const std::shared_ptr<TurnState>& turn, bj::object event) {
  AppCore& core = *turn->core;
  const NativeEventRow* row = find_native_event_row(json::text_member(event, "type"));
  BeforeLock prepared;
  if (row && row->before_lock && row->before_lock(turn, event, prepared)) return;
  Applied applied = apply_under_lock(core, *turn, row, event, prepared);
  if (!applied.delivered) return;
  if (applied.finished) start_parts_after_provider_call(turn, applied.finished->command, applied.finished->result);
  event["chatId"] = turn->chat_id;
  event["messageId"] = turn->message_id;
  emit_core_event(core, bj::value(std::move(event)));
  note_turn_event(turn);
  if (applied.follow_up) apply_native_event(turn, std::move(*applied.follow_up));
}

void emit_tool_activity(const std::shared_ptr<TurnState>& turn, std::string_view title, std::string detail,
                        std::string_view status, std::optional<bj::value> result_id, std::string_view call_id) {
  bj::object event{{"type", page_event("activity")},
                   {"category", "tool"},
                   {"title", title},
                   {"detail", std::move(detail)},
                   {"status", status}};
  if (result_id) event["resultId"] = std::move(*result_id);
  event["callId"] = call_id;
  apply_native_event(turn, std::move(event));
}

void record_turn_failure(TurnState& turn, const std::string& text) {
  auto failure = turn.failure_text.lock();
  if (!*failure) *failure = text;
}

void fail_turn(TurnState& turn, std::string text) {
  record_turn_failure(turn, text);
  cancel_with_reason(turn.cancel, std::move(text));
}

std::optional<std::string> turn_failure(TurnState& turn) { return *turn.failure_text.lock(); }

}  // namespace brackmoor::core
