/*
 * Defines the one Git tool a model can call and turns each call into a worktree action, a linked
 * provider's operation or a step in the private local history. A call passes from call() to
 * route(), which picks the path once; a failure on that path is returned and not retried on
 * another. The private and worktree paths both end in handle_local_history_action, while the
 * provider path runs through the Git host's service. Access "read" and "ask" are applied here for
 * private and worktree changes; the provider path hands the access on with the project context.
 */
#include "engine/git/git_project_tool.h"

#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/git_lookups.h"
#include "app-core/core/locked_steps.h"
#include "app-core/records/workspace_state.h"
#include "engine/local_history/worktree_records.h"
#include "git/operations/git_operation.h"

#include <algorithm>
#include <array>
#include <utility>

namespace brackmoor::engine::git_unit {

namespace g = brackmoor::git;
using common::CoreError;
using common::Result;

namespace {

// Text for the model that repeats action names and rules by hand. Nothing ties it to kActions,
// kPrivateSupported or the checks in the routes, so a changed action has to be changed here too.
constexpr const char* kDescription =
    "git_project is the one Git entry point: Wrenhollow routes each call to an enabled provider linked to this "
    "project, and otherwise to the project's private native history. Native managed isolated worktrees are "
    "available for either route: worktrees, worktree-create, worktree-review, worktree-open and worktree-archive. "
    "Each worktree has an isolated folder and branch, with a dedicated chat in the current project; open that chat "
    "to work in the checkout. Memory, reports and accounting remain with this project. Archive retains files, "
    "branch and chats; it does not merge changes. Call status to see the route. Local: status/log/diff/show and "
    "commit/checkpoint of bounded source snapshots; no installed Git or network, no remote staging/remotes; "
    "managed branches belong to worktrees. Provider: "
    "status/diff/log/branches/remote/init/set_remote/branch/checkout/stage/unstage/commit/fetch/pull/push. Provider "
    "commits require explicit paths and configured identity; push asks approval. Never force/reset or substitute "
    "shell Git. Routing never silently falls back after a provider error.";

// The union of the three routes' actions, so a listed action can still be refused by the route a
// project gets: "push" fits the schema, yet private_route answers it with kPrivateActionsText. The
// size is spelled out: a new entry without a larger number does not compile, and a larger number
// without an entry leaves a null pointer for the schema loop.
constexpr std::array<const char*, 22> kActions = {
    "status",  "diff",    "log",    "show",  "checkpoint", "branches",  "remote",          "init",
    "set_remote", "branch", "checkout", "stage", "unstage", "commit", "fetch", "pull", "push", "worktrees",
    "worktree-create", "worktree-review", "worktree-open", "worktree-archive"};

// private_route deals with commit and checkpoint before it looks here, so these are the actions
// that need no access check.
constexpr std::array<std::string_view, 4> kPrivateReads = {"status", "log", "diff", "show"};
// Refused on the provider route by presence alone, so even {"limit":null} is turned away.
constexpr std::array<const char*, 4> kPrivateOnlyKeys = {"before", "commit", "path", "limit"};
constexpr std::array<const char*, 6> kPrivateSupported = {"status", "log", "diff", "show", "commit", "checkpoint"};

bj::object typed(const char* type) {
  bj::object out;
  out.emplace("type", type);
  return out;
}

// A missing or non-string action reads as "status", so {} and {"action":5} both count as a read.
std::string action_of(const bj::object& arguments) {
  const bj::value* action = arguments.if_contains("action");
  return action && action->is_string() ? std::string(action->get_string()) : std::string("status");
}

// The std::unexpected converts to whichever Result the calling coroutine returns, so one helper
// serves them all; the error has the Invalid kind.
std::unexpected<CoreError> refuse(const char* text) { return std::unexpected(CoreError::invalid(text)); }

/// Asks the chat's user; anything but an approval counts as declined.
Task<bool> approved(core::ToolCallContext& context, bj::object request) {
  // With nobody to ask, the answer is no.
  if (!context.request_approval) co_return false;
  co_return co_await context.request_approval->request_approval(std::move(request), context.cancel);
}

bj::object approval_request(const char* title, std::string detail, const std::string& path) {
  bj::object request;
  request.emplace("title", title);
  request.emplace("detail", std::move(detail));
  request.emplace("path", path);
  return request;
}

/// The project's id, folder and linked account, when the link still holds
/// under the core lock.
std::optional<g::GitProjectContext> recheck_link(core::AppCore& core, const std::string& project_id) {
  // Runs inside read_workspace and copies the fields out, so the result can be used after the lock
  // is released but does not follow later changes. The lambda's return type is written out because
  // its branches return nullopt and a context.
  return read_workspace(core, [&](const core::WorkspaceState& workspace) -> std::optional<g::GitProjectContext> {
    const core::Project* project = core::find_project(workspace, project_id);
    if (!project || !core::git_enabled(workspace.settings)) return std::nullopt;
    // A missing or null gitProviderId means unlinked. A value of another type still counts as a
    // link but leaves git_provider_id unset.
    const bj::value* account = project->extra.if_contains("gitProviderId");
    if (!account || account->is_null()) return std::nullopt;
    g::GitProjectContext context;
    context.project_id = project->id;
    context.folder = project->path;
    if (account->is_string()) context.git_provider_id = std::string(account->get_string());
    return context;
  });
}

}  // namespace

bj::object git_project_definition() {
  bj::object action = typed("string");
  bj::array values;
  for (const char* value : kActions) values.emplace_back(value);
  action.emplace("enum", std::move(values));
  bj::object name = typed("string");
  name.emplace("maxLength", 80);
  bj::object paths = typed("array");
  paths.emplace("items", typed("string"));
  paths.emplace("maxItems", 100);
  bj::object limit = typed("integer");
  limit.emplace("minimum", 1);
  limit.emplace("maximum", 100);

  bj::object properties;
  properties.emplace("action", std::move(action));
  properties.emplace("name", std::move(name));
  properties.emplace("worktreeId", typed("string"));
  properties.emplace("branch", typed("string"));
  properties.emplace("url", typed("string"));
  properties.emplace("paths", std::move(paths));
  properties.emplace("message", typed("string"));
  properties.emplace("staged", typed("boolean"));
  properties.emplace("before", typed("string"));
  properties.emplace("commit", typed("string"));
  properties.emplace("path", typed("string"));
  properties.emplace("limit", std::move(limit));

  bj::object parameters;
  parameters.emplace("type", "object");
  parameters.emplace("additionalProperties", false);
  parameters.emplace("properties", std::move(properties));
  // Only action is required. Which other properties suit it depends on the route, which the schema
  // cannot know, so the routes refuse wrong combinations themselves.
  parameters.emplace("required", bj::array{"action"});

  bj::object definition;
  definition.emplace("name", kGitProjectTool);
  definition.emplace("description", kDescription);
  definition.emplace("parameters", std::move(parameters));
  return definition;
}

bj::array GitProjectTool::definitions(const core::ToolScope& scope) {
  // An internal chat is offered no tool; provider_route also refuses such a chat if a call
  // arrives.
  if (scope.internal_chat) return {};
  return bj::array{git_project_definition()};
}

Task<Result<core::ToolOutcome>> GitProjectTool::call(std::string name, bj::value arguments,
                                                      core::ToolCallContext context) {
  // Arguments that are not an object become {}, which action_of then reads as "status".
  bj::object object = arguments.is_object() ? std::move(arguments.get_object()) : bj::object();
  auto routed = co_await route(std::move(name), std::move(object), std::move(context));
  if (!routed) co_return std::unexpected(std::move(routed.error()));
  co_return core::ToolOutcome{.result = std::move(*routed), .image = std::nullopt};
}

// The routes borrow context by reference. This coroutine's frame owns it and awaits them, which
// keeps the reference valid.
Task<Result<bj::value>> GitProjectTool::route(std::string name, bj::object arguments, core::ToolCallContext context) {
  if (name != kGitProjectTool) co_return refuse(kToolUnavailableText);
  if (auto live = core::ensure_not_cancelled(context.cancel); !live) co_return std::unexpected(std::move(live.error()));
  const std::string action = action_of(arguments);
  // Worktree actions are taken out first, so they work alike for linked and unlinked projects.
  // Nine is the length of "worktree-"; every name with that prefix goes this way, also one that
  // kActions does not list.
  if (action == "worktrees" || (action.size() >= 9 && action.starts_with("worktree-"))) {
    co_return co_await worktree_route(action, std::move(arguments), context);
  }
  const core::ProjectRef project{
      .id = context.scope.project_id, .name = context.scope.project_name, .root = context.scope.project_path};
  // A project whose root is a managed checkout stays on private history even when a provider is
  // linked. A failed look-up ends the call, because going on could send such a checkout to the
  // provider.
  auto checkout = local_history_unit::load_managed_checkout(history_->root, project);
  if (!checkout) co_return std::unexpected(std::move(checkout.error()));
  if (*checkout) co_return co_await private_route(std::move(arguments), context);
  // A first look only: provider_route reads the link again under the core lock, and a link gone by
  // then means a refusal, not a move to private history.
  if (core::project_has_git_provider(*history_->core_cell, context.scope.project_id)) {
    co_return co_await provider_route(arguments, context);
  }
  co_return co_await private_route(std::move(arguments), context);
}

Task<Result<bj::value>> GitProjectTool::private_route(bj::object arguments, core::ToolCallContext& context) {
  // The checks read the arguments as sent; this copy is what local history receives.
  bj::object copy = arguments;
  const std::string action = action_of(arguments);
  const std::string& access = context.scope.access;
  if (action == "commit" || action == "checkpoint") {
    if (access == "read") co_return refuse(kReadOnlyCheckpointsText);
    const bj::value* paths = arguments.if_contains("paths");
    // An empty list passes, while ["a.txt"] is refused. This comes before the question below, so
    // the user is not asked about a commit its paths rule out.
    if (paths && paths->is_array() && !paths->get_array().empty()) co_return refuse(kPrivatePathsText);
    if (access == "ask") {
      auto request = approval_request("Git: commit", "Save a private bounded source checkpoint.",
                                      context.scope.project_path);
      if (!co_await approved(context, std::move(request))) co_return refuse(g::kUserDeclinedText);
    }
    // {"action":"commit","message":"x"} goes on as {"action":"checkpoint","message":"x"}, so both
    // names do the same thing.
    copy["action"] = "checkpoint";
  } else if (std::find(kPrivateReads.begin(), kPrivateReads.end(), action) == kPrivateReads.end()) {
    co_return refuse(kPrivateActionsText);
  }
  // Only real use of an option is refused: "staged":false passes, but "staged":true or a string in
  // branch or url, even an empty one, does not.
  const bj::value* staged = arguments.if_contains("staged");
  const bj::value* branch = arguments.if_contains("branch");
  const bj::value* url = arguments.if_contains("url");
  if ((staged && staged->is_bool() && staged->get_bool()) || (branch && branch->is_string()) ||
      (url && url->is_string())) {
    co_return refuse(kPrivateOptionsText);
  }
  const core::ProjectRef project{
      .id = context.scope.project_id, .name = context.scope.project_name, .root = context.scope.project_path};
  auto answer = co_await local_history_unit::handle_local_history_action(history_, project, std::move(copy));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Only an object can carry the route and the action list; any other reply is passed on
  // unchanged.
  if (bj::object* reply = answer->if_object()) {
    (*reply)["route"] = "local";
    bj::array supported;
    for (const char* entry : kPrivateSupported) supported.emplace_back(entry);
    (*reply)["supportedActions"] = std::move(supported);
  }
  co_return std::move(*answer);
}

Task<Result<bj::value>> GitProjectTool::provider_route(const bj::object& arguments, core::ToolCallContext& context) {
  for (const char* key : kPrivateOnlyKeys) {
    if (arguments.contains(key)) co_return refuse(kProviderOptionsText);
  }
  // A missing action is left to the parser; these two private actions get a text of their own.
  const bj::value* named = arguments.if_contains("action");
  if (named && named->is_string() && (named->get_string() == "checkpoint" || named->get_string() == "show")) {
    co_return refuse(kProviderShowText);
  }
  std::optional<g::GitProjectContext> linked;
  {
    // The core handle lives only in this block, so it is given up before the Git operation is
    // awaited; linked holds just copied fields.
    auto core = host_->core_cell()->application_core();
    if (!core) co_return refuse(core::kCoreUnavailableText);
    linked = recheck_link(**core, context.scope.project_id);
  }
  if (!linked || context.scope.internal_chat) co_return refuse(kNotLinkedText);
  auto request = g::parse_git_operation_request(bj::value(arguments));
  if (!request) co_return std::unexpected(std::move(request.error()));
  // Begun after the parse, so a malformed request starts nothing. The local stays in this frame
  // until the reply is in, since the run uses its token.
  auto operation = host_->begin_git_operation(context.cancel);
  if (!operation) co_return std::unexpected(std::move(operation.error()));

  linked->access = context.scope.access;
  linked->chat_id = context.scope.chat_id;
  linked->cancellation = operation->token();
  // Nothing has been asked on this path yet; questions that come up during the run go through the
  // scope's ask.
  linked->pre_approved = false;
  auto scope = std::make_shared<g::GitToolScope>();
  // Two tokens travel with the run: the host operation's own in linked, and the tool call's here.
  scope->call = context.cancel;
  if (auto requester = context.request_approval) {
    // Holds its own copy of the requester rather than a reference to context. Without a requester,
    // ask stays empty.
    scope->ask = [requester](bj::object question, common::async::CancellationToken cancel) {
      return requester->request_approval(std::move(question), std::move(cancel));
    };
  }
  linked->tool_scope = std::move(scope);
  auto reply = co_await g::run_git_operation(host_->service(), std::move(*request), std::move(*linked));
  if (!reply) co_return std::unexpected(g::git_error_to_user_error(reply.error()));
  // A call cancelled meanwhile gets no reply, whatever the operation changed.
  if (auto live = core::ensure_not_cancelled(context.cancel); !live) co_return std::unexpected(std::move(live.error()));
  bj::object shown = g::git_action_reply_to_json(*reply);
  shown["route"] = "provider";
  co_return bj::value(std::move(shown));
}

Task<Result<bj::value>> GitProjectTool::worktree_route(std::string action, bj::object arguments,
                                                       core::ToolCallContext& context) {
  // Written as the list of reads, so every other worktree action, a newly added one included, is
  // refused under "read" and needs approval under "ask".
  if (action != "worktrees" && action != "worktree-review") {
    if (context.scope.access == "read") co_return refuse(kReadOnlyWorktreesText);
    if (context.scope.access == "ask") {
      auto request = approval_request("Managed Git worktree", action, context.scope.project_path);
      if (!co_await approved(context, std::move(request))) co_return refuse(kWorktreeDeclinedText);
    }
  }
  // Assignment replaces a "_sourceChatId" the model may have sent, so the chat id comes from the
  // call's scope.
  arguments["_sourceChatId"] = context.scope.chat_id;
  const core::ProjectRef project{
      .id = context.scope.project_id, .name = context.scope.project_name, .root = context.scope.project_path};
  co_return co_await local_history_unit::handle_local_history_action(history_, project, std::move(arguments));
}

}  // namespace brackmoor::engine::git_unit
