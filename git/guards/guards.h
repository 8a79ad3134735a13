// The checks every value passes before a Git command is built from it: the
// one-line form text, branch names, file paths and the repository's own
// configuration. Each refuses with exactly one sentence for the user.
#pragma once

#include "git/records/git_error.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::git {

inline constexpr const char* kExplicitPathsText = "Use explicit paths inside the project.";
inline constexpr const char* kChooseFilesText = "Choose specific project-relative files.";
inline constexpr const char* kRegularBranchText = "Use a regular branch name.";
inline constexpr const char* kMalformedConfigText = "Repository Git configuration contains a malformed entry.";
inline constexpr const char* kUnsafeConfigText = "Repository Git configuration contains an unsafe setting.";

/// The trimmed text, or "Enter a valid {label}." when it is empty, longer
/// than `max_bytes` or holds a NUL, a line feed or a carriage return.
GitResult<std::string> check_git_text(std::string_view text, std::string_view label, std::size_t max_bytes);
/// check_git_text's rule, the trimmed text as a view into `text`.
GitResult<std::string_view> trimmed_git_text(std::string_view text, std::string_view label, std::size_t max_bytes);

/// The trimmed name when it is a plain branch name (ASCII letters, digits,
/// ".", "_", "/", "-"; not "HEAD", not starting with "-").
GitResult<std::string> check_branch_name(std::string_view text);

/// The plain names of a project-relative path by the textual and component
/// rules, or kExplicitPathsText.
GitResult<std::vector<std::string>> project_path_names(std::string_view path);

/// 1 to 100 paths, each a valid "file path" that passes the path rules and
/// names no ".git" component in any case.
GitStatus check_file_paths(const std::vector<std::string>& paths);

/// The raw NUL-separated `git config --local --null --list` output: every
/// key must be safe; the first failing entry decides the sentence.
GitStatus check_repository_config(std::string_view listing);

}  // namespace brackmoor::git
