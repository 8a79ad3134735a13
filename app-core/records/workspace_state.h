// The whole workspace document: profiles, providers, projects, chats, the
// sidebar, the settings groups, skills, saved MCP servers, specifics and
// the map of named settings.
#pragma once

#include "app-core/records/chat.h"
#include "app-core/records/profile.h"
#include "app-core/records/project.h"
#include "app-core/records/provider.h"
#include "app-core/records/selection.h"
#include "app-core/records/settings_groups.h"
#include "app-core/records/sidebar.h"
#include "app-core/records/skill.h"
#include "common/json/record_reader.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brackmoor::core {

namespace bj = boost::json;

/// The context layer budgets of a new workspace:
/// {"bio":2048,"global":1024,"project":1536,"skills":4096,"history":15,"chat":55,"tools":30}.
bj::object default_context_layers();

/// The workspace. A default-constructed state is a new workspace, and a
/// member missing from a read document takes the default given here.
struct WorkspaceState {
  bool setup_complete = false;                                                              ///< "setupComplete"
  Profile assistant{.name = "Assistant", .avatar = "", .bio = std::string(), .extra = {}};  ///< "assistant"
  Profile user{.name = "You", .avatar = "", .bio = std::nullopt, .extra = {}};              ///< "user"
  std::vector<Provider> providers;                      ///< "providers": looked up by id in order
  std::optional<Selection> selection;                   ///< "selection": the workspace's default model
  std::vector<Project> projects;                        ///< "projects"
  std::vector<Chat> chats;                              ///< "chats"
  std::optional<std::string> active_chat_id;            ///< "activeChatId"
  std::optional<std::string> active_project_id;         ///< "activeProjectId"
  Sidebar sidebar;                                      ///< "sidebar"
  bj::value context_layers = default_context_layers();  ///< "contextLayers": any JSON value, kept as is
  ContextSettings context_settings;                     ///< "contextSettings"
  ExecutionSettings execution;                          ///< "execution"
  SubagentSettings subagents;                           ///< "subagents"
  UsageLimits usage_limits;                             ///< "usageLimits"
  std::vector<Skill> skills;                            ///< "skills"
  bj::array mcp_servers;                                ///< "mcpServers": saved MCP servers, kept as values
  bj::array specifics;                                  ///< "specifics": kept as values
  bj::object settings;                                  ///< "settings": named settings, name → value
  /// Members the document holds beyond these, in stored order.
  bj::object extra;
  // Copies, moves, destruction and comparison are compiled once, in the
  // record's source, not in every file that handles a workspace.
  WorkspaceState() = default;
  WorkspaceState(const WorkspaceState&);
  WorkspaceState(WorkspaceState&&) noexcept;
  WorkspaceState& operator=(const WorkspaceState&);
  WorkspaceState& operator=(WorkspaceState&&);
  ~WorkspaceState();
  friend bool operator==(const WorkspaceState&, const WorkspaceState&);
};

/// Every member, always, in declaration order, then the extra members.
bj::object workspace_to_value(const WorkspaceState& state);
/// The same members, into either form of record_fields.h, leaving out the
/// extra members named in `skip_extras` (views that add members of their
/// own write those instead).
template <class Fields>
void write_workspace_fields(Fields& out, const WorkspaceState& state, std::span<const std::string_view> skip_extras);
/// The same members as a view shows them: each chat as
/// write_chat_view_fields writes it, from the message `first_shown[i]` on
/// for the chat at `i` of the list (a chat past its end shows none).
template <class Fields>
void write_workspace_view_fields(Fields& out, const WorkspaceState& state,
                                 std::span<const std::string_view> skip_extras,
                                 std::span<const std::size_t> first_shown);
/// Reads the workspace. Pass the parsed document as an rvalue to move its
/// parts instead of copying them; pass a RecordPath over the parse's
/// reported repeats so that a record naming one of its keys twice fails.
common::json::RecordResult<WorkspaceState> workspace_from_value(const bj::value& value,
                                                                const common::json::RecordPath& path = {});
common::json::RecordResult<WorkspaceState> workspace_from_value(bj::value&& value,
                                                                const common::json::RecordPath& path = {});

/// True only when the setting "git" is an object whose "enabled" is JSON true.
bool git_enabled(const bj::object& settings);

}  // namespace brackmoor::core
