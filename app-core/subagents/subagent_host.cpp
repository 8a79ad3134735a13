/*
 * Keeps subagent jobs in one locked table, runs them, and mirrors the table to a registry file.
 * Starting a job adds a row and spawns two tasks: one awaits the runner and records the end, the
 * other watches the job's scope and marks the row as stopping. Waiters race the job's done signal
 * against a timeout and a cancel, while those waiting for a slot listen to a notifier shared by
 * the host. Changes only count a save request, which a single saver task works off. Shutdown
 * closes the table, cancels what still works, marks as interrupted what does not end in time, and
 * writes the file last.
 */
#include "app-core/subagents/subagent_host.h"

#include "app-core/core/page_events.h"
#include "app-core/multi_model/job_meta_json.h"
#include "app-core/mutate_base/helpers.h"
#include "app-core/store/store_files.h"
#include "app-core/subagents/job_record.h"
#include "common/async/guarded.h"
#include "common/async/notifier.h"
#include "common/async/offload.h"
#include "common/async/race.h"
#include "common/async/semaphore.h"
#include "common/async/timeouts.h"
#include "common/json/json.h"
#include "common/os/files.h"
#include "common/text/ids.h"
#include "common/text/text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <system_error>

namespace brackmoor::core {

namespace {

namespace fs = std::filesystem;
namespace async = common::async;
namespace json = common::json;
namespace text = common::text;

constexpr std::size_t kPromptLimit = 8000;
constexpr std::size_t kWorkerPromptLimit = 20000;
constexpr std::size_t kNameLimit = 80;
// Ten minutes. It bounds the wait whatever larger maximum a caller passes.
constexpr std::uint64_t kWaitBoundCap = 600000;

constexpr const char* kClosingText = "The subagent host is closing.";
constexpr const char* kDisabledText = "Subagents are disabled. Enable them in Configuration first.";
constexpr const char* kNameText = "A subagent name must be nonempty and at most 80 characters.";
constexpr const char* kDistinctChatText = "A subagent requires its own distinct child chat ID.";
constexpr const char* kWorkerBusyText = "The worker conversation is still busy or belongs to another chat.";
constexpr const char* kNestedText = "Subagents cannot start nested subagents.";
constexpr const char* kNotFoundText = "Subagent was not found.";
constexpr const char* kOtherParentText = "This subagent belongs to another parent chat.";
constexpr const char* kStoppedErrorText = "Cancelled by the parent or user.";
constexpr const char* kRegistryTooLargeText = "Subagent registry exceeds its size limit.";
constexpr const char* kRegistryNotRegularText = "Subagent registry is not a regular file.";
constexpr const char* kRegistryChangedText = "the file changed while it was read";
constexpr const char* kShutdownErrorText =
    "Shutdown requested cancellation; the host could not confirm completion before closing.";

/// A job's done signal: false while it runs, true once its end is recorded.
struct DoneSignal {
  // Stored with release after the row's end is written and loaded with acquire. It is set once and
  // not cleared.
  std::atomic<bool> done{false};
  async::Notifier changed;

  /// Completes with true once the signal is set; false when abandoned.
  Task<bool> wait_quietly() {
    for (;;) {
      // Read before the flag, so that an end recorded between the check and the wait counts as a
      // change since `seen` and is not slept through.
      const std::uint64_t seen = changed.generation();
      if (done.load(std::memory_order_acquire)) co_return true;
      try {
        co_await changed.wait_since(seen);
      } catch (const boost::system::system_error&) {
        co_return false;
      }
    }
  }
};

// One job's row. The snapshot is what events, callers and the file see; the other members steer
// the run and its saving.
struct Entry {
  SubagentJobSnapshot job;
  // The scope the runner was given. The end of the job reads it to tell a stop from a failure.
  CancelHandle cancel;
  // Shared, because waiters go on using it after the row has been pruned or forgotten.
  std::shared_ptr<DoneSignal> done;
  // Set together with the recorded end, and kept apart from the status because a "stopping" job is
  // still unfinished. It lets exactly one of the run's end and the shutdown close a row.
  bool finished = false;
  /// The job's compact JSON as the registry file holds it; empty until the
  /// next save encodes it, and emptied by every change of `job`. A save
  /// then encodes only the jobs that changed, not the whole table.
  std::string text = {};
};

/// Records that `row`'s job changed: the next save encodes it afresh.
void changed(Entry& row) { row.text.clear(); }

// Rows stand in the order they were started. Once `closing` is set it stays set, and starts, slot
// waits and the forgetting of jobs are turned away.
struct Table {
  std::vector<Entry> rows;
  bool closing = false;
};

// The pointer is good only while the table stays locked and until rows are added or erased.
Entry* find_row(Table& table, std::string_view id) {
  for (Entry& row : table.rows) {
    if (row.job.id == id) return &row;
  }
  return nullptr;
}

// May move or erase rows, so pointers and references into the table are dead afterwards; callers
// copy what they need first.
void prune(Table& table) {
  std::vector<const SubagentJobSnapshot*> jobs;
  jobs.reserve(table.rows.size());
  for (const Entry& row : table.rows) jobs.push_back(&row.job);
  // These ids are strings of their own, so they outlive the rows erased below.
  const std::vector<std::string> gone = jobs_to_prune(jobs);
  if (gone.empty()) return;
  std::erase_if(table.rows, [&](const Entry& row) {
    return std::find(gone.begin(), gone.end(), row.job.id) != gone.end();
  });
}

// A limit outside 1 to 8 is not clamped but replaced by 2: both 0 and 9 give 2, while 8 stays 8.
std::uint32_t limit_of(std::uint32_t max_concurrent) {
  return max_concurrent >= 1 && max_concurrent <= 8 ? max_concurrent : 2;
}

std::size_t count_working(const Table& table) {
  return static_cast<std::size_t>(std::count_if(table.rows.begin(), table.rows.end(), [](const Entry& row) {
    return is_working_subagent_status(row.job.status);
  }));
}

// Gives false instead of throwing when the wait is abandoned, so it can lose a race quietly.
Task<bool> quiet(async::Notifier notifier, std::uint64_t seen) {
  try {
    co_await notifier.wait_since(seen);
    co_return true;
  } catch (const boost::system::system_error&) {
    co_return false;
  }
}

// Waits on a scope nobody else holds, so it does not complete by itself. It fills the cancel place
// in a race when the caller gave no scope.
Task<bool> never() {
  const CancelHandle scope = new_cancel_scope();
  co_return co_await scope.wait_quietly();
}

CoreError storage(std::string text) { return CoreError::storage(std::move(text)); }

/// The registry's bytes, or nothing when there is no file. Opened without
/// following a link and without blocking, so a FIFO, a folder or a link in
/// its place is refused at once.
Result<std::optional<std::string>> read_registry_text(const fs::path& path) {
  namespace os = common::os;
  auto bytes = os::read_bounded_file(path, kRegistryByteLimit);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  const os::BoundedReadError& failure = bytes.error();
  switch (failure.kind) {
    case os::BoundedReadFailure::Io:
      // A missing file is the normal first start and yields an empty table; other read errors stop
      // the host from opening.
      if (failure.io == std::errc::no_such_file_or_directory) return std::optional<std::string>();
      return std::unexpected(storage(kRegistryReadPrefix + failure.io.message()));
    case os::BoundedReadFailure::Changed:
      return std::unexpected(storage(std::string(kRegistryReadPrefix) + kRegistryChangedText));
    case os::BoundedReadFailure::TooLarge:
      return std::unexpected(storage(kRegistryReadPrefix + std::string(kRegistryTooLargeText)));
    case os::BoundedReadFailure::NotRegular:
      break;
  }
  return std::unexpected(storage(kRegistryReadPrefix + std::string(kRegistryNotRegularText)));
}

}  // namespace

struct SubagentHost::State {
  std::optional<fs::path> registry_path;
  /// Held from a change of a job until its event is sent, so that a job's
  /// events leave in the order of its changes (a stop's "stopping" never
  /// after the run's "stopped"). Taken before the table lock.
  std::mutex event_order;
  async::Guarded<Table> table;
  // Signalled when a job ends and when closing begins: the two events that can settle a wait for a
  // slot.
  async::Notifier change;
  // A single permit, so that the saver and the shutdown's last write cannot write the file at the
  // same time.
  async::Semaphore save_lock{1};
  // Saves asked for and not yet accounted for. The step from 0 to 1 starts the saver, and the
  // saver ends when it brings the count back to 0.
  std::atomic<std::size_t> saves_in_flight{0};
  async::Notifier saves_settled;
};

SubagentHost::SubagentHost(Private, SubagentStoreArgs args, SubagentHostTiming timing, std::unique_ptr<State> state)
    : args_(std::move(args)), timing_(timing), state_(std::move(state)), limits_(args_.limits) {}

SubagentHost::~SubagentHost() = default;

// Loads the whole registry or fails: one bad job refuses the file instead of being dropped, since
// the next save would otherwise erase it. Without a data directory the table lives in memory only.
Result<std::shared_ptr<SubagentHost>> read_subagent_store(SubagentStoreArgs args, SubagentHostTiming timing) {
  auto state = std::make_unique<SubagentHost::State>();
  Table table;
  if (args.data_dir) {
    std::error_code error;
    fs::create_directories(*args.data_dir, error);
    if (error) return std::unexpected(storage(error.message()));
    const fs::path path = *args.data_dir / kSubagentRegistryFile;
    state->registry_path = path;
    auto read = read_registry_text(path);
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read) {
      const std::string& content = **read;
      json::ParseOptions options;
      // Two members with the same key are a parse error, so neither value is silently preferred.
      options.duplicates = json::DuplicateKeys::Reject;
      auto parsed = json::parse(content, options);
      if (!parsed) return std::unexpected(storage(kRegistryReadPrefix + parsed.error().display()));
      const bj::object* document = parsed->if_object();
      const bj::value* version = document ? document->if_contains("version") : nullptr;
      const bj::value* jobs = document ? document->if_contains("jobs") : nullptr;
      // The number may have been parsed as signed or unsigned, so either form of 1 is accepted.
      const bool version_one =
          version && ((version->is_int64() && version->get_int64() == 1) || (version->is_uint64() && version->get_uint64() == 1));
      if (!version_one || !jobs || !jobs->is_array() || jobs->get_array().size() > kRegistryJobLimit) {
        return std::unexpected(storage(std::string(kRegistryReadPrefix) + "Invalid subagent registry."));
      }
      for (const bj::value& element : jobs->get_array()) {
        auto job = deserialize_job_meta(element);
        if (!job) return std::unexpected(storage(kRegistryReadPrefix + job.error()));
        for (auto [value, label] : {std::pair{&job->id, "Subagent ID"}, std::pair{&job->parent_chat_id, "Parent chat ID"},
                                    std::pair{&job->project_id, "Project ID"}, std::pair{&job->chat_id, "Child chat ID"}}) {
          if (auto checked = check_identifier(*value, label); !checked) {
            return std::unexpected(storage(kRegistryReadPrefix + checked.error().text()));
          }
        }
        // The bounds are applied on reading too, because the file may hold longer texts than a job
        // would be given here.
        if (job->result) job->result = clip_job_result(*job->result);
        job->details = clip_job_details(std::move(job->details));
        // The run of such a job ended with the process that held it, so the record is closed
        // rather than left working, where it would take up a slot for good.
        if (is_working_subagent_status(job->status)) {
          job->status = "interrupted";
          job->finished_at = now_timestamp();
          job->error = kInterruptedAtStartText;
        }
        auto done = std::make_shared<DoneSignal>();
        // A loaded job has no run that could signal its end, so the signal is set beforehand.
        done->done.store(true);
        table.rows.push_back(Entry{.job = std::move(*job), .cancel = new_cancel_scope(), .done = std::move(done),
                                   .finished = true});
      }
    }
  }
  *state->table.lock() = std::move(table);
  return std::make_shared<SubagentHost>(SubagentHost::Private{}, std::move(args), timing, std::move(state));
}

Result<std::shared_ptr<SubagentService>> open_subagent_store(SubagentStoreArgs args) {
  auto host = read_subagent_store(std::move(args));
  if (!host) return std::unexpected(std::move(host.error()));
  return std::shared_ptr<SubagentService>(std::move(*host));
}

// Each task gets a strand of its own: its steps do not overlap, but separate tasks may run in
// parallel, which is why shared state needs the locks. The tasks are detached, so their results
// travel through the table and the signals.
void SubagentHost::spawn(Task<void> task) {
  boost::asio::co_spawn(boost::asio::make_strand(args_.executor), std::move(task), boost::asio::detached);
}

std::uint32_t SubagentHost::concurrency_limit() { return limit_of(limits_.lock()->max_concurrent); }

// A lowered limit stops no running job; it counts from the next start or slot check on.
void SubagentHost::set_limits(SubagentLimits limits) { *limits_.lock() = limits; }

// The checks and the new row share one hold of the table lock. Two calls can therefore not both
// take the last slot or the same child chat.
Result<SubagentJobSnapshot> SubagentHost::start_subagent(SubagentRunner runner, SubagentRequest request,
                                                         SubagentStartOptions options) {
  SubagentJobSnapshot snapshot;
  CancelHandle scope;
  std::shared_ptr<DoneSignal> done;
  {
    auto table = state_->table.lock();
    if (table->closing) return std::unexpected(CoreError::invalid(kClosingText));
    const SubagentLimits limits = *limits_.lock();
    // Workers may start while subagents are switched off; they still count towards the same limit.
    if (!limits.enabled && !options.worker) return std::unexpected(CoreError::invalid(kDisabledText));
    const std::uint32_t limit = limit_of(limits.max_concurrent);
    if (count_working(*table) >= limit) {
      return std::unexpected(CoreError::invalid(fmt::format(
          "The {}-subagent concurrency limit is reached. Wait for a subagent to finish or stop it before starting "
          "another.",
          limit)));
    }
    // Checked here so that a parent already cancelled leaves no row, event or save behind.
    if (options.parent_scope && is_cancelled(*options.parent_scope)) {
      return std::unexpected(cancelled_error(*options.parent_scope));
    }
    // Both marks are needed. A multi-model request from a caller without the worker option becomes
    // a plain subagent with the 8,000 limit instead of 20,000.
    const bool worker_job = options.worker && request.multi_model;
    const std::size_t prompt_limit = worker_job ? kWorkerPromptLimit : kPromptLimit;
    if (text::is_blank(request.prompt) || text::count_scalars(request.prompt) > prompt_limit) {
      return std::unexpected(CoreError::invalid(fmt::format(
          "A nonempty subagent prompt under {} characters is required.", format_thousands(prompt_limit))));
    }
    if (request.name && (text::is_blank(*request.name) || text::count_scalars(*request.name) > kNameLimit)) {
      return std::unexpected(CoreError::invalid(kNameText));
    }
    // A caller that names no chat gets a new id, which the snapshot hands back.
    const std::string child = request.chat_id.value_or(text::new_uuid_v4());
    if (auto checked = check_identifier(request.parent_chat_id, "Parent chat ID"); !checked) return std::unexpected(checked.error());
    if (auto checked = check_identifier(request.project_id, "Project ID"); !checked) return std::unexpected(checked.error());
    if (auto checked = check_identifier(child, "Child chat ID"); !checked) return std::unexpected(checked.error());
    bool used = false;
    bool reusable = true;
    // All rows of the child chat are examined, since a reused chat has one for each earlier job. A
    // single unfinished row, or one of another parent, rules out the reuse.
    for (const Entry& row : table->rows) {
      if (row.job.chat_id != child) continue;
      used = true;
      if (row.job.parent_chat_id != request.parent_chat_id || !row.finished) reusable = false;
    }
    // The parent's own chat is refused in both cases; a chat used before passes only with the
    // reuse option and when all its jobs have ended.
    if (child == request.parent_chat_id || (used && !(options.reuse_chat && reusable))) {
      return std::unexpected(CoreError::invalid(options.reuse_chat ? kWorkerBusyText : kDistinctChatText));
    }
    // A chat that appears as the child of a job may not be a parent, which keeps delegation one
    // level deep.
    for (const Entry& row : table->rows) {
      if (row.job.chat_id == request.parent_chat_id) return std::unexpected(CoreError::invalid(kNestedText));
    }
    SubagentJobSnapshot job;
    job.assignment = request.assignment;
    job.id = text::new_uuid_v4();
    job.parent_chat_id = request.parent_chat_id;
    job.project_id = request.project_id;
    job.chat_id = child;
    job.name = request.name.value_or("Subagent");
    job.status = "running";
    job.started_at = now_timestamp();
    job.mode = worker_job ? "multi-model" : "subagent";
    job.effort = request.effort;
    if (worker_job) job.role = "secondary";
    job.provider_id = request.provider_id;
    job.provider_name = request.provider_name;
    job.model_id = request.model_id;
    job.model_name = request.model_name;
    // The row, the stop watcher and the run share this scope, so a cancel through any of them
    // concerns the same job.
    scope = options.parent_scope ? child_cancel_handle(*options.parent_scope) : new_cancel_scope();
    done = std::make_shared<DoneSignal>();
    // The row takes a copy because the original becomes the snapshot used once the lock is gone.
    table->rows.push_back(Entry{.job = job, .cancel = scope, .done = done, .finished = false});
    prune(*table);
    snapshot = std::move(job);
  }
  // Sent after the table lock is released, so the event callback may call back into the host
  // without blocking on it.
  emit_subagent_event(snapshot);
  request_registry_save();
  spawn(watch_subagent_stop(snapshot.id, scope));
  // The flag follows the recorded mode, not the request, so the prompt handling of the run agrees
  // with what the job shows.
  SubagentRun run{.job_id = snapshot.id,
                  .parent_chat_id = snapshot.parent_chat_id,
                  .project_id = snapshot.project_id,
                  .chat_id = snapshot.chat_id,
                  .name = snapshot.name,
                  .prompt = std::move(request.prompt),
                  .multi_model = snapshot.mode == "multi-model"};
  spawn(run_subagent_job(snapshot.id, scope, std::move(runner), std::move(run)));
  return snapshot;
}

Task<void> SubagentHost::run_subagent_job(std::string job_id, CancelHandle scope, SubagentRunner runner,
                                          SubagentRun run) {
  // The task is detached; this reference keeps the host alive until the job's end is recorded.
  const auto self = shared_from_this();
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  // Stands when the scope was cancelled before the run began: the runner is then not called, and
  // the job still gets its end.
  SubagentOutcome outcome{.completed = false, .text = kSubagentCancelledReason, .details = std::nullopt};
  if (!is_cancelled(scope)) {
    try {
      outcome = co_await runner(std::move(run), scope);
    } catch (const std::exception& failure) {
      // A run that failed unexpectedly still ends its job.
      outcome = SubagentOutcome{.completed = false, .text = failure.what(), .details = std::nullopt};
    }
  }
  finish_subagent_job(job_id, std::move(outcome));
}

// Records the end of a run exactly once. The event order lock is taken first and held until the
// event is sent; taking the two locks the other way round could deadlock with
// mark_subagent_stopping.
void SubagentHost::finish_subagent_job(const std::string& job_id, SubagentOutcome outcome) {
  std::unique_lock order(state_->event_order);
  SubagentJobSnapshot snapshot;
  std::shared_ptr<DoneSignal> done;
  {
    auto table = state_->table.lock();
    Entry* row = find_row(*table, job_id);
    // The row may have been closed by the shutdown meanwhile; the late outcome is then dropped.
    if (!row || row->finished) return;
    row->finished = true;
    SubagentJobSnapshot& job = row->job;
    job.finished_at = now_timestamp();
    // A cancel outweighs the outcome. A run that completes after its scope was cancelled counts as
    // stopped, and its text is not kept as a result.
    if (is_cancelled(row->cancel)) {
      job.status = "stopped";
      job.error = kStoppedErrorText;
      job.details.reset();
    } else if (!outcome.completed) {
      job.status = "failed";
      job.error = std::string(text::truncate_scalars(outcome.text, kJobErrorCharacters));
      job.details = clip_job_details(std::move(outcome.details));
    } else {
      job.status = "completed";
      // Counted on the full text before it is cut. An answer of 20,000 characters records 20,000
      // and the truncated flag, and keeps the first 16,000.
      job.result_characters = text::count_scalars(outcome.text);
      job.result_truncated = job.result_characters > kJobResultCharacters;
      job.result = clip_job_result(outcome.text);
      job.details = clip_job_details(std::move(outcome.details));
    }
    changed(*row);
    // Snapshot and signal are copied before the prune below, which may erase this very row.
    snapshot = job;
    done = row->done;
    // Set while the table is locked, so whoever sees it and then looks the job up finds the
    // recorded end.
    done->done.store(true, std::memory_order_release);
    prune(*table);
  }
  done->changed.notify_all();
  emit_subagent_event(snapshot);
  // The order matters only up to the event; saving and waking others need not hold up the next
  // change.
  order.unlock();
  request_registry_save();
  // The job has given up its slot, so those waiting for one check again.
  state_->change.notify_all();
}

// Covers cancels that do not come through stop_subagent, such as one of the parent scope. It ends
// with the job, whichever way that goes.
Task<void> SubagentHost::watch_subagent_stop(std::string job_id, CancelHandle scope) {
  const auto self = shared_from_this();
  std::shared_ptr<DoneSignal> done;
  {
    auto table = state_->table.lock();
    if (Entry* row = find_row(*table, job_id)) done = row->done;
  }
  if (!done) co_return;
  // Index 0 is the cancel and 1 the job's end. If both come close together, the marking below
  // checks the row once more.
  const std::size_t first = co_await async::first_ready(scope.wait_quietly(), done->wait_quietly());
  if (first == 0) mark_subagent_stopping(job_id);
}

void SubagentHost::mark_subagent_stopping(const std::string& job_id) {
  std::unique_lock order(state_->event_order);
  SubagentJobSnapshot snapshot;
  {
    auto table = state_->table.lock();
    Entry* row = find_row(*table, job_id);
    // Both stop_subagent and the watcher come here for the same stop. The second finds "stopping"
    // and leaves, so only one event is sent.
    if (!row || row->finished || row->job.status != "running") return;
    row->job.status = "stopping";
    changed(*row);
    snapshot = row->job;
  }
  emit_subagent_event(snapshot);
  order.unlock();
  request_registry_save();
}

// Asks for the stop and returns without waiting for the run to end. A job no longer working is
// returned as it stands, so repeating the call does no harm.
Result<SubagentJobSnapshot> SubagentHost::stop_subagent(std::string_view job_id, std::string_view parent_chat_id) {
  SubagentJobSnapshot snapshot;
  std::optional<CancelHandle> scope;
  {
    auto table = state_->table.lock();
    Entry* row = find_row(*table, job_id);
    if (!row) return std::unexpected(CoreError::invalid(kNotFoundText));
    if (row->job.parent_chat_id != parent_chat_id) return std::unexpected(CoreError::invalid(kOtherParentText));
    snapshot = row->job;
    if (is_working_subagent_status(snapshot.status)) scope = row->cancel;
  }
  if (scope) {
    // Done with the table unlocked, because the marking that follows takes the same lock.
    cancel_with_reason(*scope, kSubagentCancelledReason);
    mark_subagent_stopping(snapshot.id);
  }
  // Read again, since the status is by now "stopping" or already "stopped". The earlier copy
  // serves only if the row has been pruned meanwhile.
  if (auto fresh = find_subagent_job(snapshot.id)) return std::move(*fresh);
  return snapshot;
}

std::optional<SubagentJobSnapshot> SubagentHost::find_subagent_job(std::string_view job_id) {
  auto table = state_->table.lock();
  if (Entry* row = find_row(*table, job_id)) return row->job;
  return std::nullopt;
}

std::vector<SubagentJobSnapshot> SubagentHost::list_subagent_jobs(std::string_view parent_chat_id) {
  auto table = state_->table.lock();
  std::vector<SubagentJobSnapshot> jobs;
  // Walks backwards, so the job started last comes first.
  for (auto row = table->rows.rbegin(); row != table->rows.rend(); ++row) {
    if (row->job.parent_chat_id == parent_chat_id) jobs.push_back(row->job);
  }
  return jobs;
}

// Without a project the working jobs of all projects are counted.
std::size_t SubagentHost::count_active_subagents(std::optional<std::string_view> project_id) {
  auto table = state_->table.lock();
  return static_cast<std::size_t>(std::count_if(table->rows.begin(), table->rows.end(), [&](const Entry& row) {
    return is_working_subagent_status(row.job.status) && (!project_id || row.job.project_id == *project_id);
  }));
}

std::set<std::string> SubagentHost::finished_job_parents() {
  auto table = state_->table.lock();
  std::set<std::string> parents;
  for (const Entry& row : table->rows) {
    if (row.finished) parents.insert(row.job.parent_chat_id);
  }
  return parents;
}

std::size_t SubagentHost::forget_chat_jobs(const std::set<std::string>& parent_chat_ids) {
  std::size_t forgotten = 0;
  {
    auto table = state_->table.lock();
    // The close writes the registry a last time; a change after it would not be saved.
    if (table->closing) return 0;
    // Unfinished rows stay even for the chats named, because their run still needs the row to
    // record its end.
    forgotten = std::erase_if(table->rows, [&](const Entry& row) {
      return row.finished && parent_chat_ids.contains(row.job.parent_chat_id);
    });
  }
  if (forgotten > 0) request_registry_save();
  return forgotten;
}

void SubagentHost::emit_subagent_event(const SubagentJobSnapshot& job) {
  if (!args_.events) return;
  bj::object event;
  event.reserve(4);
  event.emplace("type", page_event("subagent"));
  event.emplace("parentChatId", job.parent_chat_id);
  event.emplace("projectId", job.project_id);
  event.emplace("job", job_meta_to_value(job));
  args_.events(bj::value(std::move(event)));
}

// Only rows whose cached text is empty are encoded: after one change among 100 jobs, one job is
// written and 99 texts are reused. The lock is held throughout, so the document shows the table at
// a single moment.
std::string SubagentHost::encode_subagent_registry() {
  // The compact text of {"version":1,"jobs":[...]}: the writer's text of an
  // array is its elements' texts joined by commas.
  static constexpr std::string_view kHead = R"({"version":1,"jobs":[)";
  static constexpr std::string_view kTail = "]}";
  std::string document;
  auto table = state_->table.lock();
  // One byte for each row covers the commas between them, so the text is built without growing.
  std::size_t size = kHead.size() + table->rows.size() + kTail.size();
  for (Entry& row : table->rows) {
    if (row.text.empty()) json::write(row.text, job_meta_to_value(row.job));
    size += row.text.size();
  }
  document.reserve(size);
  document += kHead;
  for (std::size_t i = 0; i < table->rows.size(); ++i) {
    if (i > 0) document += ',';
    document += table->rows[i].text;
  }
  document += kTail;
  return document;
}

// The first of three quick requests finds 0 and starts the saver; the other two only raise the
// count to 3. A host without a registry file has nothing to save.
void SubagentHost::request_registry_save() {
  if (!state_->registry_path) return;
  // Every request is one save of its own; they run one after the other on a
  // single saver task, so a burst of changes queues a count, not a task each.
  if (state_->saves_in_flight.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  // The host is passed as a parameter and not captured, because a coroutine keeps its parameters
  // alive while the captures go away with the lambda object.
  spawn([](std::shared_ptr<SubagentHost> self) -> Task<void> {
    co_await self->run_registry_saves();
    // Comes after the count has reached 0, which is what settle_saves looks for on waking.
    self->state_->saves_settled.notify_all();
  }(shared_from_this()));
}

// Works off the counted requests in bursts. The count goes down only after a burst, so a request
// made meanwhile sees a number above 0 and starts no second saver.
Task<void> SubagentHost::run_registry_saves() {
  struct Burst {
    std::size_t saves = 0;
    std::optional<CoreError> failure;
  };
  for (;;) {
    // Used when the write is lost, so that the count still falls by one and the loop moves on.
    std::size_t saves = 1;
    std::optional<CoreError> failure;
    {
      async::Permit permit = co_await state_->save_lock.acquire();
      // The saves asked for so far and meanwhile run back to back on one
      // pool thread, each taking the document when it begins: a save does
      // not wait for the hand-over to the pool and back. A failure ends the
      // burst, so that it is reported at once.
      auto burst = [self = shared_from_this()] {
        Burst ran;
        // Compares the saves done with a count that may still grow: with 3 requests it runs three
        // times, and a fourth arriving meanwhile adds one more round.
        do {
          const std::string document = self->encode_subagent_registry();
          auto written = write_file_atomically(*self->state_->registry_path, document);
          ++ran.saves;
          if (!written) {
            ran.failure = std::move(written.error());
            // Requests beyond the failed one stay counted, so the outer loop tries again with a
            // newly taken document.
            break;
          }
        } while (self->state_->saves_in_flight.load(std::memory_order_acquire) > ran.saves);
        return ran;
      };
      auto ran = co_await async::offload_unless_lost(*args_.blocking_pool, std::move(burst));
      if (!ran) {
        failure = CoreError::storage("the registry write was lost");
      } else {
        saves = ran->saves;
        failure = std::move(ran->failure);
      }
    }
    // Reported after the permit is released, so the event callback does not hold up another
    // writer.
    if (failure && args_.events) {
      args_.events(bj::value(bj::object{{"type", page_event("storage-error")},
                                        {"message", "Could not save subagent registry: " + failure->display()}}));
    }
    // The returned value is the count before the subtraction. If 3 saves were done and the count
    // was 3, nothing is left and the task ends; if it was 4, one request remains and the loop goes
    // on.
    if (state_->saves_in_flight.fetch_sub(saves, std::memory_order_acq_rel) == saves) co_return;
  }
}

Task<void> SubagentHost::save_subagent_registry() {
  if (!state_->registry_path) co_return;
  async::Permit permit = co_await state_->save_lock.acquire();
  // The document is taken when the save begins: it holds every change made
  // until now. The close's last save sends no event.
  std::string document = encode_subagent_registry();
  // Owns its path and text, so the write on the pool does not touch the host.
  auto write = [path = *state_->registry_path, document = std::move(document)] {
    return write_file_atomically(path, document);
  };
  (void)co_await async::offload_unless_lost(*args_.blocking_pool, std::move(write));
}

// Returns when no requested save is outstanding.
Task<void> SubagentHost::settle_saves() {
  for (;;) {
    // Taken before the count is read, so that a saver ending between the check and the wait still
    // wakes this one.
    const std::uint64_t seen = state_->saves_settled.generation();
    if (state_->saves_in_flight.load(std::memory_order_acquire) == 0) co_return;
    co_await state_->saves_settled.wait_since(seen);
  }
}

// Waits for a job to end, but a timeout is no error: the caller gets the job as it is then and
// tells from its status whether it ended.
Task<Result<SubagentJobSnapshot>> SubagentHost::wait_for_subagent(std::string parent_chat_id, std::string job_id,
                                                                  std::uint64_t wait_ms,
                                                                  std::optional<CancelHandle> cancel,
                                                                  std::uint64_t max_ms) {
  const auto self = shared_from_this();
  SubagentJobSnapshot first;
  std::shared_ptr<DoneSignal> done;
  {
    auto table = state_->table.lock();
    Entry* row = find_row(*table, job_id);
    if (!row) co_return std::unexpected(CoreError::invalid(kNotFoundText));
    if (row->job.parent_chat_id != parent_chat_id) co_return std::unexpected(CoreError::invalid(kOtherParentText));
    first = row->job;
    done = row->done;
  }
  // With a maximum of 900,000 the bound is 600,000, so a wait of 600,001 is refused rather than
  // shortened.
  const std::uint64_t bound = std::min(max_ms, kWaitBoundCap);
  if (wait_ms > bound) {
    co_return std::unexpected(CoreError::invalid(
        fmt::format("Wait timeout must be between 0 and {} milliseconds.", format_thousands(bound))));
  }
  if (cancel && is_cancelled(*cancel)) co_return std::unexpected(cancelled_error(*cancel));
  // A wait of 0 is a plain look at the job; a job already at its end is answered at once as well.
  if (wait_ms == 0 || !is_working_subagent_status(first.status)) co_return first;
  // Named first: g++ 12 destroys a conditional's task temporary in a co_await twice.
  Task<bool> cancelled = cancel ? cancel->wait_quietly() : never();
  const std::size_t woke = co_await async::first_ready(
      done->wait_quietly(), async::sleep_for_quietly(std::chrono::milliseconds(wait_ms)), std::move(cancelled));
  // Index 2 can win only when a scope was given, since never() does not complete, so reading
  // `cancel` here is sound.
  if (woke == 2) co_return std::unexpected(cancelled_error(*cancel));
  // The first copy predates the wait, so the job is looked up again; the copy is used only when
  // the row is gone.
  if (auto fresh = find_subagent_job(job_id)) co_return std::move(*fresh);
  co_return first;
}

// Reports that a slot is free without reserving it. start_subagent counts again under the lock, so
// a caller may still be refused if another start comes first.
Task<Result<TaskSlot>> SubagentHost::wait_for_task_slot(std::chrono::steady_clock::time_point deadline,
                                                        std::vector<CancelHandle> scopes) {
  const auto self = shared_from_this();
  std::optional<CancelHandle> watched;
  if (scopes.size() == 1) watched = scopes.front();
  // Two scopes are joined into one, so the race below needs a single place for cancels.
  if (scopes.size() >= 2) watched = linked_cancel_handle(scopes[0], scopes[1]);
  for (;;) {
    // Noted before the table is looked at, so a job that ends right after the count still wakes
    // the wait.
    const std::uint64_t seen = state_->change.generation();
    {
      auto table = state_->table.lock();
      if (table->closing) co_return std::unexpected(CoreError::invalid(kClosingText));
      // Looked at before the deadline, so a free slot is reported even when the time is already
      // up.
      if (count_working(*table) < limit_of(limits_.lock()->max_concurrent)) co_return TaskSlot::Free;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return TaskSlot::TimedOut;
    if (watched && is_cancelled(*watched)) co_return std::unexpected(cancelled_error(*watched));
    Task<bool> cancelled = watched ? watched->wait_quietly() : never();
    const std::size_t woke = co_await async::first_ready(quiet(state_->change, seen),
                                                         async::sleep_for_quietly(deadline - now), std::move(cancelled));
    if (woke == 2) co_return std::unexpected(cancelled_error(*watched));
    if (state_->table.lock()->closing) co_return std::unexpected(CoreError::invalid(kClosingText));
  }
}

Task<void> SubagentHost::shutdown_subagents() {
  const auto self = shared_from_this();
  struct Collected {
    std::string id;
    std::string parent;
    std::shared_ptr<DoneSignal> done;
  };
  std::vector<Collected> collected;
  {
    auto table = state_->table.lock();
    // Set under the same lock hold that collects the working jobs. A start either came before and
    // is collected, or comes later and is refused.
    table->closing = true;
    for (const Entry& row : table->rows) {
      if (is_working_subagent_status(row.job.status)) collected.push_back({row.job.id, row.job.parent_chat_id, row.done});
    }
  }
  // Callers waiting for a slot wake up and see the closing instead of sleeping until their
  // deadline.
  state_->change.notify_all();
  // stop_subagent takes the table lock itself, so the jobs were collected first and are cancelled
  // here without it.
  for (const Collected& job : collected) (void)stop_subagent(job.id, job.parent);
  // One deadline for all jobs together, so many slow jobs do not add up their waits.
  const auto deadline = std::chrono::steady_clock::now() + timing_.grace;
  for (const Collected& job : collected) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Running out of time ends the waiting altogether; the jobs still open are closed below.
    if (!co_await async::with_timeout(job.done->wait_quietly(), deadline - now)) break;
  }
  std::vector<SubagentJobSnapshot> interrupted;
  std::vector<std::shared_ptr<DoneSignal>> woken;
  std::unique_lock order(state_->event_order);
  {
    auto table = state_->table.lock();
    for (Entry& row : table->rows) {
      if (row.finished) continue;
      // Closes the row here; a run that ends later finds it finished and changes nothing.
      row.finished = true;
      row.job.status = "interrupted";
      row.job.finished_at = now_timestamp();
      row.job.error = kShutdownErrorText;
      changed(row);
      row.done->done.store(true, std::memory_order_release);
      // Signals and snapshots are gathered as copies, because the prune below may erase rows
      // before they are used.
      woken.push_back(row.done);
      interrupted.push_back(row.job);
    }
    prune(*table);
  }
  for (const auto& done : woken) done->changed.notify_all();
  for (const SubagentJobSnapshot& job : interrupted) emit_subagent_event(job);
  order.unlock();
  // Lets the counted saves run out first, so that no older request writes after the final
  // document.
  co_await settle_saves();
  { async::Permit passed = co_await state_->save_lock.acquire(); }
  // The interruptions above asked for no save of their own; this write carries them to the file.
  co_await save_subagent_registry();
}

}  // namespace brackmoor::core
