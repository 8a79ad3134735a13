/*
 * Turns a model's tool call into work on the command job manager and answers with the job's record
 * as JSON. A call passes the cancellation, name and access checks and, for a new command, perhaps
 * the user's approval before it reaches the manager. Starting and finding a job run on the
 * blocking pool, but the wait for a job is awaited outside it, so a long poll holds none of its
 * threads. Refused calls come back as invalid errors, the manager's own failures as service
 * errors. A started job also reports through a listener of its own, so its events can arrive after
 * the call has answered.
 */
#include "engine/command_jobs/command_tools.h"

#include "app-core/core/approvals.h"
#include "app-core/core/page_events.h"
#include "common/async/offload.h"
#include "common/async/strand.h"
#include "common/errors/internal_failure.h"
#include "common/json/json.h"
#include "files/jobs/job_manager.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>

#include <cmath>
#include <utility>

namespace brackmoor::engine::command_jobs_unit {

using common::CoreError;
using common::Status;

namespace command_tools_detail {

/// The definitions as the model sees them, parsed once.
constexpr std::string_view kCommandToolDefinitions = R"([
{"name":"command_status","description":"Poll an owned command job and return its output, exit status, and changed files. Running is not success.",
 "parameters":{"type":"object","properties":{
   "jobId":{"type":"string","description":"ID returned by run_command"},
   "wait_ms":{"type":"integer","minimum":0,"maximum":30000}},
  "required":["jobId"],"additionalProperties":false}},
{"name":"command_stop","description":"Stop a command job started in this chat.",
 "parameters":{"type":"object","properties":{
   "jobId":{"type":"string","description":"Owned command job ID"}},
  "required":["jobId"],"additionalProperties":false}},
{"name":"run_command","description":"Run a shell command from the project directory. Use noninteractive commands; stdin/PTY is not provided. It may return a running job ID; poll command_status until finished. Jobs can last up to 30 minutes and stop when the app exits. Approval is required unless full access is selected.",
 "parameters":{"type":"object","properties":{
   "command":{"type":"string","description":"Shell command"},
   "yield_ms":{"type":"integer","minimum":0,"maximum":30000},
   "timeout_ms":{"type":"integer","minimum":1000,"maximum":1800000}},
  "required":["command"],"additionalProperties":false}}
])";

constexpr const char* kRunShellCommandTitle = "Run shell command";
constexpr const char* kAccessPolicyText = "Invalid chat access policy.";
/// The longest a poll or a first answer waits.
constexpr std::uint64_t kLongestWaitMs = 30'000;
/// How long "run_command" waits when the model names no time.
constexpr std::uint64_t kDefaultYieldMs = 1'000;
// How long "command_stop" waits for the job to end; if the time runs out first, the answer is the
// record as it stands then.
constexpr auto kStopWait = std::chrono::milliseconds(5'000);

// The static is filled at the first call, once even with several threads. A broken edit to the
// text above therefore shows up at that first call, not at build time.
const bj::array& parsed_definitions() {
  static const bj::array definitions = common::json::parse(kCommandToolDefinitions).value().as_array();
  return definitions;
}

/// The access code of a chat's access text; none for another text.
std::optional<files::ToolAccess> command_access(std::string_view access) {
  // The match is exact and case-sensitive: "Full" gives none, and the caller then refuses the call
  // instead of falling back to some default access.
  if (access == "read") return files::ToolAccess::ReadOnly;
  if (access == "ask" || access == "workspace") return files::ToolAccess::Approval;
  if (access == "full") return files::ToolAccess::Free;
  return std::nullopt;
}

// Arguments that are not an object give an empty text, so a malformed call still goes on to the
// manager, which judges the command or job ID. The result is its own string and does not depend on
// `arguments` afterwards.
std::string text_argument(const bj::value& arguments, std::string_view key) {
  const bj::object* object = arguments.if_object();
  return object ? std::string(common::json::text_member(*object, key)) : std::string();
}

/// A whole number of at least 0 (5000.0 counts as 5000); none for anything else.
std::optional<std::uint64_t> count_argument(const bj::value& arguments, std::string_view key) {
  const bj::object* object = arguments.if_object();
  const bj::value* value = object ? object->if_contains(key) : nullptr;
  if (!value) return std::nullopt;
  if (auto whole = common::json::as_u64_id(value)) return whole;
  // Reached when the value was not taken as a whole number above. 5000.0 passes and 5000.5 fails
  // the trunc test; the 1.8e19 bound stays below 2^64 (about 1.845e19), because casting a larger
  // double to 64 bits is undefined.
  if (const double* number = value->if_double();
      number && *number >= 0 && std::isfinite(*number) && std::trunc(*number) == *number && *number < 1.8e19) {
    return static_cast<std::uint64_t>(*number);
  }
  return std::nullopt;
}

/// The job's events as the chat's events, in order, on the run time.
files::CommandJobListener chat_listener(std::shared_ptr<core::ToolEventEmitter> emitter,
                                        boost::asio::any_io_executor strand) {
  // Without an emitter the job gets an empty listener; a lambda over a null emitter would
  // dereference it at the first event.
  if (!emitter) return nullptr;
  return [emitter = std::move(emitter), strand = std::move(strand)](files::CommandJobEvent event) {
    bj::object sent;
    if (event.change) {
      sent.emplace("type", core::page_event("file-change"));
      sent.emplace("change", files::serialize_file_change(*event.change));
    } else {
      sent.emplace("type", core::page_event("command-job"));
      sent.emplace("chatId", event.chat_id);
      sent.emplace("job", files::job_record_json(event.record));
    }
    // The manager's thread only posts; the emitter is called on the strand, one event at a time
    // and in the order of posting. The lambda is mutable so that `sent` can be moved out of it.
    boost::asio::post(strand, [emitter, sent = std::move(sent)]() mutable { emitter->emit_event(std::move(sent)); });
  };
}

/// Whether the user approved the command; the scope's cancellation counts before a decline.
Task<Status> ask_approval(const bj::value& arguments, const core::ToolCallContext& context) {
  // Starts as a refusal, so a context without a requester counts as declined and the command does
  // not run.
  bool approved = false;
  if (context.request_approval) {
    const bj::object* object = arguments.if_object();
    const bj::value* command = object ? object->if_contains("command") : nullptr;
    bj::object request;
    request.emplace("chatId", context.scope.chat_id);
    request.emplace("title", kRunShellCommandTitle);
    // The raw value goes to the user before anything has checked it: a command of 42 is shown as
    // the number 42, a missing one as null.
    request.emplace("detail", command ? *command : bj::value());
    request.emplace("path", context.scope.project_path);
    approved = co_await context.request_approval->request_approval(std::move(request), context.cancel);
  }
  if (auto live = core::ensure_not_cancelled(context.cancel); !live) co_return live;
  if (!approved) co_return std::unexpected(CoreError::invalid(core::kUserDeclinedText));
  co_return Status{};
}

/// Runs blocking manager work on the pool; none when the worker was lost.
template <class Work>
Task<std::optional<std::invoke_result_t<Work>>> on_pool(common::async::BlockingPool& pool, Work work) {
  // Three outcomes leave here: empty when the worker was lost, a held error when the manager
  // refused, a held value when it succeeded. Callers test both layers, as in `started &&
  // *started`.
  std::optional<std::invoke_result_t<Work>> result;
  try {
    result = co_await common::async::offload(pool, std::move(work));
  } catch (const boost::system::system_error&) {
    // The wait was aborted: the pool stopped before the worker ran.
  } catch (...) {
    // The worker ended abnormally: reported, and answered as lost.
    common::report_exception(std::current_exception());
  }
  co_return result;
}

/// The record of a found job after `wait` (none: answer at once), or the stored record.
Task<files::JobRecord> answer_for(files::FoundCommandJob found, std::optional<std::chrono::milliseconds> wait,
                                  std::optional<common::async::CancellationToken> cancel) {
  if (auto* stored = std::get_if<files::JobRecord>(&found)) co_return std::move(*stored);
  files::CommandJobPtr job = std::get<files::CommandJobPtr>(std::move(found));
  // A wait of 0 is skipped and the job is answered as it stands. `cancel` ends only this wait; it
  // is not a request to stop the job.
  if (wait && wait->count() > 0) co_await files::CommandJobManager::wait(job, wait, std::move(cancel));
  // Taken after the wait, so the record shows the job's state at the moment of answering, whether
  // it ended or the time ran out.
  co_return files::CommandJobManager::snapshot(*job);
}

}  // namespace command_tools_detail

CommandToolProvider::CommandToolProvider(std::shared_ptr<files::CommandJobManager> manager,
                                         common::async::BlockingPool& blocking_pool)
    : manager_(std::move(manager)), blocking_pool_(blocking_pool) {}

bj::array CommandToolProvider::definitions(const core::ToolScope&) {
  return command_tools_detail::parsed_definitions();
}

// The parameters are taken by value because the coroutine suspends: they live in its frame, which
// also keeps the references given to ask_approval valid while the user decides.
Task<Result<core::ToolOutcome>> CommandToolProvider::call(std::string name, bj::value arguments,
                                                          core::ToolCallContext context) {
  using namespace command_tools_detail;
  if (auto live = core::ensure_not_cancelled(context.cancel); !live) co_return std::unexpected(live.error());
  // The name is judged before the access, so an unknown tool gets the same answer at every access
  // text.
  if (name != kRunCommandTool && name != kCommandStatusTool && name != kCommandStopTool) {
    co_return std::unexpected(CoreError::invalid(kUnknownCommandToolText));
  }
  const auto access = command_access(context.scope.access);
  if (!access) co_return std::unexpected(CoreError::invalid(kAccessPolicyText));
  // Stays false at full access, where nobody is asked; the manager receives the access code beside
  // it.
  bool approved = false;
  if (name == kRunCommandTool) {
    if (*access == files::ToolAccess::ReadOnly) {
      co_return std::unexpected(CoreError::invalid(files::kReadOnlyAccessText));
    }
    if (*access == files::ToolAccess::Approval) {
      if (auto answer = co_await ask_approval(arguments, context); !answer) co_return std::unexpected(answer.error());
      approved = true;
    }
  }
  // The last check before the manager is involved; from here on a cancellation acts through
  // `token`.
  if (auto live = core::ensure_not_cancelled(context.cancel); !live) co_return std::unexpected(live.error());

  // The call's cancellation reaches the job only while this call works.
  common::async::CancellationToken token;
  common::async::CancelRegistration tie = context.cancel.on_cancel([token] { token.cancel(); });

  std::optional<std::expected<files::JobRecord, files::FileError>> answer;
  if (name == kRunCommandTool) {
    // The executor can be read only inside the coroutine, so the strand is made here and travels
    // with the listener to whichever thread reports.
    const auto executor = co_await boost::asio::this_coro::executor;
    files::CommandStart start;
    start.chat_id = context.scope.chat_id;
    start.project_id = context.scope.project_id;
    start.project_folder = context.scope.project_path;
    start.command = text_argument(arguments, "command");
    start.access = *access;
    start.approved = approved;
    start.timeout_ms = count_argument(arguments, "timeout_ms");
    start.cancel = token;
    start.listener = chat_listener(context.emit_event, common::async::fresh_strand(executor));
    // 45000 becomes 30000, a missing or negative value becomes 1000, and 0 answers at once.
    const auto yield_ms = std::min(count_argument(arguments, "yield_ms").value_or(kDefaultYieldMs), kLongestWaitMs);
    // Named first: g++ 12 destroys a by-value lambda temporary of a co_await twice.
    auto start_job = [manager = manager_, start = std::move(start)]() mutable { return manager->start(std::move(start)); };
    auto started = co_await on_pool(blocking_pool_, std::move(start_job));
    if (started && *started) {
      files::FoundCommandJob found(std::move(**started));
      // The wait gets no token of its own, since the job already carries it in `start.cancel`.
      answer = co_await answer_for(std::move(found), std::chrono::milliseconds(yield_ms), std::nullopt);
    } else if (started) {
      answer = std::unexpected(std::move(started->error()));
    }
  } else {
    // The ID and chat are copied into the lambda because it runs on a pool thread; the manager
    // needs the chat to refuse another chat's job.
    auto find_job = [manager = manager_, id = text_argument(arguments, "jobId"), chat = context.scope.chat_id] {
      return manager->find(id, chat);
    };
    auto found = co_await on_pool(blocking_pool_, std::move(find_job));
    if (found && *found) {
      if (name == kCommandStopTool) {
        // Only a live job is stopped; a stored record is answered as it is. The stop must come
        // before the wait, or the wait would merely watch the job run.
        if (auto* job = std::get_if<files::CommandJobPtr>(&**found)) files::CommandJobManager::stop(*job, false);
        answer = co_await answer_for(std::move(**found), kStopWait, std::nullopt);
      } else {
        const auto wait_ms = std::min(count_argument(arguments, "wait_ms").value_or(0), kLongestWaitMs);
        // Here the token goes to the wait alone, so cancelling a poll ends the poll and leaves the
        // job running.
        answer = co_await answer_for(std::move(**found), std::chrono::milliseconds(wait_ms), token);
      }
    } else if (found) {
      answer = std::unexpected(std::move(found->error()));
    }
  }
  // From here a later cancellation of the chat's turn no longer reaches a job that outlasted its
  // yield.
  tie.reset();
  // Still empty only when on_pool lost its worker.
  if (!answer) co_return std::unexpected(CoreError::service(kCommandWorkerStoppedText));
  if (!*answer) co_return std::unexpected(CoreError::service(std::move(answer->error().message)));
  co_return core::ToolOutcome{.result = files::job_record_json(**answer), .image = std::nullopt};
}

}  // namespace brackmoor::engine::command_jobs_unit
