/*
 * Checks one tool call, runs it through the turn's own handler or the tool registry, and turns the
 * outcome into the reply the model reads. dispatch_builtin_tool drives it all: gates, argument
 * parsing, the offered list and the schema come first, and a refusal there leaves before a running
 * activity is shown. After the run, the result passes through the capture record, the loop guard
 * and the result store, then the participants' hooks, the closing activity and the clipping for
 * Codex. The order matters, because each later step sees what earlier ones added to the result.
 * Errors go back to the caller, which reports them.
 */
#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/chat_index_host.h"
#include "app-core/core/desktop_host.h"
#include "app-core/core/image_host.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/page_events.h"
#include "app-core/core/tool_provider.h"
#include "app-core/core/tool_result_host.h"
#include "app-core/core/turn_neighbours.h"
#include "app-core/core/unit.h"
#include "app-core/core/unit_tables.h"
#include "app-core/records/workspace_state.h"
#include "app-core/turn/history_tools.h"
#include "app-core/turn/native_events.h"
#include "app-core/turn/saved_result_tools.h"
#include "app-core/turn/turn_saves.h"
#include "app-core/turn/tool_calls.h"
#include "app-core/turn/turn_sink.h"
#include "common/json/json.h"
#include "common/json/tool_arguments.h"
#include "common/text/text.h"

#include <algorithm>
#include <cmath>

namespace brackmoor::core {

namespace json = common::json;

namespace {

namespace text = common::text;

constexpr std::size_t kArgumentPreviewCharacters = 4000;
constexpr std::size_t kResultPreviewCharacters = 8000;
constexpr std::size_t kMaxPlanSteps = 12;
constexpr std::uint64_t kLeastCodexClipTokens = 256;
constexpr std::string_view kFailedStatuses[] = {"timed-out", "stopped", "failed"};

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string invalid_json_text(std::string_view name) {
  return "Invalid arguments for " + std::string(name) +
         ": expected a valid JSON object. No tool was executed. Correct the arguments using the tool schema and call "
         "it again; continue the current task without repeating completed work.";
}

std::string not_object_text(std::string_view name) {
  return "Invalid arguments for " + std::string(name) +
         ": expected a JSON object, not null, an array, or a primitive. No tool was executed. Correct the arguments "
         "using the tool schema and call it again.";
}

std::string schema_text(std::string_view name, std::string_view error) {
  return "Invalid arguments for " + std::string(name) + ": " + std::string(error) +
         ". No tool was executed. Correct the arguments using the tool schema and call it again.";
}

/// The compact text of a value cut to `characters`.
std::string preview_of(const bj::value& value, std::size_t characters) {
  const std::string written = json::to_string(value);
  return std::string(text::truncate_scalars(written, characters));
}

/// A member that is true, a non-empty text, a number, an array or an object.
bool counts_as_set(const bj::value* value) {
  // Null, false and an empty text do not count, but the number 0 and an empty array or object do.
  if (!value) return false;
  if (value->is_bool()) return value->get_bool();
  if (value->is_string()) return !value->get_string().empty();
  return value->is_number() || value->is_array() || value->is_object();
}

std::string_view final_status(const bj::value& result) {
  const bj::object* object = result.if_object();
  if (!object) return "completed";
  // An error member outranks the status: {"error": "no file", "status": "running"} is "failed".
  // With {"error": "", "status": "timed-out"} the empty error is passed over and the status
  // decides, again "failed".
  if (counts_as_set(object->if_contains("error")) || counts_as_set(object->if_contains("isError"))) return "failed";
  const std::string_view status = json::text_member(*object, "status");
  if (listed(kFailedStatuses, status)) return "failed";
  if (status == "running") return "running";
  return "completed";
}

/// The arguments as an object, or the refusal for them.
Result<bj::value> parse_arguments(ToolArguments arguments, std::string_view name) {
  bj::value value;
  if (auto* raw = std::get_if<std::string>(&arguments)) {
    // A tool without parameters may be called with no text at all, so blank text is read as {} and
    // not refused as bad JSON.
    if (text::is_blank(*raw)) {
      value = bj::object();
    } else {
      auto parsed = json::parse(*raw);
      if (!parsed) return std::unexpected(CoreError::invalid(invalid_json_text(name)));
      value = std::move(*parsed);
    }
  } else {
    value = std::move(std::get<bj::value>(arguments));
  }
  // Holds for parsed text and for a ready value alike; the caller relies on it when it takes the
  // object out without a check.
  if (!value.is_object()) return std::unexpected(CoreError::invalid(not_object_text(name)));
  return value;
}

Result<bj::value> update_plan(const std::shared_ptr<TurnState>& turn, const bj::object& args) {
  const bj::value* steps = args.if_contains("steps");
  // Twelve steps pass and thirteen are refused, while an empty list is accepted. The check comes
  // before the event, so a refused plan changes nothing on the message.
  if (!steps || !steps->is_array() || steps->get_array().size() > kMaxPlanSteps) {
    return std::unexpected(CoreError::invalid(kPlanStepsText));
  }
  apply_native_event(turn, bj::object{{"type", page_event("plan")}, {"steps", *steps}});
  return bj::value(bj::object{{"saved", true}});
}

/// Stores a browser capture as an image of the turn's chat and attaches its
/// record to the assistant message.
Result<bj::value> attach_capture(const std::shared_ptr<TurnState>& turn, const bj::value& record) {
  AppCore& core = *turn->core;
  // The step hands out a copy of the chat, so indexing can run after it without touching the
  // workspace. A missing chat gives no copy and no indexing; a missing message only skips the
  // attachment.
  std::optional<Chat> copy = with_workspace(core, [&](WorkspaceState& workspace) -> std::optional<Chat> {
    Chat* chat = find_chat(workspace, turn->chat_id);
    if (!chat) return std::nullopt;
    if (Message* message = find_message(*chat, turn->message_id)) {
      bj::value attached = record;
      // Set on the message's copy alone; the record returned to the caller stays without
      // inlineCapture.
      if (attached.is_object()) attached.get_object()["inlineCapture"] = message->flow.has_value();
      if (!message->attachments) message->attachments.emplace();
      message->attachments->push_back(std::move(attached));
    }
    return *chat;
  });
  if (copy) core.host->role<ChatIndexHost>().index_chat(std::move(*copy));
  return record;
}

Task<Result<bj::value>> complete_capture(std::shared_ptr<TurnState> turn, std::string image, CancelHandle cancel) {
  ImageHost& images = turn->core->host->role<ImageHost>();
  // The import gets a fresh cancel scope instead of the call's handle, so cancelling the call does
  // not reach it. The description below takes the call's own handle.
  auto imported =
      co_await images.import_chat_image(std::move(image), "Browser screenshot", "browser-screenshot", turn->chat_id,
                                        new_cancel_scope());
  if (!imported) co_return std::unexpected(std::move(imported.error()));
  std::string image_id;
  if (const bj::object* object = imported->if_object()) image_id = std::string(json::text_member(*object, "id"));
  auto sink = std::make_shared<TurnSink>(turn);
  auto record = co_await images.describe_chat_image(std::move(image_id), turn->chat_id, image_turn_values(*turn),
                                                    std::move(cancel), std::move(sink));
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return attach_capture(turn, *record);
}

/// On a Codex turn, the reply clipped to a fifth of the context window.
bj::value clip_for_codex(TurnState& turn, bj::value reply) {
  if (turn.model.provider.known_protocol() != ProviderProtocol::Codex || !turn.core->turn_neighbours) return reply;
  const double window = *turn.context_window.lock();
  // A window of 200000 gives a budget of 40000. A window of 1000 gives 200, which the floor raises
  // to 256. The comparison is made on doubles, so a zero or negative window also takes the floor
  // and is never cast to unsigned.
  const double fifth = std::floor(0.2 * window);
  const std::uint64_t budget =
      fifth > static_cast<double>(kLeastCodexClipTokens) ? static_cast<std::uint64_t>(fifth) : kLeastCodexClipTokens;
  auto [clipped, was_clipped] = turn.core->turn_neighbours->clip_layer_to_budget(json::to_string(reply), budget);
  if (!was_clipped) return reply;
  // The clipped text is cut from the whole written reply, so its savedResult may be lost or broken
  // there. It is lifted out beside the text to keep the id readable for the model; a reply without
  // one gets null.
  bj::value saved;
  if (const bj::object* object = reply.if_object()) saved = json::member_or_null(*object, "savedResult");
  return bj::object{{"savedResult", std::move(saved)}, {"contextClipped", true}, {"output", std::move(clipped)}};
}

Task<Result<bj::value>> run_update_plan(const TurnView& turn, std::string, bj::object args, CancelHandle) {
  co_return update_plan(turn.state, args);
}

Task<Result<bj::value>> run_history(const TurnView& turn, std::string name, bj::object args, CancelHandle cancel) {
  return run_history_tool(turn.state, std::move(name), std::move(args), std::move(cancel));
}

Task<Result<bj::value>> run_saved_result(const TurnView& turn, std::string name, bj::object args, CancelHandle cancel) {
  return run_saved_result_tool(turn.state, std::move(name), std::move(args), std::move(cancel));
}

/// The tools the turn serves itself; the turn's participants serve theirs
/// (the tables' rows), and a name without a row goes to the tool registry.
constexpr TurnToolRow kTurnToolRows[] = {
    {.name = "update_plan", .handler = run_update_plan},
    {.name = "list_file_changes", .handler = run_saved_result},
    {.name = "list_tool_results", .handler = run_saved_result},
    // A page of a saved result is not saved again.
    {.name = "read_tool_result", .handler = run_saved_result, .saves_result = false},
    {.name = "read_attachment", .handler = run_saved_result},
    {.name = "read_chat_handoff", .handler = run_history},
    {.name = "search_current_chat", .handler = run_history},
    {.name = "search_project_chats", .handler = run_history},
    {.name = "search_project_memory", .handler = run_history},
    {.name = "learn_project_memory", .handler = run_history},
    {.name = "project_memory_handoff", .handler = run_history},
    {.name = "recommend_project_worker", .handler = run_history},
    {.name = "record_project_outcome", .handler = run_history},
};

// The turn's own rows are searched first, so they win over a row of the same name in the tables.
// Null is a valid answer and sends the call to the registry.
const TurnToolRow* find_tool_row(const AppCore& core, std::string_view name) {
  for (const TurnToolRow& row : kTurnToolRows) {
    if (row.name == name) return &row;
  }
  return core.tables->find_turn_tool(name);
}

/// Runs a checked call: the row's handler, or the family that serves the name.
Task<Result<ToolOutcome>> route_call(const TurnToolRow* row, std::shared_ptr<TurnState> turn, std::string name,
                                     bj::object args, CancelHandle cancel, std::string call_id) {
  if (row) {
    // The handler takes the view by reference and may suspend, so the view has to live in this
    // frame until the await is over.
    const TurnView view = turn_view(turn);
    auto result = co_await row->handler(view, std::move(name), std::move(args), std::move(cancel));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return ToolOutcome{.result = std::move(*result), .image = std::nullopt};
  }
  // The shared pointer is copied into this frame, which keeps the registry alive while the call is
  // suspended.
  std::shared_ptr<ToolProvider> registry = turn->core->tools;
  if (!registry) co_return std::unexpected(CoreError::invalid(kNativeToolUnavailableText));
  ToolCallContext context = tool_call_context(turn, cancel, std::move(call_id));
  co_return co_await registry->call(std::move(name), bj::value(std::move(args)), std::move(context));
}

}  // namespace

/// The turn's model and project as the image description reads them.
bj::value image_turn_values(const TurnState& turn) {
  return bj::object{
      {"model", write_model_info_record(turn.model.model)},
      {"provider", provider_to_value(turn.model.provider)},
      {"effort", turn.model.effort},
      {"project", bj::object{{"id", turn.project.id}, {"name", turn.project.name}, {"path", turn.project.path}}}};
}

ToolCallContext tool_call_context(const std::shared_ptr<TurnState>& turn, CancelHandle cancel, std::string call_id) {
  AppCore& core = *turn->core;
  // Read from the settings for each context, so a change of the git setting applies from the next
  // call on.
  const bool git_on = read_workspace(core, [](const WorkspaceState& workspace) { return git_enabled(workspace.settings); });
  return ToolCallContext{
      .model = turn->model,
      .scope = ToolScope{.chat_id = turn->chat_id,
                         .project_id = turn->project.id,
                         .project_name = turn->project.name,
                         .project_path = turn->project.path,
                         .access = turn->access,
                         .internal_chat = turn->internal_agent,
                         .git_enabled = git_on},
      .message_id = turn->message_id,
      .cancel = std::move(cancel),
      .emit_event = std::make_shared<TurnEventEmitter>(turn),
      .request_approval = std::make_shared<ChatApprovalRequester>(turn, std::move(call_id))};
}

Task<Result<bj::value>> dispatch_builtin_tool(ToolArguments arguments, std::shared_ptr<TurnState> turn,
                                              std::string name, CancelHandle cancel, std::string call_id) {
  const TurnToolRow* row = find_tool_row(*turn->core, name);
  // This gate runs before the arguments are looked at, so its refusal wins even when they are
  // malformed. The other gate below runs only once they have parsed to an object.
  if (row && row->gate_before_arguments) {
    if (const char* refusal = row->gate_before_arguments(turn_view(turn))) {
      co_return std::unexpected(CoreError::invalid(refusal));
    }
  }
  auto parsed = parse_arguments(std::move(arguments), name);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  bj::object args = std::move(parsed->get_object());
  if (row && row->gate) {
    if (const char* refusal = row->gate(turn_view(turn))) co_return std::unexpected(CoreError::invalid(refusal));
  }
  // A row or a registered family is not enough to run a tool: the name must also be among those
  // offered in this turn.
  const bj::value* definition = offered_definition(turn->tools, name);
  if (!definition) co_return std::unexpected(CoreError::invalid(kToolNotOfferedText));
  const bj::value* parameters = definition->get_object().if_contains("parameters");
  // A definition without parameters is checked against a null schema.
  if (auto problem = json::check_tool_arguments(args, parameters ? *parameters : bj::value(), "arguments")) {
    co_return std::unexpected(CoreError::invalid(schema_text(name, *problem)));
  }
  AppCore& core = *turn->core;
  // What the core and the turn's parts do around a family's call they learn
  // from the traits the family registered; the core's own tools have none.
  const ToolTraits* traits = core.tables->find_tool(name);
  // Used by the pre-check and again by the hooks after the call, so it is kept for the whole
  // dispatch.
  const TurnView view = turn_view(turn);
  if (traits && traits->pre_check) {
    // An answer here ends the call early: no activity is shown, the guard is not told and no
    // result is stored.
    if (auto answer = co_await traits->pre_check(view, args)) co_return std::move(*answer);
  }

  // Shown only once every check has passed. If the call then fails, run_tool_call reports it under
  // the same call_id, except for Cancelled and Locked.
  emit_tool_activity(turn, name, preview_of(args, kArgumentPreviewCharacters), "running", std::nullopt, call_id);
  // A call that runs on is a wait (a command, a subagent): what streamed before it is saved then.
  const ToolCallWait waiting(turn);
  // The arguments are passed as a copy, because the loop guard and the hooks still read them after
  // the call.
  auto routed = co_await route_call(row, turn, name, args, cancel, call_id);
  if (!routed) co_return std::unexpected(std::move(routed.error()));
  bj::value result = std::move(routed->result);

  if (routed->image) {
    auto record = co_await complete_capture(turn, std::move(*routed->image), cancel);
    if (!record) co_return std::unexpected(std::move(record.error()));
    // Added before the guard, the store and the preview, so all three see the image record. A
    // result that is not an object goes on without it, though the message has its attachment.
    if (bj::object* object = result.if_object()) (*object)["imageRecord"] = std::move(*record);
  }
  // A call whose run failed has already left above and is recorded by run_tool_call instead. The
  // lock is confined to this block, so it is not held across the awaits that follow.
  if (turn->detect_loops && core.turn_neighbours) {
    auto guard = turn->loop_guard.lock();
    core.turn_neighbours->check_tool_loop(*guard, name, bj::value(args), result);
  }
  std::optional<bj::value> saved;
  // Calls without a row, which are those of the registry, are stored every time; a row can opt
  // out, and then the hooks below are skipped as well.
  if (!row || row->saves_result) {
    auto stored = co_await core.host->role<ToolResultHost>().store_tool_result(turn->chat_id, name, result);
    // A result that cannot be stored fails the call, even though the tool has already run.
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    saved = std::move(*stored);
    // The message's copy of the record names the call it holds the result of.
    bj::value record = *saved;
    // Written to the copy only, so the stored record used for the reply below does not carry
    // callId.
    if (bj::object* fields = record.if_object()) (*fields)["callId"] = call_id;
    apply_native_event(turn, bj::object{{"type", page_event("tool-result")}, {"record", std::move(record)}});
    // Awaited, so the call's activity completes after what the parts record is on the message.
    const FinishedCall call{
        .traits = traits,
        .args = &args,
        .result = result,
        .result_id = saved->is_object() ? json::text_member(saved->get_object(), "id") : std::string_view()};
    // The hooks run one after another in the order of the parts. The call they get points at args
    // and at the id inside saved, so neither may be changed or moved until the loop is done.
    for (const TurnPart& part : turn->parts) {
      if (!part.after_call) continue;
      if (std::optional<Task<void>> work = part.after_call(view, call)) co_await std::move(*work);
    }
  }
  std::optional<bj::value> saved_id;
  // The id is null when the record is an object without one, and absent when nothing was stored or
  // the record is no object.
  if (saved && saved->is_object()) saved_id = json::member_or_null(saved->get_object(), "id");
  // Has to come before the result is moved into the reply. It carries the same call_id as the
  // running activity, and its status may be "running" again when the result says so.
  emit_tool_activity(turn, name, preview_of(result, kResultPreviewCharacters), final_status(result), saved_id, call_id);

  bj::value reply = std::move(result);
  if (saved) {
    const bj::object empty;
    // A stored record that is not an object is read as an empty one, so the reply keeps its shape
    // with null for id, characters and truncated.
    const bj::object& record = saved->is_object() ? saved->get_object() : empty;
    reply = bj::object{{"savedResult", bj::object{{"id", json::member_or_null(record, "id")},
                                                  {"characters", json::member_or_null(record, "characters")},
                                                  {"truncated", json::member_or_null(record, "truncated")}}},
                       {"output", std::move(reply)}};
  }
  // Clipped last, so the budget covers the savedResult wrapper too; the full result is already
  // stored by then unless the row opted out.
  co_return clip_for_codex(*turn, std::move(reply));
}

}  // namespace brackmoor::core
