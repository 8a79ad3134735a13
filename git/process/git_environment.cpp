/*
 * Builds the environment that a Git child gets and finds the Git program to run.
 * git_child_environment starts from nothing, copies the few kept variables found in the source
 * lines, then adds the fixed switches and the numbered configuration pairs. GitEnvironment keeps
 * these in one list, in which set replaces a value and so never duplicates a name. The two
 * overloads without arguments feed in this process's own environ and PATH.
 */
#include "git/process/git_environment.h"

#include "common/crypto/crypto.h"
#include "common/text/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

extern char** environ;

namespace brackmoor::git {

namespace fs = std::filesystem;

// GIT_CONFIG_COUNT in kFixedVariables has to equal the size of this table: Git ignores pairs past
// the count and fails on a missing one. The https entry outranks the general protocol.allow, so
// https stays usable while other protocols are refused.
const std::vector<GitConfigEntry> kPinnedGitConfig = {
    {"http.sslVerify", "true"},       {"http.followRedirects", "false"}, {"http.proxy", ""},
    {"core.hooksPath", ""},           {"core.fsmonitor", "false"},       {"core.pager", "cat"},
    {"init.templateDir", ""},         {"credential.helper", ""},         {"core.sshCommand", ""},
    {"commit.gpgSign", "false"},      {"tag.gpgSign", "false"},          {"gpg.program", ""},
    {"protocol.allow", "never"},      {"protocol.https.allow", "always"}, {"protocol.file.allow", "never"},
    {"protocol.ext.allow", "never"},  {"gc.auto", "0"},                  {"maintenance.auto", "false"},
};

namespace {

constexpr std::array<std::string_view, 4> kKeptVariables = {"PATH", "TEMP", "TMP", "TMPDIR"};

// NUL is a relative file name here; the null device is what stands for "no
// global configuration".
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kFixedVariables = {{
    {"GIT_TERMINAL_PROMPT", "0"},
    {"GIT_OPTIONAL_LOCKS", "0"},
    {"GIT_LFS_SKIP_SMUDGE", "1"},
    {"GIT_NO_LAZY_FETCH", "1"},
    {"GIT_PAGER", "cat"},
    {"GIT_ATTR_NOSYSTEM", "1"},
    {"GIT_CONFIG_NOSYSTEM", "1"},
    {"GIT_CONFIG_GLOBAL", "/dev/null"},
    {"GIT_CONFIG_COUNT", "18"},
}};

std::optional<std::string_view> lookup(const char* const* source, std::string_view name) {
  if (!source) return std::nullopt;
  for (const char* const* line = source; *line; ++line) {
    const std::string_view entry(*line);
    // The size test keeps the index in range, and the '=' test keeps "TMPDIR=/x" from matching
    // TMP. "TMP=" gives an empty value, not none.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool executable_file(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

void GitEnvironment::set(std::string_view name, std::string value) {
  for (auto& [key, current] : entries_) {
    if (key == name) {
      common::crypto::wipe_string(current);
      current = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::string(name), std::move(value));
}

// The pointer goes stale when a later set appends a name and the vector grows.
const std::string* GitEnvironment::find(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (key == name) return &value;
  }
  return nullptr;
}

void GitEnvironment::wipe() noexcept {
  for (auto& entry : entries_) common::crypto::wipe_string(entry.second);
}

GitEnvironment git_child_environment(const char* const* source) {
  GitEnvironment environment;
  for (const auto name : kKeptVariables) {
    const auto value = lookup(source, name);
    if (value && common::text::is_valid_utf8(*value)) environment.set(name, std::string(*value));
  }
  for (const auto& [name, value] : kFixedVariables) environment.set(name, std::string(value));
  for (std::size_t n = 0; n < kPinnedGitConfig.size(); ++n) {
    environment.set("GIT_CONFIG_KEY_" + std::to_string(n), std::string(kPinnedGitConfig[n].key));
    environment.set("GIT_CONFIG_VALUE_" + std::to_string(n), std::string(kPinnedGitConfig[n].value));
  }
  return environment;
}

GitEnvironment git_child_environment() { return git_child_environment(environ); }

std::optional<fs::path> find_git_program(std::optional<std::string_view> path_value) {
  std::vector<fs::path> candidates = {"/usr/bin/git", "/usr/local/bin/git"};
  if (path_value) {
    std::size_t start = 0;
    // With <= an empty last entry still gets its pass. For ":/opt" the first pass has an empty
    // entry, which is not absolute and is skipped; the second adds /opt/git, and start becomes 6,
    // past the size of 5.
    while (start <= path_value->size()) {
      std::size_t end = path_value->find(':', start);
      if (end == std::string_view::npos) end = path_value->size();
      const fs::path entry(path_value->substr(start, end - start));
      if (entry.is_absolute()) candidates.push_back(entry / "git");
      start = end + 1;
    }
  }
  for (const auto& candidate : candidates) {
    std::error_code error;
    const fs::path real = fs::canonical(candidate, error);
    if (!error && executable_file(real)) return real;
  }
  return std::nullopt;
}

std::optional<fs::path> find_git_program() {
  const char* path = std::getenv("PATH");
  return find_git_program(path ? std::optional<std::string_view>(path) : std::nullopt);
}

std::string truncate_git_output(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return std::string(text);
  // The marker comes on top of the cap, so the result can be up to 14 bytes longer than it. For
  // "aéb" and a cap of 2, byte 2 is the second half of é, so cut drops to 1 and only "a" is kept.
  std::size_t cut = cap;
  // Back up to the start of the character that holds byte `cut`.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "\u2026[truncated]";
  return out;
}

}  // namespace brackmoor::git
