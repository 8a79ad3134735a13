/*
 * Judges text before it reaches git: names, branch names, file paths and a repository's
 * configuration listing. Nothing here touches the disk; every verdict comes from the bytes alone,
 * and a refusal is returned as a failure with a fixed or label-based message. Branch and file
 * checks build on the same trimming and length test, and file paths are then split into names so
 * that single components can be refused. The configuration check cuts the listing into keys and
 * compares them, lower-cased, with the tables below.
 */
#include "git/guards/guards.h"

#include "common/text/text.h"

#include <algorithm>
#include <array>

namespace brackmoor::git {

namespace {

constexpr std::size_t kMaxBranchBytes = 150;
constexpr std::size_t kMaxPathBytes = 1000;
constexpr std::size_t kMaxPaths = 100;

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

bool prefix_and_suffix(std::string_view key, std::string_view prefix, std::string_view suffix) {
  // The two may share the dot: "remote.proxy" counts for "remote." and ".proxy".
  return key.size() + 1 >= prefix.size() + suffix.size() && key.starts_with(prefix) && key.ends_with(suffix);
}

// Rows with fewer than seven suffixes leave empty views at the end. Every key ends with an empty
// suffix, so the lookup must skip them.
struct SuffixRule {
  std::string_view prefix;
  std::array<std::string_view, 7> suffixes;
};

// Entries here and in the next two tables must be lower case, because keys are lowered before they
// are compared; a capital letter would never match.
constexpr std::array<std::string_view, 14> kUnsafeExact = {
    "include.path",      "core.pager",          "core.worktree",          "core.fsmonitor",
    "core.hookspath",    "core.sshcommand",     "core.alternaterefscommand", "tag.gpgsign",
    "commit.gpgsign",    "submodule.recurse",   "extensions.partialclone",   "extensions.worktreeconfig",
    // git runs a repository's askpass program on a 401 even with prompts off.
    "core.askpass",      "push.recursesubmodules"};

constexpr std::array<std::string_view, 5> kUnsafePrefixes = {"includeif.", "pager.", "filter.", "credential.", "gpg."};

constexpr std::array<SuffixRule, 7> kUnsafeSuffixes = {{
    {"url.", {".insteadof", ".pushinsteadof"}},
    {"remote.", {".pushurl", ".proxy", ".uploadpack", ".receivepack", ".vcs", ".mirror"}},
    // A URL-specific TLS, cookie or resolve setting would beat the pinned ones.
    {"http.", {".proxy", ".extraheader", ".sslverify", ".sslcainfo", ".sslcapath", ".sslcert", ".sslkey"}},
    {"http.", {".cookiefile", ".curloptresolve"}},
    {"diff.", {".external", ".textconv"}},
    {"merge.", {".driver"}},
    {"submodule.", {".update"}},
}};

bool unsafe_key(std::string_view key) {
  for (const auto exact : kUnsafeExact) {
    if (key == exact) return true;
  }
  for (const auto prefix : kUnsafePrefixes) {
    if (starts_with(key, prefix)) return true;
  }
  for (const auto& rule : kUnsafeSuffixes) {
    for (const auto suffix : rule.suffixes) {
      if (!suffix.empty() && prefix_and_suffix(key, rule.prefix, suffix)) return true;
    }
  }
  return false;
}

bool textual_path_refused(std::string_view path) {
  return path.empty() || path.front() == ':' || path == "." || path == "*" ||
         path.find('\\') != std::string_view::npos || path.front() == '/' || (path.size() >= 2 && path[1] == ':');
}

}  // namespace

// The result is a view into the caller's text, so that text must outlive it. The size limit
// applies after trimming, and line breaks are refused only where trimming leaves them, inside the
// text.
GitResult<std::string_view> trimmed_git_text(std::string_view text, std::string_view label, std::size_t max_bytes) {
  const std::string_view trimmed = common::text::trim(text);
  // One pass: find_first_of would search the three bytes once for every byte of the text.
  const bool broken =
      std::any_of(trimmed.begin(), trimmed.end(), [](char c) { return c == '\0' || c == '\n' || c == '\r'; });
  if (trimmed.empty() || trimmed.size() > max_bytes || broken) {
    return git_failure("Enter a valid " + std::string(label) + ".");
  }
  return trimmed;
}

GitResult<std::string> check_git_text(std::string_view text, std::string_view label, std::size_t max_bytes) {
  auto trimmed = trimmed_git_text(text, label, max_bytes);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  return std::string(*trimmed);
}

GitResult<std::string> check_branch_name(std::string_view text) {
  auto name = check_git_text(text, "branch name", kMaxBranchBytes);
  if (!name) return name;
  // A leading dash would let git read the name as an option. The text check has already refused
  // empty names, so front() is valid.
  if (name->front() == '-' || *name == "HEAD") return git_failure(kRegularBranchText);
  for (const char c : *name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '/' || c == '-';
    if (!plain) return git_failure(kRegularBranchText);
  }
  return name;
}

// Splits at slashes, dropping empty parts and later "." parts: "src//./a.c" gives "src" and "a.c".
// A leading "./" and any ".." are refused, so joining the names to a root cannot climb out of it.
GitResult<std::vector<std::string>> project_path_names(std::string_view path) {
  if (textual_path_refused(path)) return git_failure(kExplicitPathsText);
  std::vector<std::string> names;
  bool first = true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty()) {
      if (component == "." && first) return git_failure(kExplicitPathsText);
      if (component == "..") return git_failure(kExplicitPathsText);
      if (component != ".") names.emplace_back(component);
      first = false;
    }
    // Steps past the slash. After the last component, end equals the size, so start becomes size +
    // 1 and the loop ends.
    start = end + 1;
  }
  if (names.empty()) return git_failure(kExplicitPathsText);
  return names;
}

GitStatus check_file_paths(const std::vector<std::string>& paths) {
  if (paths.empty() || paths.size() > kMaxPaths) return git_failure(kChooseFilesText);
  for (const auto& path : paths) {
    if (auto text = check_git_text(path, "file path", kMaxPathBytes); !text) return std::unexpected(text.error());
    auto names = project_path_names(path);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
      // Compared without regard to case and at every depth, so "sub/.GIT/config" is refused too;
      // on a case-insensitive disk it names the same folder.
      if (common::text::ascii_iequals(name, ".git")) return git_failure(kExplicitPathsText);
    }
  }
  return {};
}

// Expects records separated by NUL bytes, each a key, a line feed and a value. An empty listing
// passes, and the first unsafe or unsplittable record refuses the whole.
GitStatus check_repository_config(std::string_view listing) {
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\0', start);
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view piece = listing.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // The key ends at the first line feed; "=" and a space are the forms a
    // listing without one can take.
    std::size_t cut = piece.find('\n');
    if (cut == std::string_view::npos) cut = piece.find('=');
    if (cut == std::string_view::npos) cut = piece.find(' ');
    if (cut == std::string_view::npos) return git_failure(kMalformedConfigText);
    if (cut == 0) continue;
    if (unsafe_key(common::text::ascii_lowered(piece.substr(0, cut)))) return git_failure(kUnsafeConfigText);
  }
  return {};
}

}  // namespace brackmoor::git
