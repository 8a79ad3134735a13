// One Git child process, supervised: its own process group, both pipes read
// at once up to a limit each, a deadline from the start, and nothing of the
// group left when the run ends, however it ends (an abandoned run included).
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "git/process/git_environment.h"
#include "git/records/git_error.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::git {

inline constexpr const char* kUnableToStartGitText = "Unable to start Git. Check that Git is installed.";
inline constexpr const char* kCaptureOutputText = "Unable to capture Git output.";
inline constexpr const char* kProcessStatusText = "Unable to read Git process status.";
inline constexpr const char* kOutputLimitText = "Git command output exceeded its size limit.";

struct GitProcessRequest {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::filesystem::path working_folder;
  std::chrono::nanoseconds time_limit{};
  /// The child's whole environment.
  GitEnvironment environment;
  /// The most bytes accepted on each stream.
  std::size_t output_limit = 0;
};

struct GitProcessOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<int> exit_code;
};

/// The one way the Git layer starts a child.
class GitProcessRunner {
 public:
  virtual ~GitProcessRunner() = default;
  virtual common::async::Task<GitResult<GitProcessOutput>> run(GitProcessRequest request,
                                                               common::async::CancellationToken cancel) = 0;
};

/// Runs the request as it stands. The caller's coroutine runs on a strand.
common::async::Task<GitResult<GitProcessOutput>> run_git_process(GitProcessRequest request,
                                                                 common::async::CancellationToken cancel);

}  // namespace brackmoor::git
