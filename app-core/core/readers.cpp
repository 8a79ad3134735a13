/*
 * Answers questions about the workspace by searching it inside `read_workspace` and returning
 * copies. The helpers in the unnamed namespace return pointers into the workspace, so what they
 * find is good only inside the lambda that asked, and the lambda turns it into a value before it
 * ends. Facts that must agree with each other, such as a chat and its project's path, are copied
 * in one read rather than through two readers. `model_catalog_view` works in two stages, copying
 * the providers first and calling the resolver afterwards. `take_named_object` and `read_id_list`
 * work on JSON values alone and need no workspace.
 */
#include "app-core/core/readers.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/records/access.h"

#include <algorithm>

namespace brackmoor::core {

namespace {

// The member `key` of `value` when `value` is an object that has it.
const bj::value* member(const bj::value& value, std::string_view key) {
  // A value that is not an object gives the same null as an absent key, so callers test one
  // pointer and need no check of the kind first.
  const bj::object* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// `value` is an object whose member `key` is a JSON text equal to `text`.
bool member_text_equals(const bj::value& value, std::string_view key, std::string_view text) {
  // Only a JSON string can match: an "id" stored as the number 7 does not equal the text "7".
  const bj::value* found = member(value, key);
  return found && found->is_string() && found->get_string() == text;
}

// A setting stored as JSON null still gives a pointer; only an absent name gives nullptr.
const bj::value* named_setting(const WorkspaceState& workspace, std::string_view name) {
  return workspace.settings.if_contains(name);
}

// The first entry of one of the chat's per-message lists, messages in order
// and entries in order, that `matches` accepts. Messages without the list
// are skipped.
template <class Matches>
const bj::value* find_message_entry(const Chat& chat, HeapOptional<bj::array> Message::*list, Matches&& matches) {
  // `list` is a pointer to member, so one loop serves changes, activities and tool results alike.
  for (const Message& message : chat.messages) {
    const auto& entries = message.*list;
    if (!entries) continue;
    for (const bj::value& entry : *entries) {
      // `entry` refers to the element stored in the chat, so its address outlives the loop. A loop
      // variable held by value would leave the caller with a dangling pointer.
      if (matches(entry)) return &entry;
    }
  }
  return nullptr;
}

// When an id occurs twice, the earlier message wins: with "c1" in the second and the fifth
// message, the entry of the second is returned.
const bj::value* find_change(const Chat& chat, std::string_view change_id) {
  return find_message_entry(chat, &Message::changes,
                            [&](const bj::value& entry) { return member_text_equals(entry, "id", change_id); });
}

// The worktree record sits among the chat's extra members and its kind is not checked here;
// `works_in_worktree` copes with one that is not an object because `member_text_equals` then
// answers false.
const bj::value* managed_worktree_of(const Chat& chat) { return chat.extra.if_contains("managedWorktree"); }

bool works_in_worktree(const Chat& chat, std::string_view worktree_id) {
  const bj::value* worktree = managed_worktree_of(chat);
  return worktree && member_text_equals(*worktree, "id", worktree_id);
}

// The chat and its project, when the chat is visible and its project exists.
struct ProjectChat {
  // Both pointers are set in a value that `visible_project_chat` returns, so its callers follow
  // them without a null check. They point into the workspace and must not leave the read.
  const Chat* chat = nullptr;
  const Project* project = nullptr;
};
// An unknown chat, an internal one and one whose project is not in the list all end in the same
// empty result.
std::optional<ProjectChat> visible_project_chat(const WorkspaceState& workspace, std::string_view chat_id) {
  const Chat* chat = find_chat(workspace, chat_id);
  if (!chat || !is_visible_chat(*chat)) return std::nullopt;
  const Project* project = find_project(workspace, chat->project_id);
  if (!project) return std::nullopt;
  return ProjectChat{.chat = chat, .project = project};
}

// The chat's own selection when it has one, else the workspace default; the
// provider and model it names, first match in list order.
std::optional<ChatModel> resolve_selected_model(const WorkspaceState& workspace, const Chat* chat) {
  const Selection* selection = nullptr;
  if (chat && chat->selection) {
    // A chat's own selection replaces the default entirely. If it names a provider that is not
    // configured, the result is none, and the workspace default is not tried in its place.
    selection = &*chat->selection;
  } else if (workspace.selection) {
    selection = &*workspace.selection;
  }
  if (!selection) return std::nullopt;
  for (const Provider& provider : workspace.providers) {
    if (provider.id != selection->provider_id) continue;
    const ModelInfo* model = find_provider_model(provider, selection->model_id);
    // The first provider with the selected id decides. Should a second one share that id and hold
    // the model, it is still not searched.
    if (!model) return std::nullopt;
    return ChatModel{.provider = clone_provider(provider), .model = *model, .effort = selection->effort};
  }
  return std::nullopt;
}

}  // namespace

// Chats, changes and activities ----------------------------------------------

std::optional<Chat> chat_copy(AppCore& core, std::string_view chat_id) {
  return read_workspace(core, [&](const WorkspaceState& workspace) -> std::optional<Chat> {
    const Chat* chat = find_chat(workspace, chat_id);
    if (!chat) return std::nullopt;
    // The declared return type makes this a copy of the whole chat, messages included, taken
    // before the read ends. Returning the pointer would let it be used after the lock is gone.
    return *chat;
  });
}

std::optional<Chat> project_chat_copy(AppCore& core, const std::optional<std::string>& chat_id,
                                      std::string_view project_id) {
  return read_workspace(core, [&](const WorkspaceState& workspace) -> std::optional<Chat> {
    const Chat* chat = find_chat(workspace, chat_id ? std::string_view(*chat_id) : std::string_view());
    // The null test has to come first, as the other two follow the pointer. A chat of another
    // project looks the same to the caller as a missing one.
    if (!chat || chat->project_id != project_id || !is_visible_chat(*chat)) return std::nullopt;
    return *chat;
  });
}

std::optional<Chat> chat_for_managed_worktree(AppCore& core, std::string_view worktree_id) {
  return read_workspace(core, [&](const WorkspaceState& workspace) -> std::optional<Chat> {
    for (const Chat& chat : workspace.chats) {
      // An internal chat with the same worktree is passed over and the search goes on to the next
      // chat.
      if (is_visible_chat(chat) && works_in_worktree(chat, worktree_id)) return chat;
    }
    return std::nullopt;
  });
}

std::optional<bj::value> managed_worktree_chat_id(AppCore& core, std::string_view worktree_id) {
  return read_workspace(core, [&](const WorkspaceState& workspace) -> std::optional<bj::value> {
    for (const Chat& chat : workspace.chats) {
      // Visibility is not tested here, so this can name another chat than
      // `chat_for_managed_worktree` returns: with internal chat "a" listed before visible chat
      // "b", both in one worktree, this gives "a" and the other gives "b".
      if (works_in_worktree(chat, worktree_id)) return bj::value(bj::string(chat.id));
    }
    return std::nullopt;
  });
}

std::vector<std::string> chats_in_worktree_folder(AppCore& core, std::string_view project_id,
                                                  std::string_view folder) {
  return read_workspace(core, [&](const WorkspaceState& workspace) {
    std::vector<std::string> ids;
    const Project* project = find_project(workspace, project_id);
    // An unknown project yields an empty list, even if chats still carry its id, because the
    // working folder cannot be worked out without the project record.
    if (!project) return ids;
    for (const Chat& chat : workspace.chats) {
      if (chat.project_id != project_id) continue;
      // The folders are compared as they are written, with no clean-up here: "/w/a/" does not
      // match "/w/a".
      if (chat_worktree_context(workspace, *project, chat).root == folder) ids.push_back(chat.id);
    }
    return ids;
  });
}

std::optional<bj::value> change_by_id(AppCore& core, std::string_view chat_id, std::string_view change_id) {
  return read_workspace(core, [&](const WorkspaceState& workspace) -> std::optional<bj::value> {
    const Chat* chat = find_chat(workspace, chat_id);
    // A missing chat and a missing change fall together into one null, so a single test covers
    // both.
    const bj::value* change = chat ? find_change(*chat, change_id) : nullptr;
    if (!change) return std::nullopt;
    return *change;
  });
}

std::optional<bj::value> change_record(AppCore& core, std::string_view chat_id, const bj::object& args) {
  // Boost.JSON's equality is the comparison wanted: integers of either
  // signedness by value, never an integer against a double, objects by
  // their member sets.
  static const bj::value kNull;
  // `wanted` points at the caller's argument or at the static null. Both outlive the read, so
  // nothing is copied.
  const bj::value* wanted = args.if_contains("changeId");
  if (!wanted) wanted = &kNull;
  return read_workspace(core, [&](const WorkspaceState& workspace) -> std::optional<bj::value> {
    const Chat* chat = find_chat(workspace, chat_id);
    if (!chat) return std::nullopt;
    const bj::value* change = find_message_entry(*chat, &Message::changes, [&](const bj::value& entry) {
      const bj::value* id = member(entry, "id");
      // An entry without an "id" counts as null, just like a missing argument, so empty arguments
      // pick the first change that has no id. With "changeId" 5, an entry whose id is the number 5
      // matches and one whose id is "5" does not; `change_by_id` would match neither by number.
      return *(id ? id : &kNull) == *wanted;
    });
    if (!change) return std::nullopt;
    return *change;
  });
}

std::optional<ProjectChange> change_with_project_path(AppCore& core, std::string_view chat_id,
                                                      std::string_view change_id) {
  return read_workspace(core, [&](const WorkspaceState& workspace) -> std::optional<ProjectChange> {
    const auto found = visible_project_chat(workspace, chat_id);
    if (!found) return std::nullopt;
    const bj::value* change = find_change(*found->chat, change_id);
    if (!change) return std::nullopt;
    // The path is the project's own folder, even for a chat that works in a managed worktree.
    return ProjectChange{.project_path = found->project->path, .change = *change};
  });
}

bool has_activity_detail_ref(AppCore& core, std::string_view chat_id, std::string_view reference) {
  return read_workspace(core, [&](const WorkspaceState& workspace) {
    const Chat* chat = find_chat(workspace, chat_id);
    // A chat that is not found gives false, the same answer as a chat without the reference.
    return chat && find_message_entry(*chat, &Message::activities, [&](const bj::value& entry) {
             return member_text_equals(entry, "detailRef", reference);
           }) != nullptr;
  });
}

std::optional<bj::value> project_tool_result(AppCore& core, std::string_view project_id,
                                             std::string_view tool_result_id) {
  return read_workspace(core, [&](const WorkspaceState& workspace) -> std::optional<bj::value> {
    for (const Chat& chat : workspace.chats) {
      if (chat.project_id != project_id) continue;
      const bj::value* entry = find_message_entry(chat, &Message::tool_results, [&](const bj::value& candidate) {
        return member_text_equals(candidate, "id", tool_result_id);
      });
      // Having no match in this chat says nothing about the project's later chats, so the search
      // continues.
      if (!entry) continue;
      bj::value copy = *entry;
      // "chatId" is written into the copy, replacing any member of that name, and the stored entry
      // stays as it was. `get_object` cannot fail here because `member_text_equals` matches only
      // objects.
      copy.get_object()["chatId"] = chat.id;
      return copy;
    }
    return std::nullopt;
  });
}

Result<ChatProjectAccess> chat_project_access(AppCore& core, std::string_view chat_id) {
  return read_workspace(core, [&](const WorkspaceState& workspace) -> Result<ChatProjectAccess> {
    const auto found = visible_project_chat(workspace, chat_id);
    if (!found) return std::unexpected(CoreError::invalid(kChooseValidProjectChatText));
    // `active` is false when the workspace has no active chat; the presence test guards the
    // dereference after it.
    return ChatProjectAccess{.project_path = found->project->path,
                             .access = effective_access(*found->project, *found->chat),
                             .active = workspace.active_chat_id && *workspace.active_chat_id == found->chat->id};
  });
}

Result<ChatProjectInfo> chat_project_info(AppCore& core, std::string_view chat_id) {
  return read_workspace(core, [&](const WorkspaceState& workspace) -> Result<ChatProjectInfo> {
    const auto found = visible_project_chat(workspace, chat_id);
    if (!found) return std::unexpected(CoreError::invalid(kChooseProjectChatText));
    // Access, project and working folder come from one read and so describe the same moment.
    // Fetching them through separate readers could mix the states before and after a change.
    return ChatProjectInfo{.project_id = found->project->id,
                           .project_name = found->project->name,
                           .project_path = found->project->path,
                           .access = effective_access(*found->project, *found->chat),
                           .working_root = chat_worktree_context(workspace, *found->project, *found->chat).root};
  });
}

std::optional<std::string> active_chat_id(AppCore& core) {
  // The id is passed on as stored, without checking that a chat with it exists.
  return read_workspace(core, [](const WorkspaceState& workspace) { return workspace.active_chat_id; });
}

// Projects, providers and models ----------------------------------------------

std::optional<ProjectRef> project_by_id(AppCore& core, std::string_view project_id) {
  return read_workspace(core, [&](const WorkspaceState& workspace) -> std::optional<ProjectRef> {
    const Project* project = find_project(workspace, project_id);
    if (!project) return std::nullopt;
    return ProjectRef{.id = project->id, .name = project->name, .root = project->path};
  });
}

bool project_exists(AppCore& core, std::string_view project_id) {
  // The answer holds for the moment of the read only; the project may be gone by the time the
  // caller acts on it.
  return read_workspace(
      core, [&](const WorkspaceState& workspace) { return find_project(workspace, project_id) != nullptr; });
}

bool projects_exist(AppCore& core, const std::set<std::string, std::less<>>& project_ids) {
  return read_workspace(core, [&](const WorkspaceState& workspace) {
    // An empty set gives true, as there is no id that could fail.
    return std::ranges::all_of(project_ids,
                               [&](const std::string& id) { return find_project(workspace, id) != nullptr; });
  });
}

std::optional<std::string> project_name(AppCore& core, const std::optional<std::string>& project_id) {
  // Without an id the function answers at once and does not take the core lock.
  if (!project_id) return std::nullopt;
  return read_workspace(core, [&](const WorkspaceState& workspace) -> std::optional<std::string> {
    const Project* project = find_project(workspace, *project_id);
    if (!project) return std::nullopt;
    return project->name;
  });
}

bj::array mcp_servers_snapshot(AppCore& core) {
  // The lambda's deduced return type is a value, not a reference, so a copy of the list leaves the
  // read. The other one-line readers depend on the same rule.
  return read_workspace(core, [](const WorkspaceState& workspace) { return workspace.mcp_servers; });
}

std::string assistant_name(AppCore& core) {
  return read_workspace(core, [](const WorkspaceState& workspace) { return workspace.assistant.name; });
}

std::vector<Provider> providers_snapshot(AppCore& core) {
  return read_workspace(core, [](const WorkspaceState& workspace) { return workspace.providers; });
}

SetupProvidersView setup_providers_view(AppCore& core) {
  return read_workspace(core, [](const WorkspaceState& workspace) {
    const bj::value* setting = named_setting(workspace, "nativeClaude");
    const bj::value* enabled = setting ? member(*setting, "enabled") : nullptr;
    // Only the JSON value true switches the flag on: 1, "true" and a missing member all give
    // false. `get_bool` is reached only after the kind has been checked.
    return SetupProvidersView{.providers = workspace.providers,
                              .native_claude_enabled = enabled && enabled->is_bool() && enabled->get_bool()};
  });
}

ClaudeNativeProvider claude_native_provider(AppCore& core) {
  return read_workspace(core, [](const WorkspaceState& workspace) {
    ClaudeNativeProvider result;
    for (const Provider& provider : workspace.providers) {
      // Either mark is enough, so a provider with another protocol still counts when its kind is
      // Claude Code.
      if (provider.known_protocol() == ProviderProtocol::ClaudeNative ||
          provider.known_kind() == ProviderKind::ClaudeCode) {
        result.command = provider.command;
        // The first matching provider settles the matter whatever its command holds; a later match
        // is not consulted.
        break;
      }
    }
    // `setting` starts as JSON null, so an absent setting and one stored as null look alike to the
    // caller. `setting_copy` keeps the two apart.
    if (const bj::value* setting = named_setting(workspace, "nativeClaude")) result.setting = *setting;
    return result;
  });
}

bj::array model_catalog_view(AppCore& core, const ModelDetailsResolver& resolve_model_details) {
  bj::array view;
  // The resolver reaches the model catalogue outside the core: it describes
  // a copy of the providers taken under the lock.
  const std::vector<Provider> providers = providers_snapshot(core);
  for (const Provider& provider : providers) {
    bj::array models;
    // The resolver is called once per model and its answers are appended in model order, so
    // positions match the provider's list. Provider changes made after the copy was taken do not
    // show in this view.
    for (const ModelInfo& model : provider.models) models.push_back(resolve_model_details(provider, model));
    // A provider without models still gets its entry, with an empty "models" array.
    view.push_back(bj::object{{"providerId", provider.id}, {"models", std::move(models)}});
  }
  return view;
}

ActiveChatModel active_chat_model(AppCore& core) {
  return read_workspace(core, [](const WorkspaceState& workspace) {
    // An active id that names no chat gives null here, and `resolve_selected_model` then falls
    // back to the workspace default.
    const Chat* chat = workspace.active_chat_id ? find_chat(workspace, *workspace.active_chat_id) : nullptr;
    // The projects are returned even when no model could be resolved.
    return ActiveChatModel{.model = resolve_selected_model(workspace, chat), .projects = workspace.projects};
  });
}

// Named settings ----------------------------------------------------------------

std::optional<bj::value> setting_copy(AppCore& core, std::string_view name) {
  return read_workspace(core, [&](const WorkspaceState& workspace) -> std::optional<bj::value> {
    const bj::value* setting = named_setting(workspace, name);
    if (!setting) return std::nullopt;
    return *setting;
  });
}

// Helpers -------------------------------------------------------------------------

std::optional<bj::value> take_named_object(bj::array values, std::string_view name) {
  for (bj::value& value : values) {
    // `values` is the function's own copy, so the match can be moved out of it. The move must be
    // written out because `value` is a reference, and returning at once means the emptied element
    // is not read again.
    if (member_text_equals(value, "name", name)) return std::move(value);
  }
  return std::nullopt;
}

std::vector<std::string> read_id_list(const bj::value* value) {
  std::vector<std::string> ids;
  // A null pointer and a value that is not a list are treated alike, and both give an empty
  // result.
  const bj::array* items = value ? value->if_array() : nullptr;
  if (!items) return ids;
  for (const auto& item : *items) {
    // For ["a", 3, "b", "a"] the result is "a", "b", "a": the number is dropped, while order and
    // duplicates are kept.
    if (const bj::string* text = item.if_string()) ids.emplace_back(*text);
  }
  return ids;
}

}  // namespace brackmoor::core
