/*
 * Builds the scratch world the local history tests run in and gives them short ways to act on it.
 * Setup writes two project folders and a workspace naming them, then opens the core, the app lock
 * and the service in that order, since the service is handed the other two. Tests send JSON
 * actions through the service and read the resulting store with git, so the engine's work is
 * judged from outside. Both sides derive the store from the same project id and root.
 */
#include "engine/local_history/tests/support/history_service_fixture.h"

#include "app-core/core/locked_steps.h"
#include "common/os/tests/temp_dir.h"
#include "engine/local_history/worktree_records.h"
#include "local-git/store/tests/support/git_oracle.h"
#include "services/lock/app_lock.h"

#include <boost/json/parse.hpp>

namespace brackmoor::engine::local_history_unit::testing {

namespace fs = std::filesystem;

void HistoryServiceTest::SetUp() {
  for (const fs::path& folder : {one, two}) {
    fs::create_directories(folder);
    common::os::testing::write_plain(folder / "a.txt", "a\n");
  }
  bj::object workspace = boost::json::parse(R"({"projects": [
      {"id": "p1", "name": "One", "path": "", "access": "workspace"},
      {"id": "p2", "name": "Two", "path": "", "access": "workspace"}]})").as_object();
  // The folders are known only at run time. Setting them as JSON values spares the text above any
  // escaping of path characters.
  workspace["projects"].as_array()[0].as_object()["path"] = one.string();
  workspace["projects"].as_array()[1].as_object()["path"] = two.string();
  write_workspace(workspace);
  // Paths resolve to themselves, so a project's root stays the exact text that project() returns
  // and repository() builds its key from.
  host->environment.on_resolve_project_directory = [](const std::string& path) -> Result<std::string> {
    return path;
  };
  core = open();
  app_lock = std::make_shared<services::PrivacyLock>(data / "app-lock.json", [] { return std::int64_t{0}; },
                                                     runtime.blocking_pool(), std::nullopt, 0);
  service = open_local_history_service(data.path(), core->handle_cell, app_lock, runtime.blocking_pool());
}

core::ProjectRef HistoryServiceTest::project(int which) const {
  return which == 1 ? core::ProjectRef{.id = "p1", .name = "One", .root = one.string()}
                    : core::ProjectRef{.id = "p2", .name = "Two", .root = two.string()};
}

fs::path HistoryServiceTest::repository(int which) const {
  const core::ProjectRef ref = project(which);
  return data / "local-history" / project_repo_key(ref.id, ref.root);
}

Task<Result<bj::value>> HistoryServiceTest::act(int which, std::string_view args) {
  return act(project(which), args);
}

Task<Result<bj::value>> HistoryServiceTest::act(core::ProjectRef project, std::string_view args) {
  return handle_local_history_action(service, std::move(project), boost::json::parse(args).as_object());
}

void HistoryServiceTest::settings(std::string_view text) {
  with_workspace(*core, [&](core::WorkspaceState& workspace) {
    workspace.settings = boost::json::parse(text).as_object();
  });
}

// The epoch is odd while the app is locked.
void HistoryServiceTest::set_locked(bool locked) {
  // Setting the low bit locks, and stepping past it unlocks: 4 locks to 5, and 5 unlocks to 6.
  // Locking at 5 keeps 5, while unlocking at 4 still moves on to 6, so the epoch does not go
  // backwards.
  std::uint64_t epoch = app_lock->epoch();
  app_lock->swap_epoch(epoch, locked ? (epoch | 1) : ((epoch | 1) + 1));
}

std::string HistoryServiceTest::git(int which, std::vector<std::string> args) {
  // The option goes in front because git takes --git-dir before the subcommand.
  args.insert(args.begin(), "--git-dir=" + repository(which).string());
  return local_git::testing::git_output(args);
}

std::string error_of(const Result<bj::value>& answer) { return answer ? "" : answer.error().display(); }

}  // namespace brackmoor::engine::local_history_unit::testing
