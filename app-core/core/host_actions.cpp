/*
 * Carries a host action from request to reply. serve_host_action checks the named chat and project
 * and the running work, calls the host with the resolved chat context, then applies the returned
 * effects one after another through apply_effect. Message and refresh effects mark the state as
 * changed, which sends a state event and puts the state view in the reply; mutations, settings and
 * provider links do not. Internal actions take a shorter path straight to the host, without these
 * checks or effects.
 */
#include "app-core/core/host_actions.h"

#include "app-core/core/action_host.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/chat_index_host.h"
#include "app-core/core/chat_workspace.h"
#include "app-core/core/command_job_host.h"
#include "app-core/core/core_effect.h"
#include "app-core/core/events.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/page_events.h"
#include "app-core/core/saving.h"
#include "app-core/records/message.h"

#include <algorithm>
#include <array>

namespace brackmoor::core {

namespace {

// Refused for a chat that is_visible_chat rejects; a call without a chatId skips that test.
constexpr std::array<std::string_view, 8> kVisibleChatMethods = {
    "pick-files",  "pick-images",  "attach-file",    "cloud-stage",
    "attach-image", "cloud-upload", "open-with-open", "restore-change"};
// Held back by a running turn in any chat, not just in the one the call names.
constexpr std::array<std::string_view, 5> kGitSettingMethods = {"git-link", "git-remove", "git-connect",
                                                                "git-enabled", "git-identity"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view method) {
  return std::find(names.begin(), names.end(), method) != names.end();
}

// A missing key, null and a number all count as absent, so a chatId of 5 acts like no chat at all.
// Empty text is present and gets looked up as an id.
std::optional<std::string> text_arg(const bj::object* args, std::string_view key) {
  if (!args) return std::nullopt;
  const auto* value = args->if_contains(key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

/// Whether any turn runs, and whether the action's chat runs one.
struct RunningWork {
  bool any = false;
  bool chat = false;
};

/// Applies one effect; true when it marks the state as changed.
Task<Result<bool>> apply_effect(std::shared_ptr<AppCore> core, CoreEffect effect) {
  if (auto* mutation = std::get_if<MutationEffect>(&effect)) {
    if (!core->work.mutations) co_return std::unexpected(CoreError::invalid(kActionUnavailableText));
    auto applied =
        co_await core->work.mutations->apply_mutation(core, std::move(mutation->operation), std::move(mutation->value));
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    co_return false;
  }
  if (auto* setting = std::get_if<SettingEffect>(&effect)) {
    // The change is made under the workspace lock, and the save is awaited only after the callback
    // has returned, so the task does not suspend while holding it. The other effects that save
    // follow the same order.
    with_workspace(*core, [&](WorkspaceState& workspace) {
      auto& settings = workspace.settings;
      if (auto* existing = settings.if_contains(setting->name)) {
        *existing = std::move(setting->value);
      } else {
        settings[setting->name] = std::move(setting->value);
      }
    });
    auto saved = co_await save_workspace(core);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return false;
  }
  if (auto* link = std::get_if<ProjectGitProviderEffect>(&effect)) {
    // An unknown project ends the effect before anything is saved. The provider id is stored
    // without a check that it is listed; the look-ups that decide whether a project is linked test
    // that when they read it.
    const Status linked = with_workspace(*core, [&](WorkspaceState& workspace) -> Status {
      Project* project = find_project(workspace, link->project_id);
      if (!project) return std::unexpected(CoreError::invalid("Choose a project."));
      if (auto* existing = project->extra.if_contains("gitProviderId")) {
        *existing = bj::string(link->provider_id);
      } else {
        project->extra["gitProviderId"] = bj::string(link->provider_id);
      }
      return Status();
    });
    if (!linked) co_return std::unexpected(linked.error());
    auto saved = co_await save_workspace(core);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return false;
  }
  if (auto* added = std::get_if<ChatMessageEffect>(&effect)) {
    // Parsed before the chat is touched, so a malformed message leaves the chat as it was.
    auto message = message_from_value(added->message);
    if (!message) co_return std::unexpected(CoreError::invalid(std::move(message.error().message)));
    const bool indexed = core->host != nullptr;
    auto copy = with_workspace(*core, [&](WorkspaceState& workspace) -> Result<std::optional<Chat>> {
      Chat* chat = find_chat(workspace, added->chat_id);
      if (!chat) return std::unexpected(CoreError::invalid(kChatNotFoundText));
      chat->messages.push_back(std::move(*message));
      // Three results leave this callback: an error, no copy because there is no host to index
      // for, or a copy that already holds the new message.
      if (!indexed) return std::nullopt;
      return std::optional<Chat>(*chat);
    });
    if (!copy) co_return std::unexpected(std::move(copy.error()));
    // Indexed from a copy: the index is outside the core.
    if (*copy) core->host->role<ChatIndexHost>().index_chat(std::move(**copy));
    auto saved = co_await save_workspace(core);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return true;
  }
  co_return true;  // StateRefreshEffect
}

}  // namespace

Task<Result<common::json::OutgoingValue>> serve_host_action(std::shared_ptr<AppCore> core, std::string method,
                                                            bj::value args) {
  const bj::object* arguments = args.if_object();
  const auto chat_id = text_arg(arguments, "chatId");
  bool auth_only = false;
  if (method == "native-start" && arguments) {
    const auto* flag = arguments->if_contains("authOnly");
    auth_only = flag && flag->is_bool() && flag->get_bool();
  }
  // With authOnly true, native-start drops the project for both the check and the context:
  // {"projectId":"p1","authOnly":true} runs even if p1 does not exist. The host still receives the
  // argument itself.
  const auto project_id = auth_only ? std::nullopt : text_arg(arguments, "projectId");

  const Status targets = read_workspace(*core, [&](const WorkspaceState& workspace) -> Status {
    if (chat_id) {
      const Chat* chat = find_chat(workspace, *chat_id);
      if (!chat) return std::unexpected(CoreError::invalid(kChatNotFoundText));
      if (listed(kVisibleChatMethods, method) && !is_visible_chat(*chat)) {
        return std::unexpected(CoreError::invalid("Open a chat first."));
      }
    }
    if (project_id && !find_project(workspace, *project_id)) {
      return std::unexpected(CoreError::invalid(kChooseProjectFirstText));
    }
    return Status();
  });
  if (!targets) co_return std::unexpected(targets.error());
  std::string project_key;
  if (chat_id) {
    // This is a second holding of the lock, so the chat is looked up again; if it went in between,
    // the key stays empty.
    project_key = read_workspace(*core, [&](const WorkspaceState& workspace) {
      const Chat* chat = find_chat(workspace, *chat_id);
      return chat ? chat->project_id : std::string();
    });
  }
  // What runs is read under the run lock; the command jobs are asked after it.
  const RunningWork running = with_run_state(*core, [&](const RunState& run) {
    // With a turn running in c1 and a call for c2, any is true and chat is false: git-link is
    // refused, while restore-change goes on to the command job test.
    return RunningWork{.any = !run.running.empty(), .chat = chat_id && run.running.contains(*chat_id)};
  });
  if (listed(kGitSettingMethods, method) && running.any) {
    co_return std::unexpected(CoreError::invalid("Finish active chats before changing Git settings."));
  }
  if (method == "restore-change") {
    if (running.chat || (core->host && core->host->role<CommandJobHost>().command_jobs_running(project_key))) {
      co_return std::unexpected(CoreError::invalid("Stop active work in this project before restoring a file."));
    }
  }

  ChatWorkspace context = resolve_chat_workspace(*core, chat_id, project_id);
  CancelHandle scope = context.scope;
  bj::object passed = arguments ? *arguments : bj::object();
  auto outcome = co_await core->host->role<ActionHost>().host_action(method, std::move(passed), std::move(context));
  // Ends the action's scope before the outcome is examined, so success and failure both close it.
  // The handle was copied earlier because the context was moved into the host call.
  cancel_with_reason(scope, "done");
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // The app may have been locked while the host worked; its effects must not reach the workspace
  // then.
  if (auto unlocked = ensure_core_unlocked(*core); !unlocked) co_return std::unexpected(std::move(unlocked.error()));

  bool state_changed = false;
  // Order matters, and the first failure stops the loop. Nothing here takes back earlier effects:
  // if a setting is saved and the next message names an unknown chat, the setting stays, the
  // caller gets the error and no state event is sent.
  for (auto& effect : outcome->effects) {
    auto applied = co_await apply_effect(core, std::move(effect));
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    state_changed = state_changed || *applied;
  }
  if (!state_changed) co_return common::json::OutgoingValue(std::move(outcome->value));

  // The view is written on the blocking pool first: the event then shares
  // it where it fits the window's line.
  std::shared_ptr<const std::string> view = co_await written_workspace_state_view(core);
  bj::object event;
  event["type"] = page_event("state-updated");
  emit_state_event(*core, std::move(event));
  // Without a value the reply is the bare view, not an object with a "state" member.
  if (outcome->value.is_null()) {
    co_return common::json::OutgoingValue(common::json::WrittenJson{.text = {}, .shared = std::move(view)});
  }
  // {"state":view,"value":value}, the view where it stands.
  common::json::WrittenJson combined{.text = R"({"state":)", .shared = std::move(view), .tail = R"(,"value":)"};
  // Appends to the tail, so a value of 3 makes it ,"value":3} and closes the object opened in
  // text.
  common::json::write(combined.tail, outcome->value);
  combined.tail.push_back('}');
  co_return common::json::OutgoingValue(std::move(combined));
}

Task<Result<bj::value>> run_host_action(std::shared_ptr<AppCore> core, std::string method, bj::value args) {
  auto served = co_await serve_host_action(std::move(core), std::move(method), std::move(args));
  if (!served) co_return std::unexpected(std::move(served.error()));
  co_return common::json::outgoing_tree(std::move(*served));
}

HostActionContext internal_host_context() {
  return HostActionContext{.chat_id = std::nullopt, .project = std::nullopt, .access = std::nullopt,
                           .scope = new_cancel_scope()};
}

// The outcome comes back with its effects unapplied, so a caller that wants them must handle them.
// The task uses host by reference across the wait, so the host must outlive it.
Task<Result<HostActionOutcome>> run_internal_host_action(ActionHost& host, std::string name, bj::object value) {
  HostActionContext context = internal_host_context();
  co_return co_await host.host_action(std::move(name), std::move(value), std::move(context));
}

Task<void> hide_shared_browser(ActionHost& host) {
  (void)co_await run_internal_host_action(host, "core:shared-browser-hide", bj::object());
}

}  // namespace brackmoor::core
