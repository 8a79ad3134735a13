// Running one Git command: the working folder checked, the hooks folder
// made, the hardened environment with an authorization header for one
// remote when the command talks to a linked account, a pinned 42-argument
// prefix, and the output decoded, redacted and cut.
#pragma once

#include "git/process/git_service.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::git {

inline constexpr const char* kProjectFolderUnavailableText = "Project folder is unavailable.";
inline constexpr const char* kConfigureProviderText = "Configure and verify a Git provider first.";
inline constexpr const char* kNoProviderUrlText = "The origin remote does not have a valid provider URL.";
inline constexpr auto kGitCommandTimeLimit = std::chrono::seconds(120);
inline constexpr std::size_t kGitStreamLimit = 1'048'576;

struct GitCommandOutput {
  std::string stdout_text;
  std::string stderr_text;
};

/// The command's raw output beside what is shown: callers that read data
/// out of a command's output read the raw bytes, never the redacted text.
struct GitCommandRun {
  GitCommandOutput shown;
  std::string raw_stdout;
};

/// The fixed arguments before the caller's: 42 of them.
std::vector<std::string> git_command_prefix(const std::filesystem::path& hooks_folder);

/// Runs `git <prefix> <arguments>` in `folder`. With both a connection and a
/// remote URL, the connection's token goes to git as an extra header for
/// that URL only.
common::async::Task<GitResult<GitCommandRun>> run_git_command(GitService& service, std::filesystem::path folder,
                                                              std::vector<std::string> arguments,
                                                              std::optional<ProviderConnection> connection,
                                                              std::optional<std::string> remote_url,
                                                              common::async::CancellationToken cancel);

/// Each non-empty secret replaced by "[redacted]" in list order, white space
/// joined into single spaces and https words with credentials stripped.
void redact_git_output(std::string& text, const std::vector<std::string>& secrets);

/// redact_git_output then truncate_git_output to `cap`, joining no more
/// words than can be shown.
std::string redact_and_cut_git_output(std::string text, const std::vector<std::string>& secrets, std::size_t cap);

/// The trimmed non-empty lines, or kNoProviderUrlText when there are none.
GitResult<std::vector<std::string>> nonempty_output_lines(std::string_view text);

/// The text of a JSON object's string member, else the empty text.
std::string json_text_field(const boost::json::value& value, std::string_view name);

}  // namespace brackmoor::git
