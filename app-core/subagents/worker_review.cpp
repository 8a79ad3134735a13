/*
 * Holds a turn open while a Multi-Model worker of its chat is still working, and stops such
 * workers when the turn ends badly. begin_worker_review hands the turn two hooks: one runs after
 * the primary's rounds, the other at the turn's end. The first looks up a working job, waits for
 * it, appends its report to the conversation and runs more rounds, then looks again. Progress is
 * kept on the turn's message, which carries the continuation count and the worker's state. An
 * error returned from the first hook is how a worker that outlasts the reviews reaches the turn.
 */
#include "app-core/subagents/worker_review.h"

#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/page_events.h"
#include "app-core/core/subagent_service.h"
#include "app-core/core/turn_neighbours.h"
#include "app-core/turn/native_events.h"
#include "app-core/turn/tool_calls.h"
#include "app-core/turn/turn_state.h"
#include "common/json/json.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace brackmoor::core {

namespace {

namespace json = common::json;

/// The first Multi-Model worker job that still works, if any.
std::optional<SubagentJobSnapshot> active_worker_job(AppCore& core, const std::string& chat_id) {
  // Without a job registry there is nothing to review, so the caller's loop ends at once with
  // success.
  if (!core.subagents) return std::nullopt;
  // The list is returned by value, so moving a job out of it leaves the registry untouched.
  for (SubagentJobSnapshot& job : core.subagents->list_subagent_jobs(chat_id)) {
    if (job.mode == "multi-model" && is_working_subagent_status(job.status)) return std::move(job);
  }
  return std::nullopt;
}

/// Counts one more review continuation on the turn's message; its content.
std::string count_review_continuation(AppCore& core, const TurnState& turn) {
  // Stays empty when the chat or message is gone; the review then goes on without a stored count.
  std::string content;
  with_workspace(core, [&](WorkspaceState& workspace) {
    Chat* chat = find_chat(workspace, turn.chat_id);
    Message* message = chat ? find_message(*chat, turn.message_id) : nullptr;
    if (!message) return;
    const bj::value* earlier = message->extra.if_contains("reviewContinuations");
    std::uint64_t count = 1;
    // A JSON integer may be held signed or unsigned, so both kinds are read. A missing, negative
    // or non-integer value restarts the count at 1; a stored 2 becomes 3.
    if (earlier && earlier->is_int64() && earlier->get_int64() >= 0) count = earlier->get_int64() + 1;
    if (earlier && earlier->is_uint64()) count = earlier->get_uint64() + 1;
    message->extra["reviewContinuations"] = count;
    content = message->content;
  });
  return content;
}

/// Keeps the response open while the Multi-Model worker still runs: waits
/// for it host-side and resumes the primary with its report, at most three
/// times; a worker still running after that is stopped.
Task<Status> review_running_workers(const TurnView& view, TurnRounds& rounds) {
  // The coroutine holds its own shared pointers, so the turn and core stay alive across each
  // suspension below.
  const std::shared_ptr<TurnState> turn = view.state;
  const std::shared_ptr<AppCore> core = turn->core;
  // With a limit of 3 the loop has four passes: 1 to 3 wait and resume the primary, and pass 4 is
  // reached with a worker still running just to stop it. The job is looked up afresh on each pass,
  // because the resumed primary may have assigned new work.
  for (std::uint32_t n = 1; n <= kMaxReviewContinuations + 1; ++n) {
    std::optional<SubagentJobSnapshot> job = active_worker_job(*core, turn->chat_id);
    if (!job) co_return Status{};
    if (n == kMaxReviewContinuations + 1) {
      // A stop that fails returns its own error in place of the message below.
      if (auto stopped = core->subagents->stop_subagent(job->id, turn->chat_id); !stopped) {
        co_return std::unexpected(std::move(stopped.error()));
      }
      (void)co_await wait_for_subagent_settled(core->subagents, turn->chat_id, job->id,
                                               std::chrono::milliseconds{15000}, std::nullopt);
      // Returned as an error although the stop succeeded, so the turn does not complete as if the
      // work had been reviewed.
      co_return std::unexpected(CoreError::invalid(fmt::format(
          "The Primary ended its response {} times while the Secondary assignment \u201c{}\u201d was still running. "
          "Wrenhollow stopped the assignment so no work continues unreviewed. Review its changes in the change list, "
          "then send a follow-up or choose a different Primary model.",
          kMaxReviewContinuations, job->name)));
    }
    emit_activity(
        turn, kWaitingForWorkerTitle,
        fmt::format("The primary finished while \u201c{}\u201d was still running. Waiting host-side (no model "
                    "requests) so its result is reviewed before this response completes; stop the response "
                    "to cancel it.",
                    job->name),
        "running");
    SubagentJobSnapshot snapshot = *job;
    // One wait lasts at most 600000 ms, so a worker that is still working after ten minutes is
    // waited for again. The turn's cancel handle is passed along, and a failed wait ends the
    // review with its error.
    while (is_working_subagent_status(snapshot.status)) {
      auto waited = co_await wait_for_subagent_settled(core->subagents, turn->chat_id, snapshot.id,
                                                       std::chrono::milliseconds{600000}, turn->cancel);
      if (!waited) co_return std::unexpected(std::move(waited.error()));
      // No snapshot came back, so the last known one is reported, even if its status still reads
      // as working.
      if (!*waited) break;
      snapshot = std::move(**waited);
    }
    // The message's worker record and the report are built from this one value, so the page and
    // the primary see the same state.
    const bj::value job_value = core->turn_neighbours->job_meta_to_value(snapshot);
    core->turn_neighbours->update_message_worker(*core, turn->chat_id, turn->message_id, job_value);
    const bj::object report = core->turn_neighbours->worker_report_json(job_value);
    bj::object status;
    status.emplace("type", page_event("status"));
    status.emplace("label", kReviewingWorkerTitle);
    status.emplace("detail", fmt::format("{} \u00b7 {}", snapshot.name, snapshot.status));
    apply_native_event(turn, std::move(status));
    emit_activity(turn, kReviewingWorkerTitle,
                  fmt::format("Internal review continuation {} of {}: \u201c{}\u201d ended {}.", n,
                              kMaxReviewContinuations, snapshot.name, snapshot.status),
                  "completed");
    // Must come before the rounds resume: it returns the text the message holds at this point,
    // which may be needed as the assistant entry below.
    const std::string content = count_review_continuation(*core, *turn);
    bj::array& messages = rounds.messages();
    if (!messages.empty()) {
      // The report goes in as a user message, so an assistant entry is put before it if the
      // conversation ends otherwise. After a closing "tool" entry, for example, the order becomes
      // tool, assistant, user. An empty conversation gets the user message alone.
      const bj::object* last = messages.back().if_object();
      const bool assistant_last = last && json::text_member(*last, "role") == "assistant";
      if (!assistant_last) messages.push_back(bj::object{{"role", "assistant"}, {"content", content}});
    }
    messages.push_back(bj::object{{"role", "user"}, {"content", review_continuation_prompt(report, n)}});
    // Sent before the rounds start, so the blank line comes ahead of the resumed primary's text.
    apply_native_event(turn, bj::object{{"type", page_event("delta")}, {"delta", "\n\n"}});
    if (auto resumed = co_await rounds.run_rounds(); !resumed) co_return resumed;
  }
  co_return Status{};
}

/// Stops the chat's working Multi-Model workers and waits for each.
Task<void> stop_multi_model_workers(std::shared_ptr<AppCore> core, std::string chat_id) {
  // Takes its arguments by value because the coroutine suspends between waits and must own them.
  const std::vector<std::string> stopped = stop_chat_subagents(core->subagents.get(), chat_id, true, false);
  // The waits run one after another with up to 15000 ms each, so three stopped workers can hold
  // the turn's end for 45 seconds. Their results are dropped: a worker that does not settle in
  // time raises no error here.
  for (const std::string& job_id : stopped) {
    (void)co_await wait_for_subagent_settled(core->subagents, chat_id, job_id,
                                             std::chrono::milliseconds{kWorkerSettleWaitMs}, std::nullopt);
  }
}

// A turn that ended well needs no stop, since its review returns success after finding no working
// worker.
Task<void> end_worker_review(const TurnView& turn, bool ended_well) {
  if (!ended_well) co_await stop_multi_model_workers(turn.core, turn.chat_id);
}

}  // namespace

// n counts from 1, so the first prompt opens with "continuation 1 of 3". The report is embedded as
// indented JSON.
std::string review_continuation_prompt(const bj::value& report, std::uint32_t n) {
  return fmt::format(
      "[Internal review continuation {} of {} \u2014 not a new user request]\nYou ended your response while the "
      "Secondary assignment was still running. Wrenhollow waited for it host-side. Its final report is below. Review "
      "it, verify important claims with your own tools, send a follow-up assignment if corrections are needed, and "
      "then give the user your final response. Do not end again while an assignment is running.\n\nWorker report:\n{}",
      n, kMaxReviewContinuations, common::json::to_pretty_string(report));
}

// Whether the turn takes part is settled once, here: without a Multi-Model record neither hook is
// installed.
std::optional<TurnPart> begin_worker_review(const TurnView& turn, const std::string&) {
  if (!turn.state->multi_model) return std::nullopt;
  TurnPart part;
  part.after_rounds = review_running_workers;
  part.at_end = end_worker_review;
  return part;
}

}  // namespace brackmoor::core
