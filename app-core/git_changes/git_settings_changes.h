// What the Git integration changes in the workspace: its settings (and the
// projects linked to an account it removes), the account one project is
// linked to, and a freshly cloned folder as a new linked project. Each
// change is checked first and then runs through the workspace updater.
#pragma once

#include "app-core/core/app_core.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace brackmoor::core {

inline constexpr const char* kInvalidGitSettingsText = "Invalid Git settings.";
inline constexpr const char* kTooManyGitConnectionsText = "Remove a Git connection before adding another.";
inline constexpr const char* kGitSettingsUnavailableText = "Git settings are not available yet.";
inline constexpr const char* kClonedPathNotUnicodeText = "The cloned folder path is not valid Unicode.";
inline constexpr const char* kInvalidClonedProjectText = "Invalid cloned project.";

/// Checks a Git settings value against the "git.*" named settings.
Status validate_git_settings(const bj::value& settings);

/// Stores `settings` (checked first) as the setting "git" when given, and
/// unlinks every project linked to `unlink_account` when given.
Task<Status> save_git_settings(std::shared_ptr<AppCore> core, std::optional<bj::value> settings,
                               std::optional<std::string> unlink_account);

/// The Git integration's hold on the core: a weak handle and whether a
/// change could not be confirmed as saved.
class GitSettingsHost {
 public:
  explicit GitSettingsHost(std::shared_ptr<CoreHandleCell> cell) : cell_(std::move(cell)) {}

  /// Links the project to `account`, or unlinks it without one.
  Task<std::expected<void, std::string>> set_project_git_provider(std::string project_id,
                                                                  std::optional<std::string> account);
  /// Adds the cloned folder as a new project named `name`, linked to
  /// `account`, and makes it the active project; its JSON form.
  Task<std::expected<bj::object, std::string>> add_cloned_project(std::string folder, std::string name,
                                                                  std::string account);
  /// A change failed in a way that leaves its save unconfirmed.
  bool unconfirmed_change() const { return unconfirmed_.load(); }

 private:
  Result<std::shared_ptr<AppCore>> upgrade_core_handle() const;
  /// Notes how a change ended in the unconfirmed flag.
  template <class T>
  std::expected<T, std::string> settle(Result<T> outcome);

  std::shared_ptr<CoreHandleCell> cell_;
  std::atomic<bool> unconfirmed_{false};
};

}  // namespace brackmoor::core
