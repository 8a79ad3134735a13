// The command job manager: the engine's one place for the shell commands
// that models run. It starts each command as a job of `/bin/sh -c` in its
// own process group within the limits, keeps the live jobs in its table,
// reports, waits for and stops them, and answers for jobs that left memory
// from their stored records in command-jobs/.
//
// Starting, finding, listing and ending leftover processes block (file
// work); waiting never does: it is asynchronous on the job's done signal, a
// timer and the caller's cancellation. Each job runs on threads of its own.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/notifier.h"
#include "common/async/ranked_guarded.h"
#include "common/async/task.h"
#include "files/access/file_error.h"
#include "files/engine/file_tool.h"
#include "files/jobs/job_record.h"
#include "files/saved_changes/file_change.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace brackmoor::files {

inline constexpr const char* kCommandHostClosingText = "The command host is closing.";
inline constexpr const char* kCommandApprovalText = "Running commands requires approval in the app.";
inline constexpr const char* kInvalidCommandText = "Invalid command.";
inline constexpr const char* kChooseProjectFolderText = "Choose a project folder first.";
inline constexpr const char* kInvalidCommandIdText = "Invalid command ID.";
inline constexpr const char* kOtherChatCommandText = "Command belongs to another chat.";
inline constexpr const char* kStorageNotPrivateText = "App storage is not a private directory.";
inline constexpr const char* kCancelledBeforeStartText = "Command cancelled before it started.";

/// The manager's fixed settings.
struct CommandJobSettings {
  /// The data folder: the jobs live in its "command-jobs", their changes in its "saved-changes".
  std::filesystem::path data_folder;
  /// The limit of a job started without one; none means no limit.
  std::optional<std::chrono::milliseconds> default_timeout = std::chrono::milliseconds(1'800'000);
  /// No job runs longer; none means no cap.
  std::optional<std::chrono::milliseconds> max_timeout = std::chrono::milliseconds(1'800'000);
  /// Jobs in the table that have not finished.
  std::size_t running_limit = 8;
  /// The newest output kept in a record, in UTF-16 units.
  std::uint64_t output_limit = kDefaultOutputLimit;
  /// Raw output bytes written to a job's log.
  std::uint64_t log_limit = 8 * 1024 * 1024;
  /// Stored records left by pruning.
  std::size_t records_kept = 200;
  /// Finished jobs kept in the table.
  std::size_t finished_kept = 64;
  /// Snapshot the project before and after each job and list what changed.
  bool track_changes = true;
};

/// What a job reports while it runs and when it ends: an update carries the
/// record; a file change carries one changed file.
struct CommandJobEvent {
  std::string chat_id;
  std::string project_id;
  JobRecord record;                 ///< for an update
  std::optional<FileChange> change;  ///< set for a file change
};

/// Receives a job's events, on the job's threads, in order.
using CommandJobListener = std::function<void(CommandJobEvent)>;

/// What a start asks for.
struct CommandStart {
  std::string chat_id{};
  std::string project_id{};
  std::string project_folder{};
  std::string command{};
  ToolAccess access = ToolAccess::ReadOnly;
  /// The user approved this run (needed at ToolAccess::Approval).
  bool approved = false;
  std::optional<std::uint64_t> timeout_ms{};
  /// The caller's cancellation: it stops the job while it is registered.
  std::optional<common::async::CancellationToken> cancel{};
  CommandJobListener listener{};
};

class CommandJob;
class JobRecordIndex;
using CommandJobPtr = std::shared_ptr<CommandJob>;

/// The manager's table lock and a job's own locks, in the one order in which
/// a thread may hold them together (any may be skipped): the table, a job's
/// save, its process slot, its state.
enum class CommandJobLock : unsigned { Table = 0, Save = 1, Process = 2, State = 3 };

}  // namespace brackmoor::files

template <>
struct brackmoor::common::async::LockOrder<brackmoor::files::CommandJobLock> {
  static constexpr std::array<const char*, 4> names = {"the command job table's lock", "a command job's save lock",
                                                       "a command job's process lock", "a command job's state lock"};
};

namespace brackmoor::files {

/// A job as a look-up finds it: live in the table, or only its record.
using FoundCommandJob = std::variant<CommandJobPtr, JobRecord>;

class CommandJobManager : public std::enable_shared_from_this<CommandJobManager> {
 public:
  /// Opens the store: command-jobs/ must be (or is made) a private real
  /// directory, else "App storage is not a private directory." (kind 17);
  /// records left "running" are marked interrupted and saved, temporary
  /// files removed and old records pruned, all best effort. Blocking.
  static std::expected<std::shared_ptr<CommandJobManager>, FileError> open(CommandJobSettings settings);

  explicit CommandJobManager(CommandJobSettings settings);
  CommandJobManager(const CommandJobManager&) = delete;
  CommandJobManager& operator=(const CommandJobManager&) = delete;
  ~CommandJobManager();

  const CommandJobSettings& settings() const { return settings_; }
  /// command-jobs/ of the data folder.
  const std::filesystem::path& folder() const { return folder_; }

  /// Checks the start in its order (closing, access and approval, the
  /// command, cancellation, the project folder), enters the job within the
  /// running limit and starts its worker; a refused start writes nothing.
  /// Blocking.
  std::expected<CommandJobPtr, FileError> start(CommandStart request);

  /// The chat's job `id`: live, or its stored record (a "running" one
  /// reported interrupted). Blocking.
  std::expected<FoundCommandJob, FileError> find(std::string_view id, std::string_view chat_id);

  /// A copy of the job's record.
  static JobRecord snapshot(const CommandJob& job);
  /// The job's id and chat.
  static const std::string& id_of(const CommandJob& job);

  /// Asks the job to stop (as timed out or on request): SIGKILL to its
  /// group at once; nothing when it is done or its process has exited.
  static void stop(const CommandJobPtr& job, bool timed_out);

  /// Completes once the job is done, `cancel` is cancelled or `wait` has
  /// passed (none: no bound). Never fails.
  static common::async::Task<void> wait(CommandJobPtr job, std::optional<std::chrono::milliseconds> wait,
                                        std::optional<common::async::CancellationToken> cancel);

  /// Whether a job runs (in the project, when one is named).
  bool has_running(std::optional<std::string_view> project_id);

  /// The chat's jobs for the desktop, at most 60, newest first, live jobs
  /// first on ties; a stored "running" record is listed interrupted. Blocking.
  std::vector<JobRecord> list_chat(std::string_view chat_id);

  /// Stops the chat's jobs and waits for each up to 5 s.
  common::async::Task<void> shutdown_chat(std::string chat_id);

  /// The chats whose jobs' records the folder keeps, as each record's first
  /// members name them. Blocking.
  std::set<std::string> stored_job_chats();

  /// Removes the records and logs of the chats' jobs (the chats were
  /// deleted); a job that still runs keeps its files. The log goes first and
  /// the record last, so that a removal cut short is found again by its
  /// record. How many jobs' files went. Blocking.
  std::size_t remove_chat_records(const std::set<std::string>& chat_ids);

  /// Marks the manager closing, stops every job and waits for all, and for
  /// their threads to end, until `limit` has passed; true when all finished.
  common::async::Task<bool> close(std::chrono::milliseconds limit);

  /// Ends the process groups of finished jobs (members a command left
  /// behind) and reaps them. Blocking; after close.
  void end_leftover_processes();

 private:
  friend class CommandJobRunner;

  CommandJobSettings settings_;
  std::filesystem::path folder_;
  /// A job's own locks are taken after it, never before.
  common::async::RankedGuarded<std::unordered_map<std::string, CommandJobPtr>, CommandJobLock::Table> table_;
  std::atomic<bool> closing_{false};
  /// Worker threads that have not returned yet; told through `workers_idle_`.
  std::atomic<std::size_t> workers_{0};
  common::async::Notifier workers_idle_;
  /// The executor of every job's process descriptors; never run.
  std::shared_ptr<boost::asio::io_context> spawn_context_;
  /// The stored records as pruning sees them.
  std::unique_ptr<JobRecordIndex> record_index_;
};

}  // namespace brackmoor::files
