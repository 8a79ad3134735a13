// Where the Git program is found and the exact environment every Git child
// gets: a few kept variables, fixed switches that turn off prompts, paging,
// system and global configuration, and 18 pinned configuration entries.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::git {

inline constexpr const char* kGitNotFoundText = "Git was not found. Install Git, then try again.";
/// The cap of each text a Git run hands back, in bytes.
inline constexpr std::size_t kGitOutputCap = 60'000;

/// One pinned configuration entry.
struct GitConfigEntry {
  std::string_view key;
  std::string_view value;
};

/// The 18 entries, in table order; the runner repeats them as "-c" settings.
extern const std::vector<GitConfigEntry> kPinnedGitConfig;

/// A child's whole environment: names in insertion order, one value each.
class GitEnvironment {
 public:
  GitEnvironment() = default;
  GitEnvironment(const GitEnvironment&) = default;
  GitEnvironment(GitEnvironment&&) noexcept = default;
  GitEnvironment& operator=(const GitEnvironment&) = default;
  GitEnvironment& operator=(GitEnvironment&&) noexcept = default;
  /// Wipes, as wipe() does: an environment may carry the authorization.
  ~GitEnvironment() { wipe(); }
  /// Sets `name`, replacing its value in place when it is there already.
  void set(std::string_view name, std::string value);
  /// The value of `name`, if set.
  const std::string* find(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  /// Overwrites every value with zeros (the authorization entry holds a secret).
  void wipe() noexcept;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

/// The environment for a Git child, built from `environ`-style "NAME=value"
/// lines (this process's own by default).
GitEnvironment git_child_environment(const char* const* source);
GitEnvironment git_child_environment();

/// The installed Git: /usr/bin/git, /usr/local/bin/git, then "git" in each
/// absolute entry of `path_value`; the first whose real path is a regular
/// executable file, as that real path.
std::optional<std::filesystem::path> find_git_program(std::optional<std::string_view> path_value);
/// find_git_program over this process's PATH.
std::optional<std::filesystem::path> find_git_program();

/// The text when at most `cap` bytes, else its longest prefix ending on a
/// character boundary followed by "…[truncated]".
std::string truncate_git_output(std::string_view text, std::size_t cap);

}  // namespace brackmoor::git
