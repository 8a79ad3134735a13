#include "files/jobs/job_manager.h"

#include "common/async/race.h"
#include "common/async/timeouts.h"
#include "common/os/files.h"
#include "common/os/owned_file.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "common/text/time.h"
#include "files/access/read_limited.h"
#include "files/jobs/command_job.h"
#include "files/jobs/record_index.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <unordered_set>

namespace brackmoor::files {

namespace fs = std::filesystem;
using common::async::Task;

namespace {

/// Commands longer than this many UTF-16 units are refused.
constexpr std::size_t kCommandUnitLimit = 20'000;
/// A job's time limit is at least this long.
constexpr std::chrono::milliseconds kShortestTimeout{1'000};
/// How long a stop or a chat's shutdown waits for each job.
constexpr std::chrono::milliseconds kStopWait{5'000};
/// The desktop's list shows this many jobs.
constexpr std::size_t kListedJobs = 60;

FileError storage_not_private() { return {kStorageNotPrivateText, FileErrorKind::StoredDataDamaged}; }

/// The jobs folder must be a real directory of its own, made private.
std::expected<void, FileError> ensure_private_folder(const fs::path& folder) {
  auto kind = common::os::entry_kind(folder);
  if (!kind) return std::unexpected(describe_io_error(kind.error()));
  if (*kind != common::os::EntryKind::Missing && *kind != common::os::EntryKind::Directory) {
    return std::unexpected(storage_not_private());
  }
  if (auto made = common::os::ensure_private_dir(folder); !made) {
    if (made.error() == std::errc::not_a_directory) return std::unexpected(storage_not_private());
    return std::unexpected(describe_io_error(made.error()));
  }
  kind = common::os::entry_kind(folder);
  if (!kind || *kind != common::os::EntryKind::Directory) return std::unexpected(storage_not_private());
  return {};
}

/// Records an earlier engine left "running" are saved as interrupted; the
/// index learns the others, so that pruning need not read them again.
void mark_interrupted_records(const fs::path& folder, JobRecordIndex& index) {
  for (StoredJob& stored : load_job_records(folder)) {
    if (stored.record.status == JobStatus::Running) {
      mark_interrupted(stored.record);
      (void)write_job_record(folder, stored.record);
    } else {
      index.remember_finished(stored.id, stored.record.started_at);
    }
  }
}

/// Temporary files of writes an earlier engine did not finish; one that a
/// live write holds (another engine's, on the same folder) stays.
void remove_temporary_files(const fs::path& folder) {
  (void)common::os::remove_unheld_files_below(
      folder,
      [](std::string_view name) {
        return common::text::count_scalars(common::text::to_valid_utf8_lossy(name)) > 3 && name.ends_with(".tmp");
      },
      0);
}

std::string running_limit_text(std::size_t limit) {
  const std::string count = limit == 8 ? "Eight" : std::to_string(limit);
  return count + " commands are already running. Stop one before starting another.";
}

/// The time limit of a start: at least a second, within the maximum.
std::optional<std::chrono::milliseconds> job_time_limit(const CommandJobSettings& settings,
                                                        std::optional<std::uint64_t> given) {
  std::optional<std::chrono::milliseconds> limit = settings.default_timeout;
  if (given) {
    const std::uint64_t capped = std::min<std::uint64_t>(*given, std::numeric_limits<std::int64_t>::max());
    limit = std::max(kShortestTimeout, std::chrono::milliseconds(static_cast<std::int64_t>(capped)));
  }
  if (settings.max_timeout) limit = limit ? std::min(*limit, *settings.max_timeout) : *settings.max_timeout;
  return limit;
}

/// A wait that ends with false instead of throwing when it loses a race.
Task<bool> quietly(Task<void> wait) {
  try {
    co_await std::move(wait);
  } catch (const boost::system::system_error& error) {
    if (error.code() != boost::asio::error::operation_aborted) throw;
    co_return false;
  }
  co_return true;
}

bool is_done(CommandJob& job) {
  const auto state = job.state.lock();
  return state->done;
}

}  // namespace

CommandJob::CommandJob(JobRecord initial, CommandJobListener job_listener,
                       std::shared_ptr<boost::asio::io_context> context)
    : id(initial.id),
      chat_id(initial.chat_id),
      project_id(initial.project_id),
      state(State{.record = std::move(initial), .last_save = std::chrono::steady_clock::now()}),
      kill_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      spawn_context(std::move(context)),
      listener(std::move(job_listener)) {}

CommandJob::~CommandJob() = default;

CommandJobManager::CommandJobManager(CommandJobSettings settings)
    : settings_(std::move(settings)),
      folder_(settings_.data_folder / "command-jobs"),
      spawn_context_(std::make_shared<boost::asio::io_context>()),
      record_index_(std::make_unique<JobRecordIndex>(folder_)) {}

CommandJobManager::~CommandJobManager() = default;

std::expected<std::shared_ptr<CommandJobManager>, FileError> CommandJobManager::open(CommandJobSettings settings) {
  auto manager = std::make_shared<CommandJobManager>(std::move(settings));
  if (auto checked = ensure_private_folder(manager->folder_); !checked) return std::unexpected(checked.error());
  // From here on every step is best effort: the start goes on whatever fails.
  manager->record_index_->follow();
  mark_interrupted_records(manager->folder_, *manager->record_index_);
  remove_temporary_files(manager->folder_);
  CommandJobRunner(manager).prune();
  return manager;
}

std::expected<CommandJobPtr, FileError> CommandJobManager::start(CommandStart request) {
  if (closing_) return std::unexpected(FileError{kCommandHostClosingText, FileErrorKind::Unavailable});
  if (request.access == ToolAccess::ReadOnly) {
    return std::unexpected(FileError{kReadOnlyAccessText, FileErrorKind::NotPermitted});
  }
  if (request.access == ToolAccess::Approval && !request.approved) {
    return std::unexpected(FileError{kCommandApprovalText, FileErrorKind::ApprovalNeeded});
  }
  if (common::text::is_blank(request.command) || request.command.find('\0') != std::string::npos ||
      common::text::count_utf16_units(request.command) > kCommandUnitLimit) {
    return std::unexpected(FileError{kInvalidCommandText, FileErrorKind::InvalidArgument});
  }
  if (request.cancel && request.cancel->is_cancelled()) {
    return std::unexpected(FileError{kCancelledText, FileErrorKind::Cancelled});
  }
  std::error_code error;
  fs::path folder = request.project_folder.empty() ? fs::path() : fs::canonical(request.project_folder, error);
  if (request.project_folder.empty() || error || !fs::is_directory(folder, error) || error) {
    return std::unexpected(FileError{kChooseProjectFolderText, FileErrorKind::NoProjectFolder});
  }

  const auto limit = job_time_limit(settings_, request.timeout_ms);
  JobRecord record;
  record.id = common::text::new_uuid_v4();
  record.chat_id = std::move(request.chat_id);
  record.project_id = std::move(request.project_id);
  record.command = request.command;
  record.started_at = common::text::now_rfc3339();
  record.output_limit = settings_.output_limit;
  if (limit) record.timeout_ms = static_cast<std::uint64_t>(limit->count());
  auto job = std::make_shared<CommandJob>(std::move(record), std::move(request.listener), spawn_context_);

  {
    const auto table = table_.lock();
    std::size_t running = 0;
    for (const auto& [id, live] : *table) running += is_done(*live) ? 0 : 1;
    if (running >= settings_.running_limit) {
      return std::unexpected(FileError{running_limit_text(settings_.running_limit), FileErrorKind::Unavailable});
    }
    table->insert_or_assign(job->id, job);
  }
  CommandJobRunner(shared_from_this()).launch(job, std::move(folder), std::move(request.command), limit,
                                              std::move(request.cancel));
  return job;
}

std::expected<FoundCommandJob, FileError> CommandJobManager::find(std::string_view id, std::string_view chat_id) {
  CommandJobPtr live;
  {
    const auto table = table_.lock();
    if (auto found = table->find(std::string(id)); found != table->end()) live = found->second;
  }
  if (live) {
    if (live->chat_id != chat_id) return std::unexpected(FileError{kOtherChatCommandText, FileErrorKind::NotPermitted});
    return FoundCommandJob(std::move(live));
  }
  if (!is_valid_job_id(id)) return std::unexpected(FileError{kInvalidCommandIdText, FileErrorKind::InvalidArgument});
  auto record = read_job_record(folder_, id);
  if (!record) return std::unexpected(record.error());
  if (record->chat_id != chat_id) return std::unexpected(FileError{kOtherChatCommandText, FileErrorKind::NotPermitted});
  if (record->status == JobStatus::Running) mark_interrupted(*record);
  return FoundCommandJob(std::move(*record));
}

JobRecord CommandJobManager::snapshot(const CommandJob& job) {
  auto& shared = const_cast<CommandJob&>(job);
  return shared.state.lock()->record;
}

const std::string& CommandJobManager::id_of(const CommandJob& job) { return job.id; }

void CommandJobManager::stop(const CommandJobPtr& job, bool timed_out) {
  {
    const auto state = job->state.lock();
    if (state->done || state->finishing || state->exited) return;
    if (timed_out) {
      state->record.timed_out = true;
    } else {
      state->record.cancelled = true;
    }
    state->kill_requested = true;
  }
  const auto process = job->process.lock();
  if (!*process) return;  // the worker sees the request before it starts one
  (*process)->kill_tree(SIGKILL);
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  job->killed_at = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  if (job->kill_wake) {
    const std::uint64_t one = 1;
    (void)::write(job->kill_wake.get(), &one, sizeof one);
  }
}

Task<void> CommandJobManager::wait(CommandJobPtr job, std::optional<std::chrono::milliseconds> wait,
                                   std::optional<common::async::CancellationToken> cancel) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (wait) deadline = Clock::now() + *wait;
  for (;;) {
    const std::uint64_t seen = job->done_signal.generation();
    if (is_done(*job)) co_return;
    if (cancel && cancel->is_cancelled()) co_return;
    if (deadline && Clock::now() >= *deadline) co_return;
    Task<bool> finished = quietly(job->done_signal.wait_since(seen));
    if (deadline && cancel) {
      Task<bool> timer = common::async::sleep_for_quietly(*deadline - Clock::now());
      Task<bool> cancelled = cancel->wait_quietly();
      co_await common::async::first_ready(std::move(finished), std::move(timer), std::move(cancelled));
    } else if (deadline) {
      Task<bool> timer = common::async::sleep_for_quietly(*deadline - Clock::now());
      co_await common::async::first_ready(std::move(finished), std::move(timer));
    } else if (cancel) {
      Task<bool> cancelled = cancel->wait_quietly();
      co_await common::async::first_ready(std::move(finished), std::move(cancelled));
    } else {
      co_await std::move(finished);
    }
  }
}

bool CommandJobManager::has_running(std::optional<std::string_view> project_id) {
  const auto table = table_.lock();
  for (const auto& [id, job] : *table) {
    if (project_id && job->project_id != *project_id) continue;
    if (!is_done(*job)) return true;
  }
  return false;
}

std::vector<JobRecord> CommandJobManager::list_chat(std::string_view chat_id) {
  // The folder first: a job that starts meanwhile is then found live, never
  // as a stored "running" record without its job.
  std::vector<StoredJob> stored = load_job_records(folder_);
  std::vector<CommandJobPtr> live;
  {
    const auto table = table_.lock();
    live.reserve(table->size());
    for (const auto& [id, job] : *table) live.push_back(job);
  }
  std::vector<JobRecord> listed;
  std::unordered_set<std::string> live_ids;
  for (const CommandJobPtr& job : live) {
    live_ids.insert(job->id);
    if (job->chat_id == chat_id) listed.push_back(snapshot(*job));
  }
  for (StoredJob& entry : stored) {
    if (live_ids.contains(entry.id) || entry.record.chat_id != chat_id) continue;
    if (entry.record.status == JobStatus::Running) mark_interrupted(entry.record);
    listed.push_back(std::move(entry.record));
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const JobRecord& a, const JobRecord& b) { return a.started_at > b.started_at; });
  if (listed.size() > kListedJobs) listed.resize(kListedJobs);
  return listed;
}

Task<void> CommandJobManager::shutdown_chat(std::string chat_id) {
  std::vector<CommandJobPtr> jobs;
  {
    const auto table = table_.lock();
    for (const auto& [id, job] : *table) {
      if (job->chat_id == chat_id) jobs.push_back(job);
    }
  }
  for (const CommandJobPtr& job : jobs) stop(job, false);
  for (CommandJobPtr& job : jobs) co_await wait(std::move(job), kStopWait, std::nullopt);
}

Task<bool> CommandJobManager::close(std::chrono::milliseconds limit) {
  closing_ = true;
  std::vector<CommandJobPtr> jobs;
  {
    const auto table = table_.lock();
    for (const auto& [id, job] : *table) jobs.push_back(job);
  }
  for (const CommandJobPtr& job : jobs) stop(job, false);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool all_done = true;
  for (const CommandJobPtr& job : jobs) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    co_await wait(job, std::max(left, std::chrono::milliseconds(0)), std::nullopt);
    all_done = all_done && is_done(*job);
  }
  // A done job's worker still sends its last update and trims the records;
  // nothing of it should run on once the engine ends.
  for (;;) {
    const std::uint64_t seen = workers_idle_.generation();
    const auto now = std::chrono::steady_clock::now();
    if (workers_ == 0 || now >= deadline) break;
    Task<bool> idle = quietly(workers_idle_.wait_since(seen));
    Task<bool> timer = common::async::sleep_for_quietly(deadline - now);
    co_await common::async::first_ready(std::move(idle), std::move(timer));
  }
  co_return all_done && workers_ == 0;
}

void CommandJobManager::end_leftover_processes() {
  std::vector<CommandJobPtr> jobs;
  {
    const auto table = table_.lock();
    for (const auto& [id, job] : *table) jobs.push_back(job);
  }
  for (const CommandJobPtr& job : jobs) end_job_process(*job);
}

}  // namespace brackmoor::files
