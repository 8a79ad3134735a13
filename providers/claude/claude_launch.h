// Starting the Claude Code program: its fixed stream-JSON arguments, the
// environment it is given, the check of the bridge's MCP configuration
// file, the private temporary folders and files of a run, and the start
// itself, which hands back the control session over the running program.
#pragma once

#include "providers/claude/claude_records.h"
#include "providers/native/provider_error.h"

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace brackmoor::providers {

class ClaudeControlSession;

inline constexpr std::string_view kClaudeMcpConfigRefusedText =
    "Native MCP configuration must be a private host-created file.";
inline constexpr std::string_view kClaudeLaunchFailedText =
    "Could not launch the installed Claude Code CLI. Check its executable and sign-in.";
inline constexpr std::string_view kClaudeCancelledText = "Claude Code request cancelled.";
inline constexpr std::string_view kClaudeTempDirFailedText = "Could not create a private temporary directory.";
/// The private folder of a chat turn's settings.
inline constexpr std::string_view kClaudeSettingsDirPrefix = "brackmoor-claude-settings-";
/// The private folder of a probe or a model listing.
inline constexpr std::string_view kClaudeControlDirPrefix = "brackmoor-claude-control-";
/// A private folder being made: locked, then renamed to its own prefix.
inline constexpr std::string_view kClaudePendingDirPrefix = "brackmoor-claude-pending-";

/// The fixed arguments of every run, with the session mode's own.
std::vector<std::string> claude_cli_arguments(const ClaudeSessionMode& mode);

/// Changes to the inherited environment for one start: the names removed,
/// then the pairs set, each list in order.
struct ClaudeEnvironment {
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> remove;
};

/// The Node variables are always removed; a policy adds the names it unsets
/// and the variables it sets, and a name it sets is never also removed.
ClaudeEnvironment scrub_cli_environment(const CompactionPolicy* policy);

/// Nothing when `path` is an absolute, clean path to a regular file of at
/// most 65,536 bytes, not a link, owned by this user and closed to group and
/// others; otherwise the refusal (kind invalid), without the system's text.
std::optional<ProviderError> check_private_mcp_config(const std::filesystem::path& path);

/// "Claude Code request cancelled." (kind cancelled).
ProviderError cancelled_error();

/// A private folder of one run; removes it with everything in it, without
/// following links and ignoring failures, when it goes. While it lives it
/// holds the folder's exclusive flock, which tells the start's sweep that
/// its engine is still there.
class PrivateTempDir {
 public:
  explicit PrivateTempDir(std::filesystem::path path, int held_lock = -1);
  PrivateTempDir(PrivateTempDir&& other) noexcept;
  PrivateTempDir& operator=(PrivateTempDir&& other) noexcept;
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  ~PrivateTempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  void release();

  std::filesystem::path path_;
  int lock_fd_ = -1;  // the opened folder whose flock is held, -1 for none
};

/// A new folder `prefix` + a new UUID directly in the system temporary
/// folder ($TMPDIR when set and absolute, else /tmp), made exclusively with
/// mode 0700; failure is "Could not create a private temporary directory."
/// (kind invalid).
std::expected<PrivateTempDir, ProviderError> create_private_temp_dir(std::string_view prefix);

/// Removes the folder and everything in it without following any link;
/// every failure is ignored.
void remove_temp_dir_quietly(const std::filesystem::path& path);

/// Removes the private folders of both prefixes that an engine which is gone
/// left in the system temporary folder (a killed engine removes nothing): a
/// folder whose flock no one holds. A live engine's folders are kept. A
/// folder still under the pending prefix goes only once it is a minute old
/// and unlocked: it is renamed away within moments of being made.
void sweep_stale_private_temp_dirs();

/// Creates `path` exclusively (never through a link) with mode 0600 and
/// writes all of `bytes`.
std::expected<void, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view bytes);

/// Starts `program` with `arguments` in `working_dir` with the environment
/// changes, all three streams piped, and returns the control session over
/// it with `handler` answering the program's control requests; the output
/// is read and parsed on `read_pool` when there is one. A command
/// `cli_command` refuses gives its text (kind invalid); a start failure
/// gives the launch text (kind setup required).
std::expected<std::shared_ptr<ClaudeControlSession>, ProviderError> launch_claude_cli(
    const boost::asio::any_io_executor& executor, const std::string& program,
    const std::filesystem::path& working_dir, std::vector<std::string> arguments,
    const ClaudeEnvironment& environment, ClaudeControlHandler handler,
    common::async::BlockingPool* read_pool = nullptr);

}  // namespace brackmoor::providers
