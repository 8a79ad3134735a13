/*
 * Applies changes to the workspace's Git settings and project links as pairs of an apply step and
 * an undo step, handed to run_workspace_updater. The apply step notes what it replaces in state
 * shared with the undo step, which puts it back only where the change is still in place, so later
 * edits survive. Input is checked before an updater runs. The host methods first turn their handle
 * into a core, then pass the updater's outcome through `settle`, which keeps the unconfirmed flag
 * and turns errors into display text.
 */
#include "app-core/git_changes/git_settings_changes.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/environment_host.h"
#include "app-core/core/saving.h"
#include "app-core/records/project.h"
#include "app-core/store/settings_registry.h"
#include "common/text/ids.h"
#include "common/text/text.h"

#include <type_traits>
#include <utility>
#include <vector>

namespace brackmoor::core {

namespace {

// Counted in Unicode scalars after trimming, so 100 letters "é" fit although they take 200 bytes.
// The account limit below counts bytes.
constexpr std::size_t kMaxClonedNameCharacters = 100;
constexpr std::size_t kMaxAccountIdBytes = 200;

// Validates a missing member as null, leaving it to the setting's own check whether absence is
// acceptable. An unknown setting name fails.
bool passes(std::string_view setting, const bj::object& settings, std::string_view member) {
  const SettingDescriptor* descriptor = find_setting(setting);
  const bj::value* value = settings.if_contains(member);
  return descriptor && descriptor->validate(value ? *value : bj::value(nullptr));
}

// Keeps an absent member (no value) apart from a member that holds JSON null, so an undo can
// restore either one exactly.
std::optional<bj::value> account_of(const Project& project) {
  const bj::value* account = project.extra.if_contains("gitProviderId");
  if (!account) return std::nullopt;
  return *account;
}

void set_account(Project& project, const std::optional<bj::value>& account) {
  if (account) {
    project.extra["gitProviderId"] = *account;
  } else {
    // stable_erase keeps the order of the remaining members; a plain erase may move the last one
    // into the gap.
    project.extra.stable_erase("gitProviderId");
  }
}

}  // namespace

// The first failing check picks the message, in the order enabled, providers, identity. Whatever
// is wrong with providers gives the connection text, even when the member is missing.
Status validate_git_settings(const bj::value& settings) {
  const bj::object* object = settings.if_object();
  if (!object || !passes("git.enabled", *object, "enabled")) {
    return std::unexpected(CoreError::invalid(kInvalidGitSettingsText));
  }
  if (!passes("git.providers", *object, "providers")) {
    return std::unexpected(CoreError::invalid(kTooManyGitConnectionsText));
  }
  if (!passes("git.identity", *object, "identity")) return std::unexpected(CoreError::invalid(kInvalidGitSettingsText));
  return {};
}

Task<Status> save_git_settings(std::shared_ptr<AppCore> core, std::optional<bj::value> settings,
                               std::optional<std::string> unlink_account) {
  if (settings) {
    if (auto valid = validate_git_settings(*settings); !valid) co_return valid;
  }
  // What the apply step replaced. `previous` stays empty when there was no "git" setting, and
  // `stored` tells that apart from a call that only unlinks.
  struct Undo {
    bool stored = false;
    std::optional<bj::value> previous;
    std::vector<std::pair<std::string, bj::value>> unlinked;
  };
  // Shared because apply and undo are separate closures: one fills it and the other reads it.
  auto undo = std::make_shared<Undo>();
  WorkspaceChange<bool> change{
      .apply = [settings, unlink_account, undo](WorkspaceState& workspace) -> Result<bool> {
        if (settings) {
          if (const bj::value* previous = workspace.settings.if_contains("git")) undo->previous = *previous;
          workspace.settings["git"] = *settings;
          undo->stored = true;
        }
        if (unlink_account) {
          for (Project& project : workspace.projects) {
            const bj::value* account = project.extra.if_contains("gitProviderId");
            // Values that are not strings are passed over, since they cannot equal the account id.
            if (!account || !account->is_string() || account->get_string() != *unlink_account) continue;
            // The copy must come before the erase, which leaves `account` pointing at a removed
            // member.
            undo->unlinked.emplace_back(project.id, *account);
            project.extra.stable_erase("gitProviderId");
          }
        }
        return true;
      },
      .undo = [settings, undo](WorkspaceState& workspace) {
        const bj::value* now = workspace.settings.if_contains("git");
        // Restores only while the setting still equals what this change stored. If another change
        // has replaced it since, that newer value stays.
        if (undo->stored && now && *now == *settings) {
          if (undo->previous) {
            workspace.settings["git"] = *undo->previous;
          } else {
            workspace.settings.stable_erase("git");
          }
        }
        for (const auto& [id, account] : undo->unlinked) {
          Project* project = find_project(workspace, id);
          // A project that is gone is skipped, and one linked to an account in the meantime keeps
          // its new link.
          if (project && !project->extra.contains("gitProviderId")) project->extra["gitProviderId"] = account;
        }
      }};
  auto applied = co_await run_workspace_updater(core, std::move(change));
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  co_return Status{};
}

// The cell can be without a core, so callers resolve it for each operation and hold the returned
// pointer while they work.
Result<std::shared_ptr<AppCore>> GitSettingsHost::upgrade_core_handle() const {
  auto core = cell_->application_core();
  if (!core) return std::unexpected(CoreError::invalid(kGitSettingsUnavailableText));
  return core;
}

// Success clears the flag, and an error with the unconfirmed text sets it. Other errors leave it
// as it was, so an earlier doubt lasts until a change succeeds. The match is on the display text,
// which must therefore equal kSaveUnconfirmedText exactly.
template <class T>
std::expected<T, std::string> GitSettingsHost::settle(Result<T> outcome) {
  if (outcome) {
    unconfirmed_ = false;
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*outcome);
    }
  }
  std::string text = outcome.error().display();
  if (text == kSaveUnconfirmedText) unconfirmed_ = true;
  return std::unexpected(std::move(text));
}

// Fails for an unknown project inside the apply step, where the project list is at hand. An
// unavailable core returns before `settle` and leaves the flag untouched.
Task<std::expected<void, std::string>> GitSettingsHost::set_project_git_provider(std::string project_id,
                                                                                 std::optional<std::string> account) {
  auto core = upgrade_core_handle();
  if (!core) co_return std::unexpected(core.error().display());
  auto previous = std::make_shared<std::optional<bj::value>>();
  const std::optional<bj::value> wanted = account ? std::optional<bj::value>(bj::value(*account)) : std::nullopt;
  WorkspaceChange<bool> change{
      .apply = [project_id, wanted, previous](WorkspaceState& workspace) -> Result<bool> {
        Project* project = find_project(workspace, project_id);
        if (!project) return std::unexpected(CoreError::invalid("Choose a project."));
        *previous = account_of(*project);
        set_account(*project, wanted);
        return true;
      },
      .undo = [project_id, wanted, previous](WorkspaceState& workspace) {
        Project* project = find_project(workspace, project_id);
        // If "gh" was changed to "other" and the project now has a third account, the comparison
        // fails and that account stays.
        if (project && account_of(*project) == wanted) set_account(*project, *previous);
      }};
  auto applied = co_await run_workspace_updater(*core, std::move(change));
  if (!applied) co_return settle(Result<void>(std::unexpected(std::move(applied.error()))));
  co_return settle(Result<void>());
}

// Checks run from cheap to costly: path encoding, core, then name and account, and only then is
// the host asked to resolve the folder. The project is built completely before the updater starts.
Task<std::expected<bj::object, std::string>> GitSettingsHost::add_cloned_project(std::string folder,
                                                                                 std::string name,
                                                                                 std::string account) {
  if (!common::text::is_valid_utf8(folder)) co_return std::unexpected(std::string(kClonedPathNotUnicodeText));
  auto core = upgrade_core_handle();
  if (!core) co_return std::unexpected(core.error().display());
  const std::string trimmed(common::text::trim(name));
  if (trimmed.empty() || common::text::count_scalars(trimmed) > kMaxClonedNameCharacters || account.empty() ||
      account.size() > kMaxAccountIdBytes) {
    co_return std::unexpected(std::string(kInvalidClonedProjectText));
  }
  auto canonical = co_await (*core)->host->role<EnvironmentHost>().resolve_project_directory(std::move(folder));
  if (!canonical) co_return settle(Result<bj::object>(std::unexpected(std::move(canonical.error()))));
  Project project{.id = common::text::new_uuid_v4(), .name = trimmed, .path = *canonical, .access = "ask",
                  .extra = {}};
  project.extra.emplace("gitProviderId", account);
  // The JSON form and the id are taken here because the project is moved into the apply closure
  // below.
  bj::object shown = project_to_value(project);
  const std::string id = project.id;
  auto previous = std::make_shared<std::optional<std::string>>();
  WorkspaceChange<bool> change{
      .apply = [project = std::move(project), previous](WorkspaceState& workspace) -> Result<bool> {
        *previous = workspace.active_project_id;
        workspace.projects.push_back(project);
        workspace.active_project_id = project.id;
        return true;
      },
      .undo = [id, previous](WorkspaceState& workspace) {
        // Removal goes by the new id, so projects added by other changes stay. The active project
        // is put back only if it is still this one.
        std::erase_if(workspace.projects, [&](const Project& made) { return made.id == id; });
        if (workspace.active_project_id == id) workspace.active_project_id = *previous;
      }};
  auto applied = co_await run_workspace_updater(*core, std::move(change));
  if (!applied) co_return settle(Result<bj::object>(std::unexpected(std::move(applied.error()))));
  co_return settle(Result<bj::object>(std::move(shown)));
}

}  // namespace brackmoor::core
