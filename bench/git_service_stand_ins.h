// The Git service's settings host and credential store as the benchmarks
// that drive the service without the engine need them: settings with Git on
// and one verified GitHub connection, and a token that is always there.
#pragma once

#include "common/async/task.h"
#include "git/process/git_service.h"

#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brackmoor::bench {

/// Answers the settings it holds at once; every change is taken and dropped.
class FixedGitSettings final : public git::GitSettingsHost {
 public:
  git::GitSettings settings;
  common::async::Task<git::GitResult<git::GitSettings>> load_settings() override { co_return settings; }
  common::async::Task<git::GitStatus> save_settings(git::GitSettings) override { co_return git::GitStatus{}; }
  common::async::Task<git::GitStatus> set_project_provider(std::string, std::optional<std::string>) override {
    co_return git::GitStatus{};
  }
  common::async::Task<git::GitStatus> unlink_provider_projects(std::string) override { co_return git::GitStatus{}; }
  common::async::Task<git::GitStatus> save_settings_unlinking(git::GitSettings, std::string) override {
    co_return git::GitStatus{};
  }
  common::async::Task<git::GitResult<boost::json::object>> add_provider_project(std::string, std::string,
                                                                               std::string) override {
    co_return boost::json::object();
  }
};

/// Holds one token for every connection.
class FixedGitToken final : public git::GitCredentialStore {
 public:
  explicit FixedGitToken(std::string token) : token_(std::move(token)) {}
  common::async::Task<git::GitResult<std::optional<std::string>>> read_token(std::string) override {
    co_return std::optional<std::string>(token_);
  }
  common::async::Task<git::GitResult<std::optional<std::string>>> store_token(std::string, std::string) override {
    co_return std::optional<std::string>();
  }
  void forget_token(std::string_view) override {}
  bool has_token(std::string_view, const std::optional<std::string>&) override { return true; }
  std::string storage_label() override { return {}; }

 private:
  std::string token_;
};

/// Settings with Git on and one verified GitHub connection, its id "c".
inline std::shared_ptr<FixedGitSettings> github_settings() {
  auto settings = std::make_shared<FixedGitSettings>();
  settings->settings.enabled = true;
  git::ProviderConnection connection;
  connection.id = "c";
  connection.name = "GitHub";
  connection.verified_at = "2026-01-01T00:00:00.000Z";
  settings->settings.providers.push_back(std::move(connection));
  return settings;
}

}  // namespace brackmoor::bench
