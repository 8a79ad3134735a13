// Shared pieces of the Git layer's tests: scratch folders with scripts that
// stand in for git in hostile cases, a recording wrapper around the real
// git, and strict hosts behind a GitService.
#pragma once

#include "git/process/git_command.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::git::testing {

namespace fs = std::filesystem;

/// A scratch folder, removed with everything in it.
class ScratchFolder {
 public:
  explicit ScratchFolder(std::string_view label);
  ~ScratchFolder();
  const fs::path& path() const { return path_; }
  /// Writes an executable /bin/sh script and returns its path.
  fs::path script(std::string_view name, std::string_view body) const;
  /// Writes a file.
  fs::path file(const fs::path& relative, std::string_view text) const;

 private:
  fs::path path_;
};

/// Runs every request with a fixed program in place of "git".
class FixedProgramRunner final : public GitProcessRunner {
 public:
  explicit FixedProgramRunner(fs::path program) : program_(std::move(program)) {}
  common::async::Task<GitResult<GitProcessOutput>> run(GitProcessRequest request,
                                                       common::async::CancellationToken cancel) override;
  /// How many requests reached the runner.
  int runs() const;

 private:
  fs::path program_;
  mutable std::mutex mutex_;
  int runs_ = 0;
};

/// Tokens by owner; nothing else of the store is used by these tests.
class TokenTable final : public GitCredentialStore {
 public:
  std::map<std::string, std::string> tokens;
  bool fail = false;
  int reads = 0;
  common::async::Task<GitResult<std::optional<std::string>>> read_token(std::string owner) override;
  common::async::Task<GitResult<std::optional<std::string>>> store_token(std::string owner, std::string token) override;
  void forget_token(std::string_view owner) override;
  bool has_token(std::string_view owner, const std::optional<std::string>& stored_key) override;
  std::string storage_label() override;
};

/// Settings held in memory; saving is not part of these tests.
class SettingsTable final : public GitSettingsHost {
 public:
  std::optional<GitSettings> settings;  ///< none: the load fails
  common::async::Task<GitResult<GitSettings>> load_settings() override;
  common::async::Task<GitStatus> save_settings(GitSettings settings) override;
  common::async::Task<GitStatus> set_project_provider(std::string, std::optional<std::string>) override;
  common::async::Task<GitStatus> unlink_provider_projects(std::string) override;
  common::async::Task<GitStatus> save_settings_unlinking(GitSettings, std::string) override;
  common::async::Task<GitResult<bj::object>> add_provider_project(std::string, std::string, std::string) override;
};

/// Answers every question with `answer` and records what was asked.
class ScriptedApproval final : public GitApprovalHost {
 public:
  bool answer = true;
  std::vector<GitApprovalRequest> asked;
  common::async::Task<bool> request_git_approval(GitApprovalRequest request, common::async::CancellationToken operation,
                                                 std::shared_ptr<const GitToolScope> scope) override;
};

/// A service over the hosts above, its hooks folder in `data`.
struct TestService {
  std::shared_ptr<SettingsTable> settings = std::make_shared<SettingsTable>();
  std::shared_ptr<TokenTable> tokens = std::make_shared<TokenTable>();
  std::shared_ptr<ScriptedApproval> approval = std::make_shared<ScriptedApproval>();
  std::shared_ptr<FixedProgramRunner> runner;
  GitServiceHandle service;
  TestService(common::async::BlockingPool& pool, const fs::path& data, fs::path program, WebHosts hosts = {});
};

/// The wrapper around /usr/bin/git that records each run into `log_folder`:
/// "<n>.argv" (NUL-separated), "<n>.env" (/proc/self/environ) and "<n>.stdin"
/// (fd 0's target).
fs::path write_recording_git(const ScratchFolder& folder, const fs::path& log_folder);

/// One recorded run.
struct RecordedRun {
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  std::string stdin_target;
};
std::vector<RecordedRun> recorded_runs(const fs::path& log_folder);

/// Runs real git with no user or system configuration; its stdout.
std::string run_git(const fs::path& folder, const std::vector<std::string>& args);

}  // namespace brackmoor::git::testing
