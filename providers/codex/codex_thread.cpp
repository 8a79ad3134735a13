/*
 * Builds the JSON for Codex's thread and turn requests and sends them in the order their data
 * demands: the permission profiles are probed first, they shape the sandbox settings,
 * "thread/start" yields the thread id and "turn/start" needs it. One set of sandbox settings feeds
 * both requests. Progress goes into the caller's slots step by step, so a caller that abandons the
 * start can still tell how far it got. Steering is a separate request that needs both ids.
 */
#include "providers/codex/codex_thread.h"

#include <algorithm>
#include <utility>

namespace brackmoor::providers {

namespace bj = boost::json;

namespace {

// Walks two object levels and gives null when a step is missing, is no object or does not end in a
// string. For {"thread": {"id": "t1"}} with "thread" and "id" it points at "t1". The pointer aims
// into `value`, which must outlive it.
const bj::value* pointer_text(const bj::value& value, std::string_view outer, std::string_view inner) {
  const bj::object* object = value.if_object();
  const bj::value* middle = object ? object->if_contains(outer) : nullptr;
  const bj::object* middle_object = middle ? middle->if_object() : nullptr;
  const bj::value* found = middle_object ? middle_object->if_contains(inner) : nullptr;
  return found && found->is_string() ? found : nullptr;
}

// Assignment replaces a key the target already has, so the place of this call among other
// assignments decides whose value wins.
void append_members(bj::object& target, const bj::object& members) {
  for (const auto& [key, value] : members) target[key] = value;
}

bj::object text_input(std::string_view text) {
  bj::object item;
  item["type"] = "text";
  item["text"] = text;
  return item;
}

// Joins the entries with one blank line between them: a user's "hi" and the reply "yo" become
// "User:\nhi\n\nAssistant:\nyo". No messages give an empty text.
std::string conversation_text(const std::vector<NativeMessage>& messages) {
  std::string text;
  bool first = true;
  for (const std::string& entry : codex_transcript_text(messages)) {
    if (!first) text += "\n\n";
    first = false;
    text += entry;
  }
  return text;
}

}  // namespace

std::vector<std::string> codex_transcript_text(const std::vector<NativeMessage>& messages) {
  std::vector<std::string> entries;
  entries.reserve(messages.size());
  for (const NativeMessage& message : messages) {
    std::string entry = message.role == "user" ? "User" : "Assistant";
    entry += ":\n";
    entry += message.content;
    entries.push_back(std::move(entry));
  }
  return entries;
}

bj::object codex_image_input(std::string_view image) {
  bj::object item;
  item["type"] = "image";
  item["url"] = image;
  return item;
}

void codex_image_inputs(const std::vector<NativeMessage>& messages, bj::array& items) {
  for (const NativeMessage& message : messages) {
    for (const std::string& image : message.images) items.push_back(codex_image_input(image));
  }
}

bj::array codex_dynamic_tools(const std::vector<ToolDefinition>& tools) {
  bj::array list;
  list.reserve(tools.size());
  for (const ToolDefinition& tool : tools) {
    bj::object entry;
    entry["type"] = "function";
    entry["name"] = tool.name;
    entry["description"] = tool.description;
    entry["inputSchema"] = tool.parameters;
    list.push_back(std::move(entry));
  }
  return list;
}

bj::object codex_thread_start_params(const CodexThreadRequest& request, const CodexSandboxSettings& sandbox) {
  // The sandbox's entries go in first, so the keys set below win over entries of the same name.
  // The dotted names are flat keys, not nested objects.
  bj::object config = sandbox.config_entries;
  config["project_root_markers"] = bj::array();
  // Codex's own shell, patch and agent tools stay off: all work goes through
  // the engine's tools and their access checks.
  config["features.shell_tool"] = false;
  config["features.apply_patch_freeform"] = false;
  config["features.multi_agent"] = false;

  bj::object params;
  params["model"] = request.model;
  params["cwd"] = request.project_folder;
  params["approvalPolicy"] = "never";
  // Merged after model, cwd and approvalPolicy, which a sandbox member of the same name would
  // replace; the members set below win over the sandbox's.
  append_members(params, sandbox.thread_params);
  params["ephemeral"] = true;
  std::string instructions = request.instructions;
  instructions += kCodexToolPolicyText;
  params["baseInstructions"] = std::move(instructions);
  params["config"] = std::move(config);
  params["dynamicTools"] = codex_dynamic_tools(request.tools);
  return params;
}

bj::object codex_turn_start_params(const CodexThreadRequest& request, std::string_view thread_id,
                                   const CodexSandboxSettings& sandbox) {
  bj::array input;
  // The text item is pushed even when there are no messages. Two messages with one and two images
  // make four items: the text, then three images that no longer show which message they came from.
  input.push_back(text_input(conversation_text(request.messages)));
  codex_image_inputs(request.messages, input);

  bj::object params;
  params["threadId"] = thread_id;
  params["model"] = request.model;
  params["cwd"] = request.project_folder;
  params["input"] = std::move(input);
  params["approvalPolicy"] = "never";
  append_members(params, sandbox.turn_params);
  // An effort the model does not list is left out without an error: "high" against {"low",
  // "medium"} sends no effort, and so does an empty list.
  if (request.effort &&
      std::find(request.model_efforts.begin(), request.model_efforts.end(), *request.effort) !=
          request.model_efforts.end()) {
    params["effort"] = *request.effort;
  }
  return params;
}

bj::object codex_turn_steer_params(std::string_view thread_id, std::string_view expected_turn_id,
                                   std::string_view text) {
  bj::object params;
  params["threadId"] = thread_id;
  params["expectedTurnId"] = expected_turn_id;
  // The text goes in as it is, without the "User:" heading that transcript entries get.
  params["input"] = bj::array{text_input(text)};
  return params;
}

common::async::Task<std::expected<void, ProviderError>> start_codex_thread_turn(std::shared_ptr<CodexSession> session,
                                                                               const CodexThreadRequest& request,
                                                                               CodexThreadSlots& slots) {
  auto profiles = co_await probe_codex_permission_profiles(session, request.project_folder);
  if (!profiles) co_return std::unexpected(std::move(profiles.error()));
  const CodexSandboxSettings sandbox =
      codex_sandbox_settings(request.access, request.tools_offered, request.project_folder, *profiles);

  CodexReply thread = co_await codex_request(session, "thread/start", codex_thread_start_params(request, sandbox));
  if (!thread) co_return std::unexpected(std::move(thread.error()));
  const bj::value* thread_id = pointer_text(*thread, "thread", "id");
  if (!thread_id) co_return std::unexpected(new_provider_error(kProviderErrorProtocol, std::string(kCodexNoThreadText)));
  // Stored before "turn/start" goes out, so an interrupt or a usage record can still use the id
  // when that request fails or is abandoned.
  slots.thread_id = std::string(thread_id->get_string());
  slots.resolved_model.reset();
  if (const bj::object* object = thread->if_object()) {
    if (const bj::value* model = object->if_contains("model"); model && model->is_string()) {
      slots.resolved_model = std::string(model->get_string());
    }
  }

  // Set before the await: a turn abandoned while the reply is pending must still count as
  // requested, because the usage estimate depends on this flag.
  slots.inference_requested = true;
  CodexReply turn =
      co_await codex_request(session, "turn/start", codex_turn_start_params(request, *slots.thread_id, sandbox));
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  // A reply without a turn id is no failure; the slot just stays as it was.
  if (const bj::value* turn_id = pointer_text(*turn, "turn", "id")) slots.turn_id = std::string(turn_id->get_string());
  co_return std::expected<void, ProviderError>{};
}

// The ids and the text are taken by value, so a detached run does not depend on the frame that
// spawned it.
common::async::Task<void> steer_codex_turn(std::shared_ptr<CodexSession> session, std::string thread_id,
                                           std::string expected_turn_id, std::string text,
                                           common::async::OneShotSender<std::expected<void, std::string>> reply) {
  CodexRpcResult steered =
      co_await send_codex_request(std::move(session), "turn/steer",
                                  codex_turn_steer_params(thread_id, expected_turn_id, text));
  if (steered) {
    (void)reply.send(std::expected<void, std::string>{});
  } else {
    (void)reply.send(std::unexpected(std::move(steered.error().message)));
  }
}

}  // namespace brackmoor::providers
