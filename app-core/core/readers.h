// The short readers through which services look at the workspace. Each one
// takes the core lock, finds what it was asked for, copies out just that and
// releases the lock: nothing a reader returns points into the workspace, and
// no reader changes, saves, emits or waits while it holds the lock. Not
// finding something is an empty result, never an error, except for the two
// project-chat readers. A core lock left broken by an earlier failure is an
// internal failure at the reader.
#pragma once

#include "app-core/core/app_core.h"
#include "app-core/core/chat_workspace.h"
#include "app-core/records/chat.h"
#include "app-core/records/model_info.h"
#include "app-core/records/project.h"
#include "app-core/records/provider.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

inline constexpr const char* kChooseValidProjectChatText = "Choose a valid project chat first.";
inline constexpr const char* kChooseProjectChatText = "Choose a project chat first.";

/// The string items of a list in order, other items skipped; empty for
/// anything that is not a list (the attachment ids of "send" and the queue).
std::vector<std::string> read_id_list(const bj::value* value);

// Chats, changes and activities ----------------------------------------------

/// The chat with this id, internal chats included.
std::optional<Chat> chat_copy(AppCore& core, std::string_view chat_id);

/// The visible chat with this id (the empty id when none is given) when it
/// belongs to `project_id`.
std::optional<Chat> project_chat_copy(AppCore& core, const std::optional<std::string>& chat_id,
                                      std::string_view project_id);

/// The first visible chat whose "managedWorktree" has the text "id" `worktree_id`.
std::optional<Chat> chat_for_managed_worktree(AppCore& core, std::string_view worktree_id);

/// The id, as a JSON text, of the first chat (internal ones included) whose
/// "managedWorktree" has the text "id" `worktree_id`.
std::optional<bj::value> managed_worktree_chat_id(AppCore& core, std::string_view worktree_id);

/// The ids, in list order, of every chat of an existing project `project_id`
/// (internal ones included) whose working folder is exactly `folder`.
std::vector<std::string> chats_in_worktree_folder(AppCore& core, std::string_view project_id,
                                                  std::string_view folder);

/// The first entry of the chat's messages' "changes" whose "id" is the text `change_id`.
std::optional<bj::value> change_by_id(AppCore& core, std::string_view chat_id, std::string_view change_id);

/// The first entry of the chat's messages' "changes" whose "id" equals the
/// arguments' "changeId" by JSON value (a missing member counts as null).
std::optional<bj::value> change_record(AppCore& core, std::string_view chat_id, const bj::object& args);

/// A change of a visible project chat with the folder of its project.
struct ProjectChange {
  std::string project_path;
  bj::value change;
};
/// As `change_by_id`, for a visible chat whose project exists.
std::optional<ProjectChange> change_with_project_path(AppCore& core, std::string_view chat_id,
                                                      std::string_view change_id);

/// Whether any message of the chat has an activity whose "detailRef" is the text `reference`.
bool has_activity_detail_ref(AppCore& core, std::string_view chat_id, std::string_view reference);

/// The first stored tool result with the text "id" `tool_result_id` among the
/// chats of `project_id` (internal ones included), with "chatId" set to the
/// chat it was found in.
std::optional<bj::value> project_tool_result(AppCore& core, std::string_view project_id,
                                             std::string_view tool_result_id);

/// Where a visible project chat works and at which access.
struct ChatProjectAccess {
  std::string project_path;
  std::string access;  ///< the chat's effective access in its project
  bool active = false;  ///< the chat is the workspace's active chat
};
/// Fails with kChooseValidProjectChatText when the chat is missing or
/// internal or its project is gone.
Result<ChatProjectAccess> chat_project_access(AppCore& core, std::string_view chat_id);

/// A visible project chat's project and access.
struct ChatProjectInfo {
  std::string project_id;
  std::string project_name;
  std::string project_path;
  std::string access;  ///< the chat's effective access in its project
  /// The folder the chat works in: its managed worktree's when it works in
  /// one, else the project's.
  std::string working_root;
};
/// Fails with kChooseProjectChatText when the chat is missing or internal or
/// its project is gone.
Result<ChatProjectInfo> chat_project_info(AppCore& core, std::string_view chat_id);

/// The workspace's "activeChatId".
std::optional<std::string> active_chat_id(AppCore& core);

// Projects, providers and models ----------------------------------------------

/// The project's id, name and folder.
std::optional<ProjectRef> project_by_id(AppCore& core, std::string_view project_id);
bool project_exists(AppCore& core, std::string_view project_id);
/// Whether every id names a project of the workspace, read in one look.
bool projects_exist(AppCore& core, const std::set<std::string, std::less<>>& project_ids);
/// The project's name; none when no id is given or no project has it.
std::optional<std::string> project_name(AppCore& core, const std::optional<std::string>& project_id);
/// The assistant profile's name.
std::string assistant_name(AppCore& core);
/// A copy of the workspace's saved MCP server list ("mcpServers").
bj::array mcp_servers_snapshot(AppCore& core);

/// The configured providers in stored order.
std::vector<Provider> providers_snapshot(AppCore& core);

struct SetupProvidersView {
  std::vector<Provider> providers;
  /// The setting "nativeClaude" has "enabled" JSON true.
  bool native_claude_enabled = false;
};
SetupProvidersView setup_providers_view(AppCore& core);

struct ClaudeNativeProvider {
  /// The "command" of the first provider with protocol "claude-native" or
  /// kind "claude-code"; none when no provider is either.
  std::optional<std::string> command;
  /// The "nativeClaude" setting; null when it is absent.
  bj::value setting;
};
ClaudeNativeProvider claude_native_provider(AppCore& core);

/// Describes one configured model of a provider; the caller binds it to the
/// model catalogue. It is called without the core lock, on a copy of the
/// providers.
using ModelDetailsResolver = std::function<bj::value(const Provider& provider, const ModelInfo& model)>;
/// One {"providerId", "models": [the description of each model in order]}
/// object per provider, in list order.
bj::array model_catalog_view(AppCore& core, const ModelDetailsResolver& resolve_model_details);

/// A model chosen by a selection, copied with its provider.
struct ChatModel {
  Provider provider;
  ModelInfo model;
  std::string effort;  ///< the selection's effort, unchecked
};
struct ActiveChatModel {
  /// The active chat's own model, else the workspace default; none when the
  /// selection, its provider or its model is not found.
  std::optional<ChatModel> model;
  std::vector<Project> projects;
};
ActiveChatModel active_chat_model(AppCore& core);

// Named settings ----------------------------------------------------------------

/// A copy of the named setting `name` (an entry of the workspace's
/// "settings"), of any type; none when it is absent. What a setting says is
/// read from the copy by whoever reads the setting (for the settings whose
/// unit is still to come: app-core/records/named_settings.h).
std::optional<bj::value> setting_copy(AppCore& core, std::string_view name);

// Helpers -------------------------------------------------------------------------

/// The first of `values` whose "name" is the text `name`; the rest are dropped.
std::optional<bj::value> take_named_object(bj::array values, std::string_view name);

}  // namespace brackmoor::core
