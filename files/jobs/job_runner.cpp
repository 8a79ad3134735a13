// The threads of one command job: the worker "job-…" that starts the
// command and carries the job to its end, the two output readers and the
// watchdog of its time limit; and finishing, saving and publishing.
#include "common/os/orphans.h"
#include "common/text/text.h"
#include "common/text/time.h"
#include "files/jobs/command_job.h"
#include "files/jobs/record_index.h"
#include "files/jobs/utf8_stream.h"
#include "files/snapshots/job_observer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace brackmoor::files {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPipeChunk = 64 * 1024;
constexpr auto kUpdateInterval = std::chrono::milliseconds(200);
constexpr auto kSaveInterval = std::chrono::seconds(1);
/// After a kill, how long the readers wait for the end of the pipes that a
/// process outside the group may still hold.
constexpr auto kPipeGraceAfterKill = std::chrono::seconds(2);
/// How long members of an ended group may take to die before the sweep
/// that reaps them gives up.
constexpr auto kOrphanSweepBound = std::chrono::seconds(1);

constexpr const char* kWorkerStartFailedText = "Could not start the command worker: ";
constexpr const char* kLogCreateFailedText = "Could not create the command output file: ";
constexpr const char* kLogWriteFailedText = "Could not save command output: ";

std::string system_text(const std::error_code& error) { return common::os::describe_error(error); }

/// Writes all of `bytes`; the error when a write fails.
std::optional<std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? common::os::last_error() : common::os::error_of(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

/// Drops whole characters from the front of `output` until at least
/// `excess` UTF-16 units are gone; the units removed.
std::uint64_t drop_oldest_units(std::string& output, std::uint64_t excess) {
  std::uint64_t removed = 0;
  std::size_t cut = 0;
  while (removed < excess && cut < output.size()) {
    const auto lead = static_cast<unsigned char>(output[cut]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    removed += length == 4 ? 2 : 1;
    cut += length;
  }
  output.erase(0, std::min(cut, output.size()));
  return removed;
}

void name_this_thread(const std::string& id) {
  // At most 15 bytes; a name that cannot be set changes nothing.
  const std::string name = "job-" + id.substr(0, 11);
  (void)::pthread_setname_np(::pthread_self(), name.c_str());
}

}  // namespace

void CommandJobRunner::launch(const CommandJobPtr& job, fs::path folder, std::string command,
                              std::optional<std::chrono::milliseconds> limit,
                              std::optional<common::async::CancellationToken> cancel) {
  // Counted until the thread returns, so that closing can wait for it.
  ++manager_->workers_;
  try {
    std::thread worker([runner = *this, job, folder = std::move(folder), command = std::move(command), limit,
                        cancel = std::move(cancel)]() mutable {
      name_this_thread(job->id);
      runner.run_worker(job, folder, command, limit, cancel);
      runner.worker_returned();
    });
    worker.detach();
  } catch (const std::system_error& error) {
    worker_returned();
    finish(job, std::nullopt, kWorkerStartFailedText + system_text(error.code()), std::nullopt);
  }
}

void CommandJobRunner::run_worker(const CommandJobPtr& job, const fs::path& folder, const std::string& command,
                                  std::optional<std::chrono::milliseconds> limit,
                                  const std::optional<common::async::CancellationToken>& cancel) {
  // The caller's cancellation stops the job while the worker runs.
  common::async::CancelRegistration registration;
  if (cancel) registration = cancel->on_cancel([job] { CommandJobManager::stop(job, false); });

  std::optional<ChangeSnapshot> before;
  if (manager_->settings_.track_changes) before = take_change_snapshot(folder);

  auto stopped_before_start = [&] {
    std::lock_guard lock(job->state_mutex);
    if (!job->kill_requested && !manager_->closing_) return false;
    job->record.cancelled = true;
    return true;
  };
  if (stopped_before_start()) return finish(job, std::nullopt, kCancelledBeforeStartText, std::nullopt);

  const fs::path log_path = manager_->folder_ / (job->id + ".log");
  common::os::UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!log) {
    return finish(job, std::nullopt, kLogCreateFailedText + system_text(common::os::last_error()), std::nullopt);
  }
  {
    std::lock_guard lock(job->state_mutex);
    job->log = std::move(log);
  }
  if (auto failed = save(*job)) return finish(job, std::nullopt, std::move(*failed), std::nullopt);

  // A stop either finds the process in its slot or is seen here before it starts.
  std::unique_lock process_lock(job->process_mutex);
  if (stopped_before_start()) {
    process_lock.unlock();
    return finish(job, std::nullopt, kCancelledBeforeStartText, std::nullopt);
  }
  common::os::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", command};
  options.stdin_mode = common::os::Stdio::Null;
  options.stdout_mode = common::os::Stdio::Pipe;
  options.stderr_mode = common::os::Stdio::Pipe;
  options.working_directory = folder;
  auto child = common::os::Child::spawn(job->spawn_context->get_executor(), options);
  if (!child) {
    process_lock.unlock();
    return finish(job, std::nullopt, system_text(child.error()), std::nullopt);
  }
  common::os::UniqueFd output(child->take_stdout()->release());
  common::os::UniqueFd errors(child->take_stderr()->release());
  const pid_t leader = child->id();
  job->process = std::move(*child);
  process_lock.unlock();
  publish(*job);

  std::thread output_reader;
  std::thread error_reader;
  std::thread watchdog;
  std::optional<std::string> thread_failure;
  try {
    output_reader = std::thread(&CommandJobRunner::read_pipe, this, job, std::move(output));
    error_reader = std::thread(&CommandJobRunner::read_pipe, this, job, std::move(errors));
    if (limit) {
      watchdog = std::thread([job, deadline = Clock::now() + *limit] {
        std::unique_lock lock(job->state_mutex);
        if (job->changed.wait_until(lock, deadline, [&] { return job->done || job->exited; })) return;
        lock.unlock();
        CommandJobManager::stop(job, true);
      });
    }
  } catch (const std::system_error& error) {
    // Without its readers or its watchdog the job cannot be carried on.
    thread_failure = kWorkerStartFailedText + system_text(error.code());
    std::lock_guard process(job->process_mutex);
    job->process->kill_tree(SIGKILL);
  }

  // The leader's end, without reaping it: its pid keeps naming the group.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::optional<ExitData> exit;
  {
    std::lock_guard process(job->process_mutex);
    if (auto status = job->process->try_wait(); status && (status->code || status->signal)) {
      exit = exit_data_of(*status);
    }
  }
  if (output_reader.joinable()) output_reader.join();
  if (error_reader.joinable()) error_reader.join();
  {
    std::lock_guard lock(job->state_mutex);
    job->exited = true;
  }
  job->changed.notify_all();

  std::optional<SnapshotChanges> changes;
  if (before) changes = scan_turn_changes(*before, folder, manager_->settings_.data_folder);
  finish(job, exit, std::move(thread_failure), std::move(changes));
  if (watchdog.joinable()) watchdog.join();
}

void CommandJobRunner::read_pipe(const CommandJobPtr& job, common::os::UniqueFd pipe) {
  Utf8StreamDecoder decoder;
  std::string buffer(kPipeChunk, '\0');
  for (;;) {
    int timeout = -1;
    const std::int64_t killed = job->killed_at.load();
    if (killed != 0) {
      const auto end = Clock::time_point(std::chrono::nanoseconds(killed)) + kPipeGraceAfterKill;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    } else if (!job->kill_wake) {
      timeout = static_cast<int>(kUpdateInterval.count());  // no wake descriptor: look again soon
    }
    // The wake descriptor stays readable once written, so it is watched only until the kill.
    pollfd watched[2] = {{pipe.get(), POLLIN, 0}, {job->kill_wake.get(), POLLIN, 0}};
    const nfds_t count = killed == 0 && job->kill_wake ? 2 : 1;
    const int ready = ::poll(watched, count, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0 || watched[0].revents == 0) continue;
    const ssize_t n = ::read(pipe.get(), buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the end, or a failure that counts as one
    const std::string_view raw(buffer.data(), static_cast<std::size_t>(n));
    append_output(*job, raw, decoder.decode(raw));
  }
  if (std::string rest = decoder.finish(); !rest.empty()) append_output(*job, {}, rest);
}

void CommandJobRunner::append_output(CommandJob& job, std::string_view raw, std::string_view text) {
  const CommandJobSettings& settings = manager_->settings_;
  bool update_due = false;
  bool save_due = false;
  {
    std::lock_guard lock(job.state_mutex);
    if (job.done) return;
    JobRecord& record = job.record;
    record.output_bytes += raw.size();
    const std::uint64_t room = record.log_bytes >= settings.log_limit ? 0 : settings.log_limit - record.log_bytes;
    const std::size_t logged = static_cast<std::size_t>(std::min<std::uint64_t>(room, raw.size()));
    if (logged > 0 && job.log) {
      if (auto failed = write_all(job.log.get(), raw.substr(0, logged))) {
        job.log.reset();
        record.log_truncated = true;
        if (!record.error) record.error = kLogWriteFailedText + system_text(*failed);
      } else {
        record.log_bytes += logged;
      }
    }
    if (room < raw.size()) record.log_truncated = true;
    if (!text.empty()) {
      record.output.append(text);
      job.output_units += common::text::count_utf16_units(text);
      if (job.output_units > record.output_limit) {
        job.output_units -= drop_oldest_units(record.output, job.output_units - record.output_limit);
        record.output_truncated = true;
      }
    }
    const auto now = Clock::now();
    if (!job.last_update || now - *job.last_update > kUpdateInterval) {
      job.last_update = now;
      update_due = true;
    }
    save_due = now - job.last_save > kSaveInterval;
  }
  if (update_due) publish(job);
  if (save_due) (void)save(job);
}

void CommandJobRunner::finish(const CommandJobPtr& job, std::optional<ExitData> exit, std::optional<std::string> error,
                              std::optional<SnapshotChanges> changes) {
  {
    std::lock_guard lock(job->state_mutex);
    if (job->finishing) return;
    job->finishing = true;
    job->exited = true;
    JobRecord& record = job->record;
    if (exit) {
      record.code = exit->code;
      record.signal = exit->signal;
    }
    if (error && !record.error) record.error = std::move(*error);
    if (changes) {
      std::vector<std::string> paths;
      paths.reserve(changes->changes.size());
      for (const FileChange& change : changes->changes) paths.push_back(change.path);
      record.changed_files = std::move(paths);
      record.diff_scan_limited = changes->limited;
    }
    record.finished_at = common::text::now_rfc3339();
    if (record.cancelled) {
      record.status = JobStatus::Stopped;
    } else if (record.timed_out) {
      record.status = JobStatus::TimedOut;
    } else if (!record.error && record.code == 0) {
      record.status = JobStatus::Completed;
    } else {
      record.status = JobStatus::Failed;
    }
    if (job->log) {
      // An empty log has nothing to flush; its name is made durable with
      // the record's, by the folder flush of the save below.
      if (record.log_bytes > 0) (void)::fsync(job->log.get());
      job->log.reset();
    }
  }
  job->changed.notify_all();
  if (auto failed = save(*job)) {
    std::lock_guard lock(job->state_mutex);
    if (!job->record.error) job->record.error = std::move(*failed);
  }
  if (changes) {
    for (FileChange& change : changes->changes) {
      deliver(*job, CommandJobEvent{job->chat_id, job->project_id, JobRecord{}, std::move(change)});
    }
  }
  {
    std::lock_guard lock(job->state_mutex);
    job->done = true;
  }
  job->changed.notify_all();
  job->done_signal.notify_all();
  publish(*job);
  CommandJobListener released;
  {
    std::lock_guard lock(job->listener_mutex);
    released = std::move(job->listener);
    job->listener = nullptr;
  }
  released = nullptr;
  trim_table();
  prune();
}

void CommandJobRunner::worker_returned() {
  if (--manager_->workers_ == 0) manager_->workers_idle_.notify_all();
}

std::optional<std::string> CommandJobRunner::save(CommandJob& job) {
  std::lock_guard saving(job.save_mutex);
  JobRecord copy;
  {
    std::lock_guard lock(job.state_mutex);
    job.last_save = Clock::now();
    copy = job.record;
  }
  if (auto written = write_job_record(manager_->folder_, copy); !written) return written.error().message;
  return std::nullopt;
}

void CommandJobRunner::publish(CommandJob& job) {
  JobRecord copy;
  {
    std::lock_guard lock(job.state_mutex);
    copy = job.record;
  }
  deliver(job, CommandJobEvent{job.chat_id, job.project_id, std::move(copy), std::nullopt});
}

void CommandJobRunner::deliver(CommandJob& job, CommandJobEvent event) {
  CommandJobListener listener;
  {
    std::lock_guard lock(job.listener_mutex);
    listener = job.listener;
  }
  call_job_observer(listener, std::move(event));
}

void CommandJobRunner::trim_table() {
  std::vector<CommandJobPtr> removed;
  {
    std::lock_guard table(manager_->table_mutex_);
    struct Finished {
      std::string started_at;
      std::string id;
    };
    std::vector<Finished> finished;
    for (const auto& [id, job] : manager_->table_) {
      std::lock_guard lock(job->state_mutex);
      if (job->done) finished.push_back(Finished{job->record.started_at, id});
    }
    if (finished.size() <= manager_->settings_.finished_kept) return;
    std::sort(finished.begin(), finished.end(), [](const Finished& a, const Finished& b) {
      return std::tie(a.started_at, a.id) < std::tie(b.started_at, b.id);
    });
    const std::size_t excess = finished.size() - manager_->settings_.finished_kept;
    for (std::size_t i = 0; i < excess; ++i) {
      auto entry = manager_->table_.find(finished[i].id);
      removed.push_back(std::move(entry->second));
      manager_->table_.erase(entry);
    }
  }
  for (const CommandJobPtr& job : removed) end_job_process(*job);
}

void CommandJobRunner::prune() {
  const fs::path& folder = manager_->folder_;
  const std::size_t kept = manager_->settings_.records_kept;
  auto stored = manager_->record_index_->records_beyond(kept);
  if (!stored) return;
  {
    std::lock_guard table(manager_->table_mutex_);
    std::erase_if(*stored, [&](const IndexedJobRecord& entry) {
      if (entry.running) return true;
      auto live = manager_->table_.find(entry.id);
      if (live == manager_->table_.end()) return false;
      std::lock_guard lock(live->second->state_mutex);
      return !live->second->done;
    });
  }
  if (stored->size() <= kept) return;
  std::stable_sort(stored->begin(), stored->end(),
                   [](const IndexedJobRecord& a, const IndexedJobRecord& b) { return a.started_at > b.started_at; });
  for (std::size_t i = kept; i < stored->size(); ++i) {
    ::unlink((folder / ((*stored)[i].id + ".json")).c_str());
    ::unlink((folder / ((*stored)[i].id + ".log")).c_str());
  }
}

void end_job_process(CommandJob& job) {
  std::optional<common::os::Child> process;
  {
    std::lock_guard process_lock(job.process_mutex);
    {
      std::lock_guard lock(job.state_mutex);
      if (!job.done) return;
    }
    process = std::move(job.process);
    job.process.reset();
  }
  if (!process) return;
  const pid_t group = process->id();
  process.reset();  // SIGKILL to what is left of the group, and the leader reaped
  const auto deadline = Clock::now() + kOrphanSweepBound;
  while (!common::os::reap_orphaned_members(group) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace brackmoor::files
