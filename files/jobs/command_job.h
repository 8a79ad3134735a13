// One live command job, shared by the manager's table, its worker and its
// waiters; and the steps the worker runs. Only the job code includes it.
//
// Locks, always in this order when two are held: the table lock, then the
// job's save or process lock, then its state lock. The listener lock is
// taken alone. No lock is held while an event is delivered or a file written.
#pragma once

#include "common/async/notifier.h"
#include "common/async/ranked_guarded.h"
#include "common/os/child.h"
#include "common/os/files.h"
#include "files/jobs/exit_data.h"
#include "files/jobs/job_manager.h"
#include "files/snapshots/change_snapshot.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace brackmoor::files {

using SteadyTime = std::chrono::steady_clock::time_point;

class CommandJob {
 public:
  CommandJob(JobRecord record, CommandJobListener listener, std::shared_ptr<boost::asio::io_context> spawn_context);
  CommandJob(const CommandJob&) = delete;
  CommandJob& operator=(const CommandJob&) = delete;
  ~CommandJob();

  const std::string id;
  const std::string chat_id;
  const std::string project_id;

  /// What the state lock guards.
  struct State {
    JobRecord record;
    common::os::UniqueFd log;
    /// The output's length in UTF-16 units.
    std::uint64_t output_units = 0;
    SteadyTime last_save;
    std::optional<SteadyTime> last_update;
    /// The process has exited and both of its pipes have ended.
    bool exited = false;
    /// Finishing has begun; it runs once.
    bool finishing = false;
    /// The job has finished; set once, with every waiter woken.
    bool done = false;
    bool kill_requested = false;
  };
  common::async::RankedGuarded<State, CommandJobLock::State> state;

  /// When the group was killed (steady clock, nanoseconds; 0 before): the
  /// worker then gives the pipes 2 s more.
  std::atomic<std::int64_t> killed_at{0};
  /// Readable once the group was killed: it wakes the worker's poll.
  common::os::UniqueFd kill_wake;

  /// The never-run context the process's descriptors belong to; it
  /// outlives the process.
  const std::shared_ptr<boost::asio::io_context> spawn_context;
  /// The process slot; taken before the state lock.
  common::async::RankedGuarded<std::optional<common::os::Child>, CommandJobLock::Process> process;

  /// Emptied when the job finishes.
  common::async::Guarded<CommandJobListener> listener;

  /// Held for the whole of each save of the record.
  common::async::RankedMutex<CommandJobLock::Save> save_turn;

  /// Told when the job is done, for asynchronous waiters.
  common::async::Notifier done_signal;
};

/// The steps the job's worker runs, with the manager it belongs to.
class CommandJobRunner {
 public:
  explicit CommandJobRunner(std::shared_ptr<CommandJobManager> manager) : manager_(std::move(manager)) {}

  /// Starts the worker thread "job-…"; when that fails the job is finished
  /// as failed at once.
  void launch(const CommandJobPtr& job, std::filesystem::path folder, std::string command,
              std::optional<std::chrono::milliseconds> limit, std::optional<common::async::CancellationToken> cancel);

  /// Ends the job once: final status, save, change events, done, the last
  /// update, the listener let go, the table trimmed and the records pruned.
  void finish(const CommandJobPtr& job, std::optional<ExitData> exit, std::optional<std::string> error,
              std::optional<SnapshotChanges> changes);

  /// Saves the job's record; the failure's text when it fails.
  std::optional<std::string> save(CommandJob& job);
  /// Sends an update with a copy of the record.
  void publish(CommandJob& job);
  /// Deletes the records (and logs) of the oldest stored jobs beyond the
  /// kept count, sparing live and "running" ones. Never fails.
  void prune();

 private:
  void run_worker(const CommandJobPtr& job, const std::filesystem::path& folder, const std::string& command,
                  std::optional<std::chrono::milliseconds> limit,
                  const std::optional<common::async::CancellationToken>& cancel);
  /// Reads both pipes, watches the leader's exit and enforces the time
  /// limit, all from the worker, until the leader has exited and both pipes
  /// have ended (after a kill, at most 2 s more); the leader's exit data.
  std::optional<ExitData> serve_process(const CommandJobPtr& job, pid_t leader,
                                        std::array<common::os::UniqueFd, 2> pipes, std::optional<SteadyTime> deadline);
  void append_output(CommandJob& job, std::string_view raw, std::string_view text);
  void deliver(CommandJob& job, CommandJobEvent event);
  /// A worker thread has returned: the last one tells the closing waiters.
  void worker_returned();
  void trim_table();

  std::shared_ptr<CommandJobManager> manager_;
};

/// Kills what is left of a finished job's process group, reaps its leader
/// and, within a bound, the members adopted by this process. Blocking.
void end_job_process(CommandJob& job);

}  // namespace brackmoor::files
