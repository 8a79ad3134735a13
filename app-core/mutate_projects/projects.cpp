// The project operations: create or edit a project, select one, and delete
// one with its chats after writing them to an archive file.
#include "app-core/mutate_base/helpers.h"
#include "app-core/mutate_base/shared_checks.h"
#include "app-core/mutate_projects/operations.h"
#include "app-core/mutate_projects/removed_projects.h"

#include "app-core/core/action_host.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/chat_index_host.h"
#include "app-core/core/command_job_host.h"
#include "app-core/core/environment_host.h"
#include "app-core/core/locked_steps.h"
#include "common/async/offload.h"
#include "common/json/json.h"
#include "common/os/files.h"
#include "common/text/ids.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

namespace brackmoor::core {

namespace {

namespace fs = std::filesystem;

constexpr const char* kProjectNotFound = "Project not found.";
constexpr const char* kBusyBeforeEdit = "Stop this project\u2019s active chats before editing its access or folder.";
constexpr const char* kBusyBeforeDelete = "Stop this project\u2019s chats and background work before deleting it.";
constexpr std::size_t kMaxFolderChars = 4096;
constexpr std::size_t kMaxNameChars = 100;
constexpr std::size_t kMaxArchiveIdBytes = 200;
constexpr mode_t kArchiveFileMode = 0600;

/// The id a single-id operation takes: the value itself when it is a string.
std::string value_id(const bj::value& value) {
  return value.is_string() ? std::string(value.get_string()) : std::string();
}

/// The ids of the chats whose projectId is `project_id`, in list order.
std::vector<std::string> project_chat_ids(const WorkspaceState& workspace, std::string_view project_id) {
  std::vector<std::string> ids;
  for (const auto& chat : workspace.chats) {
    if (chat.project_id == project_id) ids.push_back(chat.id);
  }
  return ids;
}

/// A project and its chats, copied for the archive.
struct ProjectCopy {
  Project project;
  std::vector<Chat> chats;
};

/// Copies of the project and its chats, in list order; none without the project.
std::optional<ProjectCopy> copy_project(const WorkspaceState& workspace, std::string_view project_id) {
  const Project* found = find_project(workspace, project_id);
  if (!found) return std::nullopt;
  ProjectCopy copy{*found, {}};
  for (const auto& chat : workspace.chats) {
    if (chat.project_id == project_id) copy.chats.push_back(chat);
  }
  return copy;
}

/// Whether a turn runs for any of the chats.
bool any_running(const RunState& run, const std::vector<std::string>& chat_ids) {
  return std::any_of(chat_ids.begin(), chat_ids.end(),
                     [&run](const std::string& id) { return run.running.contains(id); });
}

/// True only when the host answers the JSON value true.
Task<bool> native_work_running(ActionHost& host, const std::string& project_id) {
  bj::object args;
  args["projectId"] = project_id;
  auto answer = co_await run_internal_host_action(host, "core:native-running", std::move(args));
  co_return answer && answer->value.is_bool() && answer->value.get_bool();
}

/// The busy test of a project: a running turn (noted by the caller), native
/// work, a command job or a working subagent job.
Task<bool> project_busy(MutationContext& context, const std::string& project_id,
                        const std::vector<std::string>& chat_ids, bool turn_running) {
  const bool native = co_await native_work_running(context.host->role<ActionHost>(), project_id);
  co_return turn_running || native || context.host->role<CommandJobHost>().command_jobs_running(project_id) ||
      count_active_subagents(context.core->subagents.get(), chat_ids) != 0;
}

/// Encodes and writes the archive; blocking.
Status write_archive(const fs::path& folder, const std::string& file_name, const Project& project,
                     const std::vector<Chat>& chats, const std::string& removed_at) {
  if (auto made = common::os::ensure_private_dir(folder); !made) {
    return std::unexpected(CoreError::storage(common::os::describe_error(made.error())));
  }
  bj::array chat_values;
  chat_values.reserve(chats.size());
  for (const auto& chat : chats) chat_values.emplace_back(chat_to_value(chat));
  bj::object archive;
  archive["project"] = project_to_value(project);
  archive["chats"] = std::move(chat_values);
  archive["removedAt"] = removed_at;
  const std::string bytes = common::json::to_string(archive);
  common::os::AtomicWriteOptions options;
  options.mode = kArchiveFileMode;
  if (auto written = common::os::write_file_atomically(folder / file_name, bytes, options); !written) {
    return std::unexpected(CoreError::storage(common::os::describe_error(written.error())));
  }
  return {};
}

/// The archive is "{id}-{ms}.json" inside removed-projects, so the id
/// must be one plain file-name component.
bool is_plain_file_name_component(std::string_view name) {
  return name != "." && name != ".." && name.size() <= kMaxArchiveIdBytes &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string removed_project_file_name(std::string_view project_id, std::int64_t millis) {
  return std::string(project_id) + "-" + std::to_string(millis) + ".json";
}

/// Writes "removed-projects/{id}-{ms}.json" with the project, its chats
/// and the time of removal.
Task<Status> archive_removed_project(std::shared_ptr<AppCore> core, Project project, std::vector<Chat> chats,
                                     std::int64_t millis) {
  const std::string file_name = removed_project_file_name(project.id, millis);
  if (!is_plain_file_name_component(project.id)) {
    co_return std::unexpected(CoreError::storage("unsafe path: " + file_name));
  }
  auto write = [folder = core->data_dir / kRemovedProjectsFolder, file_name, project = std::move(project),
                chats = std::move(chats), removed_at = format_timestamp(millis)] {
    return write_archive(folder, file_name, project, chats, removed_at);
  };
  try {
    co_return co_await common::async::offload(core->blocking_pool, std::move(write));
  } catch (const std::exception& failure) {
    co_return std::unexpected(CoreError::storage(failure.what()));
  }
}

}  // namespace

namespace mutations {

Task<Status> project(MutationContext& context, const bj::value& value) {
  AppCore& core = *context.core;

  // 1. The project the value names, if any.
  std::optional<Project> existing;
  if (const bj::value& id = member_of(value, "id"); id.is_string()) {
    existing = read_workspace(core, [&](const WorkspaceState& workspace) -> std::optional<Project> {
      const Project* found = find_project(workspace, std::string_view(id.get_string()));
      if (!found) return std::nullopt;
      return *found;
    });
  }

  // 2. An edit waits until nothing works in the project any more.
  if (existing) {
    std::vector<std::string> chat_ids;
    const bool turn_running = read_workspace_and_run(core, [&](const WorkspaceState& workspace, RunState& run) {
      chat_ids = project_chat_ids(workspace, existing->id);
      return any_running(run, chat_ids);
    });
    if (co_await project_busy(context, existing->id, chat_ids, turn_running)) {
      co_return std::unexpected(CoreError::invalid(kBusyBeforeEdit));
    }
  }

  // 3. The folder, as the host resolves it.
  auto folder = required_text(&member_of(value, "path"), "Project folder", kMaxFolderChars);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  auto canonical = co_await context.host->role<EnvironmentHost>().resolve_project_directory(std::move(*folder));
  if (!canonical) co_return std::unexpected(std::move(canonical.error()));

  // 4.-6. Id, name and access.
  const std::string id = existing ? existing->id : common::text::new_uuid_v4();
  auto name = required_text(&member_of(value, "name"), "Project name", kMaxNameChars);
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto access = parse_access_level(member_of(value, "access"));
  if (!access) co_return std::unexpected(std::move(access.error()));

  // 7. Store it and make it the active project.
  Project record{.id = id,
                 .name = std::move(*name),
                 .path = std::move(*canonical),
                 .access = std::move(*access),
                 .extra = existing ? existing->extra : bj::object()};
  const std::vector<std::string> chat_ids = with_workspace(core, [&](WorkspaceState& workspace) {
    if (Project* stored = find_project(workspace, id)) {
      *stored = std::move(record);
    } else {
      workspace.projects.push_back(std::move(record));
    }
    workspace.active_project_id = id;
    return project_chat_ids(workspace, id);
  });

  // 8. The project's chats no longer wait for an allowance.
  clear_quota_pauses(core, chat_ids);
  co_return Status{};
}

Task<Status> project_select(MutationContext& context, const bj::value& value) {
  const std::string id = value_id(value);
  co_return with_workspace(*context.core, [&](WorkspaceState& workspace) -> Status {
    if (!find_project(workspace, id)) return std::unexpected(CoreError::invalid(kProjectNotFound));
    workspace.active_project_id = id;
    workspace.active_chat_id.reset();
    return Status{};
  });
}

Task<Status> project_delete(MutationContext& context, const bj::value& value) {
  AppCore& core = *context.core;
  const std::string id = value_id(value);

  // 1. Copies of the project and its chats.
  std::optional<ProjectCopy> copy =
      read_workspace(core, [&](const WorkspaceState& workspace) { return copy_project(workspace, id); });
  if (!copy) co_return std::unexpected(CoreError::invalid(kProjectNotFound));
  Project project = std::move(copy->project);
  std::vector<Chat> chats = std::move(copy->chats);
  std::vector<std::string> chat_ids;
  chat_ids.reserve(chats.size());
  for (const auto& chat : chats) chat_ids.push_back(chat.id);

  // 2.-3. Nothing may still work in the project.
  const bool turn_running = with_run_state(core, [&](const RunState& run) { return any_running(run, chat_ids); });
  if (co_await project_busy(context, id, chat_ids, turn_running)) {
    co_return std::unexpected(CoreError::invalid(kBusyBeforeDelete));
  }

  // 4. The archive comes first; without it nothing is removed.
  const std::int64_t millis = now_millis();
  if (auto archived = co_await archive_removed_project(context.core, std::move(project), std::move(chats), millis);
      !archived) {
    co_return std::unexpected(std::move(archived.error()));
  }

  // 5. The host lets go of the chats.
  for (const auto& chat_id : chat_ids) {
    co_await context.host->role<ActionHost>().release_chat(chat_id);
    context.host->role<ChatIndexHost>().unindex_chat(chat_id);
  }

  // 6. Remove the chats, the project and its sidebar entry.
  with_workspace(core, [&](WorkspaceState& workspace) {
    std::erase_if(workspace.chats, [&id](const Chat& chat) { return chat.project_id == id; });
    if (auto stored = std::find_if(workspace.projects.begin(), workspace.projects.end(),
                                   [&id](const Project& candidate) { return candidate.id == id; });
        stored != workspace.projects.end()) {
      workspace.projects.erase(stored);
    }
    std::erase(workspace.sidebar.collapsed_projects, id);
    if (workspace.active_project_id == id) {
      if (workspace.projects.empty()) {
        workspace.active_project_id.reset();
      } else {
        workspace.active_project_id = workspace.projects.front().id;
      }
      workspace.active_chat_id.reset();
    }
  });
  co_return Status{};
}

}  // namespace mutations

}  // namespace brackmoor::core
