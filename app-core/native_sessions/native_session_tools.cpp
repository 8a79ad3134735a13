#include "app-core/native_sessions/native_session_tools.h"

#include "app-core/core/app_core.h"
#include "app-core/core/approvals.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/chat_index_host.h"
#include "app-core/core/desktop_host.h"
#include "app-core/core/events.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/page_events.h"
#include "app-core/core/saved_change_host.h"
#include "app-core/core/saving.h"
#include "app-core/mutate_base/helpers.h"
#include "app-core/native_sessions/native_session_chats.h"
#include "common/json/json.h"
#include "common/json/tool_arguments.h"
#include "common/text/ids.h"
#include "common/text/text.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace brackmoor::core {

namespace {

namespace json = common::json;

/// The board's tools that only read: they run without a record in the chat.
constexpr std::array<std::string_view, 3> kUnrecordedTools = {"project_work_get", "project_work_list",
                                                              "project_work_report"};
constexpr std::array<std::string_view, 3> kFailedValueStatuses = {"failed", "stopped", "timed-out"};

constexpr const char* kSessionModelId = "Selected in native session";
constexpr const char* kSessionProviderId = "claude-native-session";
constexpr const char* kSessionProviderName = "Claude Code";
constexpr const char* kSessionProviderProtocol = "native";

bool is_recorded_tool(std::string_view name) {
  return std::find(kUnrecordedTools.begin(), kUnrecordedTools.end(), name) == kUnrecordedTools.end();
}

std::string not_object_text(std::string_view name) {
  return "Invalid arguments for " + std::string(name) + ": expected a JSON object. No tool was executed.";
}

std::string schema_text(std::string_view name, std::string_view problem) {
  return "Invalid arguments for " + std::string(name) + ": " + std::string(problem) +
         ". No tool was executed. Correct the arguments using the tool schema and call it again.";
}

/// The first `characters` Unicode scalar values of the value's compact text.
std::string detail_of(const bj::value& value, std::size_t characters) {
  const std::string written = json::to_string(value);
  return std::string(common::text::truncate_scalars(written, characters));
}

/// The model and provider records a session's tools see: the program in
/// the terminal chose its model itself.
ResolvedModel session_model() {
  ResolvedModel model;
  model.model.id = kSessionModelId;
  model.model.tools = true;
  model.provider.id = kSessionProviderId;
  model.provider.name = kSessionProviderName;
  model.provider.protocol = kSessionProviderProtocol;
  return model;
}

/// Approvals asked by a session's tool, shown as coming from its chat and
/// naming the call.
class SessionChatApprovals final : public ApprovalRequester {
 public:
  SessionChatApprovals(std::string chat_id, std::shared_ptr<AppCore> core, std::string call_id)
      : chat_id_(std::move(chat_id)), core_(std::move(core)), call_id_(std::move(call_id)) {}

  Task<bool> request_approval(bj::object request, CancelHandle cancel) override {
    request["chatId"] = chat_id_;
    request["callId"] = call_id_;
    return core::request_approval(core_, std::move(request), std::move(cancel));
  }

 private:
  std::string chat_id_;
  std::shared_ptr<AppCore> core_;
  std::string call_id_;
};

/// The first definition whose "name" is the tool's name.
std::optional<bj::value> offered_definition(const bj::array& definitions, std::string_view name) {
  for (const bj::value& definition : definitions) {
    const bj::object* object = definition.if_object();
    if (!object) continue;
    const bj::value* member = object->if_contains("name");
    if (member && member->is_string() && member->get_string() == name) return definition;
  }
  return std::nullopt;
}

/// Registers the call's scope in the run state, where engine shutdown (and
/// the app lock) cancels it, dropping the entries of calls that are over.
Status register_call_scope(AppCore& core, const CancelHandle& scope) {
  return with_run_state(core, [&](RunState& run) -> Status {
    if (run.closing) return std::unexpected(CoreError::invalid(kAppClosingText));
    std::erase_if(run.session_scopes, [](const WeakCancelHandle& weak) {
      auto listed = weak.lock();
      return !listed || is_cancelled(*listed);
    });
    run.session_scopes.push_back(scope.weak());
    return {};
  });
}

/// The recording message as it shows while the tool runs.
Message running_record(std::string message_id, std::string_view tool_name, std::string detail,
                       std::string_view call_id) {
  Message message;
  message.id = std::move(message_id);
  message.role = "assistant";
  message.content = kNativeVerificationTitle;
  message.activities.emplace();
  message.activities->push_back(bj::object{{"type", page_event("activity")},
                                           {"category", "tool"},
                                           {"title", tool_name},
                                           {"detail", std::move(detail)},
                                           {"status", "running"},
                                           {"callId", call_id}});
  message.at = now_timestamp();
  return message;
}

/// Appends the recording message to the session's chat; refused when the
/// chat went away or is no longer a session chat.
Status append_running_record(AppCore& core, std::string_view chat_id, Message message) {
  return with_workspace(core, [&](WorkspaceState& workspace) -> Status {
    Chat* chat = find_chat(workspace, chat_id);
    if (!chat || !chat->internal_native) return std::unexpected(CoreError::invalid(kNativeChatGoneText));
    chat->messages.push_back(std::move(message));
    return {};
  });
}

/// "running" stays, "failed", "stopped" and "timed-out" are failures, and
/// any other value (or none) completed.
std::string_view value_status(const bj::value& value) {
  const std::string_view status = json::text_member(value, "status");
  if (status == "running") return "running";
  if (std::find(kFailedValueStatuses.begin(), kFailedValueStatuses.end(), status) != kFailedValueStatuses.end()) {
    return "failed";
  }
  return "completed";
}

/// What a finished call adds to its recording message, made ready before
/// the core lock: the texts the host saves aside are saved by then.
struct FinishedRecord {
  bj::array tool_results;
  bj::array changes;
  bj::value activity;
  std::string content;
};

FinishedRecord finished_record(AppCore& core, std::vector<bj::value> events, const ToolScope& scope,
                               std::string_view tool_name, std::string_view status, std::string_view result_text,
                               std::string_view call_id) {
  FinishedRecord record;
  bj::value result_id;
  for (bj::value& event : events) {
    bj::object& object = event.get_object();
    if (json::text_member(object, "type") == "tool-result") {
      bj::value stored = json::member_or_null(object, "record");
      result_id = stored.is_object() ? json::member_or_null(stored.get_object(), "id") : bj::value();
      if (bj::object* fields = stored.if_object()) (*fields)["callId"] = call_id;
      record.tool_results.push_back(std::move(stored));
      continue;
    }
    bj::value change = object.contains("change") ? object.at("change") : bj::value(bj::object());
    if (bj::object* fields = change.if_object()) {
      (*fields)["id"] = common::text::new_uuid_v4();
      (*fields)["projectPath"] = scope.project_path;
    }
    // A change whose texts could not be saved aside keeps them.
    (void)core.host->role<SavedChangeHost>().store_change_texts(change);
    record.changes.push_back(std::move(change));
  }
  bj::object activity{{"type", page_event("activity")},
                      {"category", "tool"},
                      {"title", tool_name},
                      {"detail", common::text::truncate_scalars(result_text, kNativeResultDetailCharacters)},
                      {"status", status}};
  if (!result_id.is_null()) activity["resultId"] = std::move(result_id);
  activity["callId"] = call_id;
  record.activity = std::move(activity);
  // A long detail that could not be saved aside stays whole.
  (void)core.host->role<SavedChangeHost>().activity_detail_preview(record.activity);
  record.content = std::string(kNativeVerificationTitle) + " \u00b7 " + std::string(status);
  return record;
}

/// Whether the chat still holds the recording message: when either is gone
/// nothing is saved aside for it.
bool record_still_present(AppCore& core, std::string_view chat_id, std::string_view message_id) {
  return read_workspace(core, [&](const WorkspaceState& workspace) {
    const Chat* chat = find_chat(workspace, chat_id);
    return chat && find_message(*chat, message_id);
  });
}

void append_all(HeapOptional<bj::array>& list, bj::array items) {
  if (items.empty()) return;
  if (!list) list.emplace();
  for (bj::value& item : items) list->push_back(std::move(item));
}

/// Folds the finished call into its recording message (none: the message
/// was gone before); the chat as it is then, for the chat index, when the
/// chat is still there.
std::optional<Chat> fold_record(AppCore& core, std::string_view chat_id, std::string_view message_id,
                                std::optional<FinishedRecord> record) {
  return with_workspace(core, [&](WorkspaceState& workspace) -> std::optional<Chat> {
    Chat* chat = find_chat(workspace, chat_id);
    if (!chat) return std::nullopt;
    Message* message = find_message(*chat, message_id);
    if (message && record) {
      append_all(message->tool_results, std::move(record->tool_results));
      append_all(message->changes, std::move(record->changes));
      if (!message->activities) message->activities.emplace();
      message->activities->push_back(std::move(record->activity));
      message->content = std::move(record->content);
    }
    return *chat;
  });
}

/// Records the finished call in the chat and saves; the save's error, if any.
Task<Status> record_and_save(std::shared_ptr<AppCore> core, std::shared_ptr<NativeToolEventCollector> collector,
                             ToolScope scope, std::string tool_name, std::string message_id, std::string call_id,
                             const Result<ToolOutcome>& outcome) {
  std::vector<bj::value> events = collector->take_events();
  std::string_view status = "failed";
  std::string result_text;
  if (outcome) {
    result_text = json::to_string(outcome->result);
    status = value_status(outcome->result);
  } else {
    result_text = common::fmt_core_error(outcome.error());
  }
  // The host's saved-changes store is reached before the core lock, as a
  // turn's events reach it, and only for a record still there; the chat
  // index after the lock, with a copy of the chat.
  std::optional<FinishedRecord> record;
  if (record_still_present(*core, scope.chat_id, message_id)) {
    record = finished_record(*core, std::move(events), scope, tool_name, status, result_text, call_id);
  }
  if (std::optional<Chat> chat = fold_record(*core, scope.chat_id, message_id, std::move(record))) {
    core->host->role<ChatIndexHost>().index_chat(std::move(*chat));
  }
  co_return co_await save_workspace(std::move(core));
}

/// The registry's call, counted as active work until the tool completes.
Task<Result<ToolOutcome>> call_registry(std::shared_ptr<AppCore> core, std::string tool_name, bj::value arguments,
                                        ToolCallContext context) {
  const ActiveWorkGuard active(core);
  co_return co_await core->tools->call(std::move(tool_name), std::move(arguments), std::move(context));
}

}  // namespace

void NativeToolEventCollector::emit_event(bj::value event) {
  const std::string_view type = json::text_member(event, "type");
  if (type == "project-work-updated") {
    if (std::shared_ptr<AppCore> core = core_.lock()) emit_core_event(*core, event);
  }
  if (type != "tool-result" && type != "file-change") return;
  auto events = events_.lock();
  if (events->size() < kNativeToolEventLimit) events->push_back(std::move(event));
}

std::vector<bj::value> NativeToolEventCollector::take_events() { return std::exchange(*events_.lock(), {}); }

Task<Result<bj::value>> handle_native_session_tool(std::shared_ptr<AppCore> core, std::string chat_id,
                                                   std::string tool_name, bj::value arguments,
                                                   CancelHandle session_scope) {
  if (auto unlocked = ensure_core_unlocked(*core); !unlocked) co_return std::unexpected(std::move(unlocked.error()));
  CancelHandle call_scope = child_cancel_handle(session_scope);
  if (auto registered = register_call_scope(*core, call_scope); !registered) {
    co_return std::unexpected(std::move(registered.error()));
  }
  if (auto live = ensure_not_cancelled(call_scope); !live) co_return std::unexpected(std::move(live.error()));
  if (!is_project_work_tool(tool_name)) co_return std::unexpected(CoreError::invalid(kNotNativeSessionToolText));

  auto session_chat = native_session_chat_context(*core, chat_id);
  if (!session_chat) co_return std::unexpected(std::move(session_chat.error()));
  const ToolScope scope = native_session_tool_scope(*session_chat);

  std::optional<bj::value> definition;
  if (core->tools) definition = offered_definition(core->tools->definitions(scope), tool_name);
  if (!definition) co_return std::unexpected(CoreError::invalid(kNativeToolNotOfferedText));
  if (!arguments.is_object()) co_return std::unexpected(CoreError::invalid(not_object_text(tool_name)));
  const bj::value schema = json::member_or_null(definition->get_object(), "parameters");
  if (auto problem = json::check_tool_arguments(arguments, schema, "arguments")) {
    co_return std::unexpected(CoreError::invalid(schema_text(tool_name, *problem)));
  }

  const bool recorded = is_recorded_tool(tool_name);
  std::string message_id = common::text::new_uuid_v4();
  // The session names its calls by no id of its own: each gets one, which
  // its records and its approvals carry.
  std::string call_id = common::text::new_uuid_v4();
  if (recorded) {
    Message record =
        running_record(message_id, tool_name, detail_of(arguments, kNativeArgumentDetailCharacters), call_id);
    if (auto appended = append_running_record(*core, scope.chat_id, std::move(record)); !appended) {
      co_return std::unexpected(std::move(appended.error()));
    }
  }

  auto collector = std::make_shared<NativeToolEventCollector>(core);
  ToolCallContext context{.model = session_model(),
                          .scope = scope,
                          .message_id = message_id,
                          .cancel = call_scope,
                          .emit_event = collector,
                          .request_approval = std::make_shared<SessionChatApprovals>(scope.chat_id, core, call_id)};
  Result<ToolOutcome> outcome = co_await call_registry(core, tool_name, std::move(arguments), std::move(context));

  if (recorded) {
    if (auto saved = co_await record_and_save(core, collector, scope, tool_name, message_id, call_id, outcome);
        !saved) {
      outcome = std::unexpected(std::move(saved.error()));
    }
  }
  if (auto unlocked = ensure_core_unlocked(*core); !unlocked) co_return std::unexpected(std::move(unlocked.error()));
  if (auto live = ensure_not_cancelled(call_scope); !live) co_return std::unexpected(std::move(live.error()));
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::move(outcome->result);
}

}  // namespace brackmoor::core
