/*
 * Turns workspace records into the reduced chat, message, model and project views meant for remote
 * clients, each built within one `read_workspace` call. `chat_summary` is the base for the chat
 * lists and excerpts. Functions that take a principal, a set of project ids, leave out whatever
 * lies outside it; the others apply no such filter. Models go out under a hash of their ids, and
 * `resolve_remote_model` finds the model again by walking the same enabled models as
 * `remote_model_list` and hashing each one.
 */
#include "app-core/core/remote_views.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/readers.h"
#include "common/crypto/crypto.h"
#include "common/text/text.h"

#include <algorithm>
#include <ranges>

namespace brackmoor::core {

namespace {

// Either internal mark is enough to hide a chat.
bool is_visible(const Chat& chat) { return !chat.internal_agent && !chat.internal_native; }

// A chat the principal may be shown: not internal, of a project it may see
// that still exists.
bool shown_to(const WorkspaceState& workspace, const Chat& chat, const RemoteProjectIds& principal) {
  // The principal may hold the id of a project that is no longer in the workspace, hence the
  // lookup after the set test.
  return is_visible(chat) && principal.contains(chat.project_id) && find_project(workspace, chat.project_id);
}

// Compared as views: the lengths first, then the bytes.
bool is_role(const Message& message, std::string_view role) { return std::string_view(message.role) == role; }

// Messages of other roles are neither counted nor paged, which keeps `total` and `offset` in
// `remote_chat_messages` on the same scale.
bool listed_role(const Message& message) { return is_role(message, "user") || is_role(message, "assistant"); }

// Marked "enabled": false; absent or any other value keeps it.
bool disabled(const bj::object& extra) {
  const bj::value* enabled = extra.if_contains("enabled");
  return enabled && enabled->is_bool() && !enabled->get_bool();
}

// Each provider and model a remote client may choose, in stored order,
// until `visit` answers true.
template <class Visit>
void each_enabled_model(const WorkspaceState& workspace, Visit&& visit) {
  for (const Provider& provider : workspace.providers) {
    // A disabled provider hides all its models, whatever their own "enabled" says.
    if (disabled(provider.extra)) continue;
    for (const ModelInfo& model : provider.models) {
      if (disabled(model.extra)) continue;
      // Returning leaves both loops at once; a `break` would go on with the next provider.
      if (visit(provider, model)) return;
    }
  }
}

RemoteChatExcerpt chat_excerpt(const Chat& chat) {
  // The summary is a local copy, so its strings can be moved into the excerpt without touching the
  // chat.
  RemoteChatSummary summary = chat_summary(chat);
  RemoteChatExcerpt excerpt{.chat_id = std::move(summary.id),
                            .project_id = std::move(summary.project_id),
                            .chat_title = std::move(summary.title),
                            .status = summary.status,
                            .excerpt = std::string(kRemoteNoReplyExcerpt)};
  // The search runs from the newest message back and stops at the first assistant message, even
  // one with empty content. The no-reply text stays only when the chat has no assistant message at
  // all.
  for (const Message& message : std::views::reverse(chat.messages)) {
    if (!is_role(message, "assistant")) continue;
    excerpt.excerpt = common::text::truncate_scalars(message.content, kRemoteExcerptCharacters);
    break;
  }
  return excerpt;
}

}  // namespace

RemoteChatSummary chat_summary(const Chat& chat) {
  RemoteChatSummary summary{
      .id = chat.id, .project_id = chat.project_id, .title = chat.title, .status = {}, .revision = {}};
  const auto& messages = chat.messages.items();
  // A chat without messages keeps its value-initialised status and revision. The return is also
  // needed because `back()` on an empty list is undefined.
  if (messages.empty()) return summary;
  const Message& last = messages.back();
  // The revision is the last message's id: it changes when a message is appended, but not when the
  // last message's text or status is edited in place.
  summary.revision = last.id;
  const std::string_view status = last.status ? std::string_view(*last.status) : std::string_view();
  // Only the last message counts, so a chat that failed earlier and then completed is Finished.
  // "paused" is reported as Cancelled; an absent status or any other text becomes Idle.
  summary.status = status == "completed" ? StoredChatStatus::Finished
                   : status == "failed"  ? StoredChatStatus::Failed
                   : status == "paused"  ? StoredChatStatus::Cancelled
                                         : StoredChatStatus::Idle;
  return summary;
}

std::string remote_model_id(std::string_view provider_id, std::string_view model_id) {
  std::string hashed;
  hashed.reserve(provider_id.size() + 1 + model_id.size());
  hashed.append(provider_id);
  // The zero byte marks where the provider id ends. Without it, "ab" with "c" and "a" with "bc"
  // would both hash "abc" and share one reference. `append("\0")` would not do, since it adds
  // nothing.
  hashed.push_back('\0');
  hashed.append(model_id);
  return common::crypto::sha256_hex(hashed);
}

std::optional<RemoteChatSummary> remote_chat_summary(AppCore& core, std::string_view chat_id,
                                                     const RemoteProjectIds& principal) {
  return read_workspace(core, [&](const WorkspaceState& workspace) -> std::optional<RemoteChatSummary> {
    const Chat* chat = find_chat(workspace, chat_id);
    // A chat outside the principal's projects gives the same empty result as one that does not
    // exist.
    if (!chat || !shown_to(workspace, *chat, principal)) return std::nullopt;
    return chat_summary(*chat);
  });
}

std::vector<RemoteChatSummary> remote_chat_list(AppCore& core, std::string_view project_id) {
  return read_workspace(core, [&](const WorkspaceState& workspace) {
    std::vector<RemoteChatSummary> chats;
    // Chats are listed in the reverse of their stored order.
    for (const Chat& chat : std::views::reverse(workspace.chats)) {
      if (is_visible(chat) && chat.project_id == project_id) chats.push_back(chat_summary(chat));
    }
    return chats;
  });
}

std::vector<RemoteChatExcerpt> remote_chat_excerpts(AppCore& core, const RemoteProjectIds& principal) {
  return read_workspace(core, [&](const WorkspaceState& workspace) {
    std::vector<RemoteChatExcerpt> excerpts;
    for (const Chat& chat : std::views::reverse(workspace.chats)) {
      // The limit counts excerpts already taken, so chats the principal may not see use up none of
      // it.
      if (excerpts.size() == kRemoteExcerptLimit) break;
      if (shown_to(workspace, chat, principal)) excerpts.push_back(chat_excerpt(chat));
    }
    return excerpts;
  });
}

std::optional<RemoteMessagePage> remote_chat_messages(AppCore& core, std::string_view chat_id, std::uint64_t offset,
                                                      std::uint64_t limit) {
  return read_workspace(core, [&](const WorkspaceState& workspace) -> std::optional<RemoteMessagePage> {
    const Chat* chat = find_chat(workspace, chat_id);
    if (!chat) return std::nullopt;
    RemoteMessagePage page;
    page.total = static_cast<std::uint64_t>(std::ranges::count_if(chat->messages, listed_role));
    // Capping the offset keeps the unsigned subtraction below from wrapping: with 5 listed
    // messages and offset 9, `skip` is 5 and the page is empty.
    const std::uint64_t skip = std::min(offset, page.total);
    // Space is reserved for what can really follow, so a huge `limit` does not cause a huge
    // allocation.
    page.messages.reserve(std::min(limit, page.total - skip));
    std::uint64_t seen = 0;
    for (const Message& message : std::views::reverse(chat->messages)) {
      // A `limit` of 0 stops here at once and returns an empty page that still carries the total.
      if (page.messages.size() >= limit) break;
      // The role is tested first so that `seen` counts listed messages only. With offset 4 and
      // limit 3, the four newest are skipped and the fifth to seventh newest are returned, newest
      // first.
      if (!listed_role(message) || seen++ < skip) continue;
      RemoteMessageEntry& entry = page.messages.emplace_back();
      entry.id = message.id;
      // One flag is enough, because a message that gets this far is from either the user or the
      // assistant.
      entry.assistant = is_role(message, "assistant");
      entry.content = common::text::truncate_scalars(message.content, kRemoteMessageCharacters);
    }
    return page;
  });
}

std::vector<RemoteModelEntry> remote_model_list(AppCore& core) {
  return read_workspace(core, [](const WorkspaceState& workspace) {
    std::vector<RemoteModelEntry> models;
    each_enabled_model(workspace, [&](const Provider& provider, const ModelInfo& model) {
      // A model without a name is shown by its id: model "m1" of provider "P" reads "m1 · P".
      models.push_back(RemoteModelEntry{.reference = remote_model_id(provider.id, model.id),
                                        .display_name = (model.name.empty() ? model.id : model.name) + " \u00b7 " +
                                                        provider.name,
                                        .allowed_efforts = model.efforts});
      // Answering false keeps the walk going, so the list takes in every enabled model.
      return false;
    });
    return models;
  });
}

std::optional<ResolvedRemoteModel> resolve_remote_model(AppCore& core, std::string_view reference,
                                                        const std::optional<std::string>& effort) {
  return read_workspace(core, [&](const WorkspaceState& workspace) {
    std::optional<ResolvedRemoteModel> resolved;
    each_enabled_model(workspace, [&](const Provider& provider, const ModelInfo& model) {
      // A hash cannot be turned back into ids, so each candidate is hashed and compared. Disabled
      // models are not visited, so a reference handed out earlier stops resolving once its model
      // is disabled.
      if (remote_model_id(provider.id, model.id) != reference) return false;
      // The first match decides, even when its efforts do not hold the one asked.
      const std::string wanted = effort.value_or(std::string());
      // No effort, or an empty one, is accepted for any model and passed on as empty. An effort
      // the model does not list leaves `resolved` empty, which the caller cannot tell from an
      // unknown reference.
      if (wanted.empty() || std::ranges::find(model.efforts, wanted) != model.efforts.end()) {
        resolved = ResolvedRemoteModel{.provider_id = provider.id, .model_id = model.id, .effort = wanted};
      }
      return true;
    });
    return resolved;
  });
}

std::vector<Project> remote_project_list(AppCore& core, const RemoteProjectIds& principal) {
  return read_workspace(core, [&](const WorkspaceState& workspace) {
    std::vector<Project> projects;
    for (const Project& project : workspace.projects) {
      // Projects keep their stored order, and ids in the principal that match no project add
      // nothing. Whole project records are copied here.
      if (principal.contains(project.id)) projects.push_back(project);
    }
    return projects;
  });
}

std::vector<RemoteProjectEntry> remote_allowed_projects(AppCore& core, const RemoteProjectIds& principal) {
  return read_workspace(core, [&](const WorkspaceState& workspace) {
    std::vector<RemoteProjectEntry> projects;
    for (const Project& project : workspace.projects) {
      // The same selection as `remote_project_list`, but only the id and name are copied out.
      if (principal.contains(project.id)) projects.push_back(RemoteProjectEntry{.id = project.id, .name = project.name});
    }
    return projects;
  });
}

bool remote_projects_exist(AppCore& core, const RemoteProjectIds& project_ids) {
  return read_workspace(core, [&](const WorkspaceState& workspace) {
    // The found pointer serves as the truth value. An empty set gives true.
    return std::ranges::all_of(project_ids, [&](const std::string& id) { return find_project(workspace, id); });
  });
}

}  // namespace brackmoor::core
