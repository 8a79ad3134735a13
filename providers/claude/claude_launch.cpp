#include "providers/claude/claude_launch.h"

#include "common/os/files.h"
#include "common/text/ids.h"
#include "providers/claude/claude_session.h"
#include "providers/native/cli_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace brackmoor::providers {

namespace claude_launch_impl {

constexpr std::uint64_t kClaudeOutputLimit = 67'108'864;
constexpr std::uint64_t kClaudeMaxLineBytes = 8'388'608;
constexpr auto kClaudeStopWait = std::chrono::seconds(1);
constexpr off_t kMcpConfigMaxBytes = 65'536;
constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;
/// Deeper than any folder a run makes; what lies below is left.
constexpr int kMaxRemoveDepth = 64;

ProviderError mcp_config_refused() {
  return new_provider_error(kProviderErrorInvalid, std::string(kClaudeMcpConfigRefusedText));
}

ProviderError temp_dir_failed() {
  return new_provider_error(kProviderErrorInvalid, std::string(kClaudeTempDirFailedText));
}

// Removes `name` below the opened folder: a link or a file is unlinked
// itself, a folder is opened without following a link, emptied and removed.
void remove_entry_at(int parent_fd, const char* name, int depth) {
  if (::unlinkat(parent_fd, name, 0) == 0) return;
  if (errno != EISDIR || depth > kMaxRemoveDepth) return;
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view child = entry->d_name;
    if (child != "." && child != "..") names.emplace_back(child);
  }
  for (const std::string& child : names) remove_entry_at(::dirfd(dir), child.c_str(), depth + 1);
  ::closedir(dir);
  (void)::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

std::filesystem::path system_temp_folder() {
  const char* configured = std::getenv("TMPDIR");
  if (configured && configured[0] == '/') return configured;
  return "/tmp";
}

}  // namespace claude_launch_impl

namespace cli = claude_launch_impl;

std::vector<std::string> claude_cli_arguments(const ClaudeSessionMode& mode) {
  std::vector<std::string> arguments = {"--print",       "--input-format",
                                        "stream-json",   "--output-format",
                                        "stream-json",   "--verbose",
                                        "--include-partial-messages", "--permission-prompt-tool",
                                        "stdio"};
  switch (mode.kind) {
    case ClaudeSessionMode::Kind::Ephemeral:
      arguments.emplace_back("--no-session-persistence");
      break;
    case ClaudeSessionMode::Kind::Resume:
      arguments.emplace_back("--resume");
      arguments.push_back(mode.saved_id);
      break;
    case ClaudeSessionMode::Kind::NewSession:
      break;
  }
  arguments.emplace_back("--strict-mcp-config");
  arguments.emplace_back("--setting-sources=");
  arguments.emplace_back("--no-chrome");
  return arguments;
}

ClaudeEnvironment scrub_cli_environment(const CompactionPolicy* policy) {
  ClaudeEnvironment environment;
  environment.remove = {"ELECTRON_RUN_AS_NODE", "NODE_OPTIONS", "NODE_PATH"};
  if (!policy) return environment;
  environment.remove.insert(environment.remove.end(), policy->unset_env.begin(), policy->unset_env.end());
  for (const auto& [name, value] : policy->env) {
    const std::string_view set_name = name;
    std::erase_if(environment.remove, [&](const std::string& removed) { return removed == set_name; });
    environment.set.emplace_back(std::string(set_name),
                                 value.is_string() ? std::string(value.get_string()) : std::string());
  }
  return environment;
}

std::optional<ProviderError> check_private_mcp_config(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/') return cli::mcp_config_refused();
  if (text.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) return cli::mcp_config_refused();
  struct stat status {};
  if (::lstat(text.c_str(), &status) != 0) return cli::mcp_config_refused();
  // Only a regular file: a link, a folder or a pipe is not the bridge's file.
  if (!S_ISREG(status.st_mode)) return cli::mcp_config_refused();
  if (status.st_size > cli::kMcpConfigMaxBytes) return cli::mcp_config_refused();
  // The file carries the bridge's token: it must be this user's alone.
  if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) return cli::mcp_config_refused();
  return std::nullopt;
}

ProviderError cancelled_error() {
  return new_provider_error(kProviderErrorCancelled, std::string(kClaudeCancelledText));
}

PrivateTempDir::PrivateTempDir(std::filesystem::path path, int held_lock)
    : path_(std::move(path)), lock_fd_(held_lock) {}

PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

PrivateTempDir& PrivateTempDir::operator=(PrivateTempDir&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

PrivateTempDir::~PrivateTempDir() { release(); }

// The folder goes before its lock, so a sweep never sees it unlocked.
void PrivateTempDir::release() {
  if (!path_.empty()) remove_temp_dir_quietly(path_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
  path_.clear();
  lock_fd_ = -1;
}

namespace {

// Renames `from` to `to` unless something is there already. Where the file
// system cannot say so atomically, the new UUID in the name stands for it.
bool rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  struct stat there {};
  return ::lstat(to.c_str(), &there) != 0 && errno == ENOENT && ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

std::expected<PrivateTempDir, ProviderError> create_private_temp_dir(std::string_view prefix) {
  // Made under the pending prefix, which a sweep leaves alone while it is
  // young, and renamed to its own name only once its lock is held: a sweep
  // never sees the folder unlocked under a name it removes.
  const std::string id = common::text::new_uuid_v4();
  const std::filesystem::path temp = cli::system_temp_folder();
  const std::filesystem::path pending = temp / (std::string(kClaudePendingDirPrefix) + id);
  const std::filesystem::path folder = temp / (std::string(prefix) + id);
  // A plain mkdir: a folder already there under this name is a failure.
  if (::mkdir(pending.c_str(), cli::kPrivateDirMode) != 0) return std::unexpected(cli::temp_dir_failed());
  common::os::UniqueFd opened(::open(pending.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) {
    remove_temp_dir_quietly(pending);
    return std::unexpected(cli::temp_dir_failed());
  }
  // Where the system has no flock the folder is simply never swept.
  const bool locked = ::flock(opened.get(), LOCK_EX) == 0;
  struct stat status {};
  struct stat named {};
  bool ready = ::fstat(opened.get(), &status) == 0;
  // Exactly 0700, whatever the umask took away.
  ready = ready && ((status.st_mode & 07777) == cli::kPrivateDirMode || ::fchmod(opened.get(), cli::kPrivateDirMode) == 0);
  ready = ready && rename_without_replacing(pending, folder);
  // The name leads to the very folder that was made and locked.
  ready = ready && ::lstat(folder.c_str(), &named) == 0 && named.st_ino == status.st_ino &&
          named.st_dev == status.st_dev;
  if (!ready) {
    remove_temp_dir_quietly(pending);
    return std::unexpected(cli::temp_dir_failed());
  }
  return PrivateTempDir(folder, locked ? opened.release() : -1);
}

void sweep_stale_private_temp_dirs() {
  const std::filesystem::path temp = cli::system_temp_folder();
  DIR* listing = ::opendir(temp.c_str());
  if (!listing) return;
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(kClaudeSettingsDirPrefix) || name.starts_with(kClaudeControlDirPrefix) ||
        name.starts_with(kClaudePendingDirPrefix)) {
      candidates.emplace_back(name);
    }
  }
  // A pending folder younger than this may be one being made right now.
  const std::time_t pending_cutoff = std::time(nullptr) - 60;
  ::closedir(listing);
  const int temp_fd = ::open(temp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (temp_fd < 0) return;
  for (const std::string& name : candidates) {
    // Only this user's own folders, never through a link.
    common::os::UniqueFd folder(::openat(temp_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!folder || ::fstat(folder.get(), &status) != 0 || status.st_uid != ::geteuid()) continue;
    if (name.starts_with(kClaudePendingDirPrefix) && status.st_ctime > pending_cutoff) continue;
    // Held: its engine is running. Any other failure keeps the folder too.
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
    cli::remove_entry_at(temp_fd, name.c_str(), 0);
  }
  ::close(temp_fd);
}

void remove_temp_dir_quietly(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return;
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  const int parent_fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return;
  cli::remove_entry_at(parent_fd, name.c_str(), 0);
  ::close(parent_fd);
}

std::expected<void, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  common::os::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, cli::kPrivateFileMode));
  if (!file) return std::unexpected(common::os::last_error());
  if (::fchmod(file.get(), cli::kPrivateFileMode) != 0) return std::unexpected(common::os::last_error());
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::os::last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(file.release()) != 0) return std::unexpected(common::os::last_error());
  return {};
}

std::expected<std::shared_ptr<ClaudeControlSession>, ProviderError> launch_claude_cli(
    const boost::asio::any_io_executor& executor, const std::string& program,
    const std::filesystem::path& working_dir, std::vector<std::string> arguments,
    const ClaudeEnvironment& environment, ClaudeControlHandler handler, common::async::BlockingPool* read_pool) {
  auto command = cli_command(program, std::move(arguments));
  if (!command) return std::unexpected(new_provider_error(kProviderErrorInvalid, std::move(command.error())));
  CliProcessOptions options;
  options.output_limit = cli::kClaudeOutputLimit;
  options.env_remove = environment.remove;
  options.env_set = environment.set;
  options.working_dir = working_dir;
  options.stop_wait = cli::kClaudeStopWait;
  options.max_line_bytes = cli::kClaudeMaxLineBytes;
  options.skip_invalid_json = false;
  options.owner_reads = true;
  options.read_pool = read_pool;
  auto process = spawn_cli_process(executor, *command, options);
  // The system's own text is not shown.
  if (!process) return std::unexpected(new_provider_error(kProviderErrorLaunch, std::string(kClaudeLaunchFailedText)));
  return std::make_shared<ClaudeControlSession>(executor, std::move(*process), std::move(handler));
}

}  // namespace brackmoor::providers
