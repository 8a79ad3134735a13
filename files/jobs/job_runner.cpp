// The thread of one command job, the worker "job-…": it starts the
// command, reads both of its pipes, watches its exit and its time limit from
// one poll, and carries the job to its end; and finishing, saving and
// publishing.
#include "common/crypto/crypto.h"
#include "common/os/orphans.h"
#include "common/text/time.h"
#include "files/jobs/command_job.h"
#include "files/jobs/record_index.h"
#include "files/jobs/utf8_stream.h"
#include "files/snapshots/job_observer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
/// After a kill, how long the worker waits for the end of the pipes that a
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

/// The UTF-16 length of `text`, which the decoder made well-formed: every
/// byte but a continuation byte starts a character, and a four-byte one
/// needs two units. Output comes by the megabyte, so this runs without
/// decoding each character.
std::uint64_t well_formed_utf16_units(std::string_view text) {
  std::uint64_t units = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    units += static_cast<std::uint64_t>((b & 0xC0) != 0x80) + static_cast<std::uint64_t>(b >= 0xF0);
  }
  return units;
}

/// Drops whole characters from the front of `output` (well-formed) until at
/// least `excess` UTF-16 units are gone; the units removed.
std::uint64_t drop_oldest_units(std::string& output, std::uint64_t excess) {
  constexpr std::size_t kBlock = 64;
  auto is_continuation = [&](std::size_t at) { return (static_cast<unsigned char>(output[at]) & 0xC0) == 0x80; };
  std::uint64_t removed = 0;
  std::size_t cut = 0;
  while (removed < excess && cut < output.size()) {
    // Whole blocks go while they leave some of the excess to remove.
    if (cut + kBlock <= output.size()) {
      if (const std::uint64_t units = well_formed_utf16_units(std::string_view(output).substr(cut, kBlock));
          removed + units < excess) {
        removed += units;
        cut += kBlock;
        // A character split by the block's end is not gone yet: its lead was counted.
        if (cut < output.size() && is_continuation(cut)) {
          while (is_continuation(cut)) --cut;
          removed -= static_cast<unsigned char>(output[cut]) >= 0xF0 ? 2 : 1;
        }
        continue;
      }
    }
    const auto lead = static_cast<unsigned char>(output[cut]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    removed += length == 4 ? 2 : 1;
    cut += length;
  }
  output.erase(0, std::min(cut, output.size()));
  return removed;
}

/// A descriptor that becomes readable when `pid` exits; empty when the system refuses one.
common::os::UniqueFd open_pidfd(pid_t pid) {
  // glibc 2.36 has no wrapper for it.
  return common::os::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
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
      // The closing waits for the count only: the thread's own end must not
      // touch the crypto library after it.
      common::crypto::release_thread_state();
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
    const auto state = job->state.lock();
    if (!state->kill_requested && !manager_->closing_) return false;
    state->record.cancelled = true;
    return true;
  };
  if (stopped_before_start()) return finish(job, std::nullopt, kCancelledBeforeStartText, std::nullopt);

  const fs::path log_path = manager_->folder_ / (job->id + ".log");
  common::os::UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!log) {
    return finish(job, std::nullopt, kLogCreateFailedText + system_text(common::os::last_error()), std::nullopt);
  }
  {
    const auto state = job->state.lock();
    state->log = std::move(log);
  }
  if (auto failed = save(*job)) return finish(job, std::nullopt, std::move(*failed), std::nullopt);

  // A stop either finds the process in its slot or is seen here before it starts.
  std::optional process_lock(job->process.lock());
  if (stopped_before_start()) {
    process_lock.reset();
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
    process_lock.reset();
    return finish(job, std::nullopt, system_text(child.error()), std::nullopt);
  }
  common::os::UniqueFd output(child->take_stdout()->release());
  common::os::UniqueFd errors(child->take_stderr()->release());
  const pid_t leader = child->id();
  **process_lock = std::move(*child);
  process_lock.reset();
  publish(*job);

  std::optional<SteadyTime> deadline;
  if (limit) deadline = Clock::now() + *limit;
  const std::optional<ExitData> exit = serve_process(job, leader, {std::move(output), std::move(errors)}, deadline);
  {
    const auto state = job->state.lock();
    state->exited = true;
  }

  std::optional<SnapshotChanges> changes;
  if (before) changes = scan_turn_changes(*before, folder, manager_->settings_.data_folder);
  finish(job, exit, std::nullopt, std::move(changes));
}

std::optional<ExitData> CommandJobRunner::serve_process(const CommandJobPtr& job, pid_t leader,
                                                        std::array<common::os::UniqueFd, 2> pipes,
                                                        std::optional<SteadyTime> deadline) {
  std::array<Utf8StreamDecoder, 2> decoders;
  std::string buffer(kPipeChunk, '\0');
  auto end_pipe = [&](std::size_t i) {
    if (!pipes[i]) return;
    pipes[i].reset();
    if (std::string rest = decoders[i].finish(); !rest.empty()) append_output(*job, {}, rest);
  };

  // Readable once the leader has exited; without it the leader is looked at again soon.
  common::os::UniqueFd exit_watch(open_pidfd(leader));
  // Cleared when poll fails: the loop then only looks at the leader and the clock.
  bool polling = true;
  bool leader_exited = false;
  std::optional<ExitData> exit;
  auto look_at_leader = [&] {
    // The leader's end, without reaping it: its pid keeps naming the group.
    const auto process = job->process.lock();
    const auto status = (*process)->try_wait();
    if (!status) return;  // still running
    leader_exited = true;
    if (status->code || status->signal) exit = exit_data_of(*status);
  };

  for (;;) {
    const bool pipes_open = pipes[0] || pipes[1];
    if (leader_exited && !pipes_open) break;
    const SteadyTime now = Clock::now();
    std::optional<SteadyTime> wake;
    auto wake_by = [&](SteadyTime when) { wake = wake ? std::min(*wake, when) : when; };
    if (deadline) {
      if (now >= *deadline) {
        deadline.reset();
        CommandJobManager::stop(job, true);
        continue;
      }
      wake_by(*deadline);
    }
    // After a kill the pipes get a grace: a process outside the group may still hold them.
    const std::int64_t killed = job->killed_at.load();
    if (killed != 0 && pipes_open) {
      const SteadyTime grace_end = SteadyTime(std::chrono::nanoseconds(killed)) + kPipeGraceAfterKill;
      if (now >= grace_end) {
        end_pipe(0);
        end_pipe(1);
        continue;
      }
      wake_by(grace_end);
    }
    const bool watch_kill = polling && killed == 0 && job->kill_wake;
    if (killed == 0 && !watch_kill) wake_by(now + kUpdateInterval);
    if (!leader_exited && !exit_watch) wake_by(now + kUpdateInterval);

    // The wake descriptor stays readable once written, so it is watched only until the kill.
    std::array<pollfd, 4> watched{};
    nfds_t count = 0;
    std::array<int, 2> pipe_slot{-1, -1};
    int exit_slot = -1;
    for (std::size_t i = 0; i < pipes.size(); ++i) {
      if (!pipes[i]) continue;
      pipe_slot[i] = static_cast<int>(count);
      watched[count++] = {pipes[i].get(), POLLIN, 0};
    }
    if (!leader_exited && exit_watch) {
      exit_slot = static_cast<int>(count);
      watched[count++] = {exit_watch.get(), POLLIN, 0};
    }
    if (watch_kill) watched[count++] = {job->kill_wake.get(), POLLIN, 0};
    int timeout = -1;
    if (wake) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
      timeout = static_cast<int>(std::max<std::int64_t>(0, left));
    }
    const int ready = ::poll(watched.data(), count, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      // Nothing can be watched any more: the pipes count as ended.
      polling = false;
      exit_watch.reset();
      end_pipe(0);
      end_pipe(1);
      continue;
    }
    for (std::size_t i = 0; i < pipes.size(); ++i) {
      if (pipe_slot[i] < 0 || watched[static_cast<std::size_t>(pipe_slot[i])].revents == 0) continue;
      const ssize_t n = ::read(pipes[i].get(), buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        end_pipe(i);  // the end, or a failure that counts as one
        continue;
      }
      const std::string_view raw(buffer.data(), static_cast<std::size_t>(n));
      append_output(*job, raw, decoders[i].decode(raw));
    }
    if (!leader_exited && (exit_slot < 0 || watched[static_cast<std::size_t>(exit_slot)].revents != 0)) {
      look_at_leader();
    }
  }
  return exit;
}

void CommandJobRunner::append_output(CommandJob& job, std::string_view raw, std::string_view text) {
  const CommandJobSettings& settings = manager_->settings_;
  bool update_due = false;
  bool save_due = false;
  {
    const auto state = job.state.lock();
    if (state->done) return;
    JobRecord& record = state->record;
    record.output_bytes += raw.size();
    const std::uint64_t room = record.log_bytes >= settings.log_limit ? 0 : settings.log_limit - record.log_bytes;
    const std::size_t logged = static_cast<std::size_t>(std::min<std::uint64_t>(room, raw.size()));
    if (logged > 0 && state->log) {
      if (auto failed = write_all(state->log.get(), raw.substr(0, logged))) {
        state->log.reset();
        record.log_truncated = true;
        if (!record.error) record.error = kLogWriteFailedText + system_text(*failed);
      } else {
        record.log_bytes += logged;
      }
    }
    if (room < raw.size()) record.log_truncated = true;
    if (!text.empty()) {
      record.output.append(text);
      state->output_units += well_formed_utf16_units(text);
      if (state->output_units > record.output_limit) {
        state->output_units -= drop_oldest_units(record.output, state->output_units - record.output_limit);
        record.output_truncated = true;
      }
    }
    const auto now = Clock::now();
    if (!state->last_update || now - *state->last_update > kUpdateInterval) {
      state->last_update = now;
      update_due = true;
    }
    save_due = now - state->last_save > kSaveInterval;
  }
  if (update_due) publish(job);
  if (save_due) (void)save(job);
}

void CommandJobRunner::finish(const CommandJobPtr& job, std::optional<ExitData> exit, std::optional<std::string> error,
                              std::optional<SnapshotChanges> changes) {
  {
    const auto state = job->state.lock();
    if (state->finishing) return;
    state->finishing = true;
    state->exited = true;
    JobRecord& record = state->record;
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
    if (state->log) {
      // An empty log has nothing to flush; its name is made durable with
      // the record's, by the folder flush of the save below.
      if (record.log_bytes > 0) (void)::fsync(state->log.get());
      state->log.reset();
    }
  }
  if (auto failed = save(*job)) {
    const auto state = job->state.lock();
    if (!state->record.error) state->record.error = std::move(*failed);
  }
  if (changes) {
    for (FileChange& change : changes->changes) {
      deliver(*job, CommandJobEvent{job->chat_id, job->project_id, JobRecord{}, std::move(change)});
    }
  }
  {
    const auto state = job->state.lock();
    state->done = true;
  }
  job->done_signal.notify_all();
  publish(*job);
  CommandJobListener released;
  {
    const auto listener = job->listener.lock();
    released = std::move(*listener);
    *listener = nullptr;
  }
  released = nullptr;
  trim_table();
  prune();
}

void CommandJobRunner::worker_returned() {
  if (--manager_->workers_ == 0) manager_->workers_idle_.notify_all();
}

std::optional<std::string> CommandJobRunner::save(CommandJob& job) {
  const auto saving = job.save_turn.lock();
  JobRecord copy;
  {
    const auto state = job.state.lock();
    state->last_save = Clock::now();
    copy = state->record;
  }
  if (auto written = write_job_record(manager_->folder_, copy); !written) return written.error().message;
  return std::nullopt;
}

void CommandJobRunner::publish(CommandJob& job) {
  JobRecord copy;
  {
    const auto state = job.state.lock();
    copy = state->record;
  }
  deliver(job, CommandJobEvent{job.chat_id, job.project_id, std::move(copy), std::nullopt});
}

void CommandJobRunner::deliver(CommandJob& job, CommandJobEvent event) {
  CommandJobListener listener;
  listener = *job.listener.lock();
  call_job_observer(listener, std::move(event));
}

void CommandJobRunner::trim_table() {
  std::vector<CommandJobPtr> removed;
  {
    const auto table = manager_->table_.lock();
    struct Finished {
      std::string started_at;
      std::string id;
    };
    std::vector<Finished> finished;
    for (const auto& [id, job] : *table) {
      const auto state = job->state.lock();
      if (state->done) finished.push_back(Finished{state->record.started_at, id});
    }
    if (finished.size() <= manager_->settings_.finished_kept) return;
    std::sort(finished.begin(), finished.end(), [](const Finished& a, const Finished& b) {
      return std::tie(a.started_at, a.id) < std::tie(b.started_at, b.id);
    });
    const std::size_t excess = finished.size() - manager_->settings_.finished_kept;
    for (std::size_t i = 0; i < excess; ++i) {
      auto entry = table->find(finished[i].id);
      removed.push_back(std::move(entry->second));
      table->erase(entry);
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
    const auto table = manager_->table_.lock();
    std::erase_if(*stored, [&](const IndexedJobRecord& entry) {
      if (entry.running) return true;
      auto live = table->find(entry.id);
      if (live == table->end()) return false;
      return !live->second->state.lock()->done;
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
    const auto slot = job.process.lock();
    {
      const auto state = job.state.lock();
      if (!state->done) return;
    }
    process = std::move(*slot);
    slot->reset();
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
