// A local history service over a real core: two projects with a file each
// in a scratch data folder, the app lock, and git as the judge of the stores.
#pragma once

#include "app-core/core/tests/support/core_test.h"
#include "engine/local_history/local_history_service.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::services {
class PrivacyLock;
}  // namespace brackmoor::services

namespace brackmoor::engine::local_history_unit::testing {

class HistoryServiceTest : public core::testing::CoreTest {
 protected:
  void SetUp() override;

  /// Project 1 ("p1", folder `one`) or 2 ("p2", folder `two`).
  core::ProjectRef project(int which) const;
  /// The project's store folder.
  std::filesystem::path repository(int which) const;
  /// handle_local_history_action for the project with `args` (JSON text).
  Task<Result<bj::value>> act(int which, std::string_view args);
  /// The same for a project context of one's own.
  Task<Result<bj::value>> act(core::ProjectRef project, std::string_view args);
  /// Replaces the workspace's named settings.
  void settings(std::string_view text);
  /// Engages or releases the app lock.
  void set_locked(bool locked);
  /// git --git-dir=<the project's store> `args`, which must succeed.
  std::string git(int which, std::vector<std::string> args);

  std::filesystem::path one = data / "one";
  std::filesystem::path two = data / "two";
  std::shared_ptr<core::AppCore> core;
  std::shared_ptr<services::PrivacyLock> app_lock;
  LocalHistoryHandle service;
};

/// The display text of a failed answer, "" for a success.
std::string error_of(const Result<bj::value>& answer);

}  // namespace brackmoor::engine::local_history_unit::testing
