/*
 * Turns the session's options into a running child process, or into a ProviderError that tells
 * which stage failed. launch_codex_app_server drives the stages in a fixed order: the private
 * home, the choice of program, the check of its path, then the start. The helpers keep no state,
 * and the search reads HOME and PATH afresh on each call. An earlier stage is not undone by a
 * later failure, so a home folder made here stays when the start fails.
 */
#include "providers/codex/codex_launch.h"

#include "common/text/text.h"
#include "providers/native/program_search.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace brackmoor::providers {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCodexProgramName = "codex";
constexpr std::string_view kCodexLaunchPrefix = "Cannot launch Codex: ";
constexpr std::string_view kCodexLaunchSuffix = ". Install the Codex CLI or set its executable path.";
constexpr mode_t kCodexHomeMode = 0700;

// stat() follows links, so a link to the program counts and a folder does not.
bool is_executable_file(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return false;
  // Any one of the three execute bits is enough; whether this user may run the file is left to the
  // start.
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// The order is the precedence, as the caller takes the first hit. A folder that is also in PATH is
// listed twice, which costs a second stat() and changes nothing.
std::vector<std::string> codex_search_candidates() {
  std::vector<std::string> candidates;
  const char* home = std::getenv("HOME");
  // A relative HOME would make the result depend on the current folder, so it adds no candidates,
  // just like an unset one.
  if (home && fs::path(home).is_absolute()) {
    candidates.push_back((fs::path(home) / ".local/bin" / kCodexProgramName).string());
    candidates.push_back((fs::path(home) / ".cargo/bin" / kCodexProgramName).string());
  }
  candidates.emplace_back("/usr/local/bin/codex");
  if (const char* path = std::getenv("PATH")) {
    for (const fs::path& entry : absolute_path_entries(path)) {
      candidates.push_back((entry / kCodexProgramName).string());
    }
  }
  return candidates;
}

std::string_view launch_phrase(const std::error_code& error) {
  // A value is an errno number only in these two categories; the same number from another category
  // means something else and gets the general phrase.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    switch (error.value()) {
      case ENOENT: return "entity not found";
      case EACCES:
      case EPERM: return "permission denied";
      case ENOTDIR: return "not a directory";
      default: break;
    }
  }
  return "other error";
}

}  // namespace

std::string find_codex_executable(const std::optional<std::string>& configured) {
  if (configured) {
    const std::string_view trimmed = common::text::trim(*configured);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  for (auto& candidate : codex_search_candidates()) {
    // The candidate is a reference into the list, so returning it without the move would copy the
    // text.
    if (is_executable_file(candidate)) return std::move(candidate);
  }
  return std::string(kCodexProgramName);
}

std::expected<CliCommand, std::string> codex_app_server_command(std::string_view path) {
  // The length 3 is given because a view built from the bare literal would end before the NUL and
  // let it through.
  if (path.find_first_of(std::string_view("\"\n\0", 3)) != std::string_view::npos) {
    return std::unexpected(std::string(kCodexInvalidPathText));
  }
  return CliCommand{std::string(path), {"app-server", "--listen", "stdio://"}};
}

std::vector<std::pair<std::string, std::string>> codex_home_environment(
    const std::optional<fs::path>& codex_home) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (codex_home) entries.emplace_back("CODEX_HOME", codex_home->string());
  return entries;
}

std::string codex_launch_error_text(const std::error_code& error) {
  std::string text(kCodexLaunchPrefix);
  text += launch_phrase(error);
  text += kCodexLaunchSuffix;
  return text;
}

std::expected<void, ProviderError> create_codex_home(const fs::path& codex_home) {
  const auto failed = [] {
    return std::unexpected(new_provider_error(kProviderErrorInvalid, std::string(kCodexHomeFailedText)));
  };
  if (codex_home.empty()) return failed();
  std::error_code error;
  // An existing folder keeps the mode it has; 0700 applies only to a home made below.
  if (fs::is_directory(codex_home, error)) return {};
  // A bare relative name such as "home" has an empty parent, and there is nothing to create for
  // it.
  const fs::path parent = codex_home.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, error);
    if (error) return failed();
  }
  // The home holds the account's sign-in: only its owner may look inside.
  if (::mkdir(codex_home.c_str(), kCodexHomeMode) == 0) return {};
  // Saved at once, since the is_directory call below may overwrite errno.
  const int cause = errno;
  // Another process may have made the folder since the first look. That counts as success, while a
  // plain file of that name still fails.
  if (cause == EEXIST && fs::is_directory(codex_home, error)) return {};
  return failed();
}

std::expected<std::unique_ptr<CliProcess>, ProviderError> launch_codex_app_server(
    const boost::asio::any_io_executor& executor, const CodexServerOptions& options) {
  if (options.codex_home) {
    auto created = create_codex_home(*options.codex_home);
    if (!created) return std::unexpected(std::move(created.error()));
  }
  auto command = codex_app_server_command(find_codex_executable(options.executable));
  if (!command) return std::unexpected(new_provider_error(kProviderErrorInvalid, std::move(command.error())));

  CliProcessOptions process;
  process.env_set = codex_home_environment(options.codex_home);
  process.stop_wait = std::chrono::seconds(1);
  process.max_line_bytes = options.max_message_bytes;
  process.skip_invalid_json = true;
  auto started = spawn_cli_process(executor, *command, process);
  if (!started) return std::unexpected(new_provider_error(kProviderErrorLaunch, codex_launch_error_text(started.error())));
  return std::move(*started);
}

}  // namespace brackmoor::providers
