/*
 * Runs the delegation tools by which a primary model hands work to a secondary one, waits for it
 * or stops it. run_worker_tool checks that the chat allows delegation, lists its worker jobs and
 * reads the wait time, then branches on the tool name. An assignment first claims a worker chat in
 * the workspace, then waits for a task slot and starts the job; if no job starts, the claim is
 * undone. Answers about a job pass through report_of, which also updates the running message, so
 * the page and the primary are told the same thing.
 */
#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/page_events.h"
#include "app-core/core/saving.h"
#include "app-core/multi_model/job_meta_json.h"
#include "app-core/multi_model/message_multi_model.h"
#include "app-core/multi_model/worker_assignment.h"
#include "app-core/multi_model/worker_report.h"
#include "app-core/mutate_base/helpers.h"
#include "app-core/records/resolved_model.h"
#include "app-core/subagents/delegation_run.h"
#include "app-core/subagents/delegation_tools.h"
#include "app-core/turn/native_events.h"
#include "app-core/turn/turn_state.h"
#include "common/json/json.h"
#include "common/text/ids.h"
#include "common/text/text.h"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <chrono>

namespace brackmoor::core {

namespace {

// Used when the call gives no wait_ms: five minutes.
constexpr std::uint64_t kDefaultWaitMs = 300000;
// The refusal text below spells this limit out, so the two must change together.
constexpr std::uint64_t kLongestWaitMs = 600000;
constexpr const char* kWaitMsText = "wait_ms must be a whole number from 0 to 600000.";
constexpr const char* kNoAssignmentText = "No secondary assignment exists in this chat yet. Use worker_assign.";
constexpr const char* kNotThisWorkerText = "That assignment does not belong to this chat's secondary worker.";
constexpr const char* kNoEarlierWorkerText =
    "There is no earlier worker conversation in this chat. Send a new assignment without follow_up.";

Result<std::uint64_t> read_wait_ms(const bj::object& args) {
  const bj::value* given = args.if_contains("wait_ms");
  // An explicit null counts as absent. Zero is within range, while 600001 is refused rather than
  // lowered to the limit.
  if (!given || given->is_null()) return kDefaultWaitMs;
  const std::optional<std::uint64_t> wait = common::json::as_u64_id(given);
  if (!wait || *wait > kLongestWaitMs) return std::unexpected(CoreError::invalid(kWaitMsText));
  return *wait;
}

/// The report of a job for the primary, after the running message took its state.
bj::value report_of(AppCore& core, const TurnState& turn, const SubagentJobSnapshot& job) {
  // Message and reply are built from the same converted value, so they cannot disagree about the
  // job's state.
  const bj::value value = job_meta_to_value(job);
  update_message_worker(core, turn.chat_id, turn.message_id, value);
  return worker_report_json(value);
}

// Keeps the registry's order, on which chosen_assignment relies when no id is given. The caller
// must have checked that core.subagents is set.
std::vector<SubagentJobSnapshot> worker_jobs_of(AppCore& core, const std::string& chat_id) {
  std::vector<SubagentJobSnapshot> jobs;
  for (SubagentJobSnapshot& job : core.subagents->list_subagent_jobs(chat_id)) {
    if (job.mode == "multi-model") jobs.push_back(std::move(job));
  }
  return jobs;
}

// Picks the job to wait for or stop. A string id must match one of this chat's worker jobs;
// without one, or with an id of another type, the first listed job is taken. In a chat with no
// jobs, a given id is refused as not belonging to it, and a missing id as having no assignment
// yet.
Result<std::string> chosen_assignment(const bj::object& args, const std::vector<SubagentJobSnapshot>& jobs) {
  std::string id;
  if (const bj::value* given = args.if_contains("id"); given && given->is_string()) {
    id = std::string(given->get_string());
  } else {
    if (jobs.empty()) return std::unexpected(CoreError::invalid(kNoAssignmentText));
    id = jobs.front().id;
  }
  const bool ours = std::any_of(jobs.begin(), jobs.end(), [&](const SubagentJobSnapshot& job) { return job.id == id; });
  if (!ours) return std::unexpected(CoreError::invalid(kNotThisWorkerText));
  return id;
}

/// The worker chat an assignment runs in and what it was before.
struct WorkerChat {
  std::string id;
  // Decides how a failed start is undone: a new chat is erased, an earlier one gets the three
  // fields below back.
  bool made = false;
  std::optional<Selection> selection;
  std::string access;
  std::optional<std::string> parent_message_id;
  // Place of this assignment in the worker's conversation, starting at 1.
  std::uint64_t number = 1;
};

// Guards against a remembered id whose chat was deleted, is no internal chat or hangs under
// another primary.
bool valid_worker_chat(const WorkspaceState& workspace, const Chat& primary, std::string_view id) {
  const Chat* chat = find_chat(workspace, id);
  return chat && chat->internal_agent && chat->parent_chat_id == primary.id;
}

// Undoes the claim made by worker_assign when no job started. If the chat has vanished in the
// meantime, nothing happens.
void restore_worker_chat(AppCore& core, const WorkerChat& worker) {
  with_workspace(core, [&](WorkspaceState& workspace) {
    if (worker.made) {
      std::erase_if(workspace.chats, [&](const Chat& chat) { return chat.id == worker.id; });
      return;
    }
    if (Chat* chat = find_chat(workspace, worker.id)) {
      chat->selection = worker.selection;
      chat->access = worker.access;
      chat->parent_message_id = worker.parent_message_id;
    }
  });
}

// Falls back to the id, so the job name and activity text have something to show for an unnamed
// model.
std::string model_name_of(const ResolvedModel& model) {
  return model.model.name.empty() ? model.model.id : model.model.name;
}

// Checks come first and change nothing; the claim on the worker chat follows, then the slot, the
// start and the wait. The jobs reference points into run_worker_tool's frame, which stays alive
// because that coroutine awaits this one.
Task<Result<bj::value>> worker_assign(std::shared_ptr<TurnState> turn, std::optional<CancelHandle> call_scope,
                                      bj::object args, std::uint64_t wait_ms,
                                      const std::vector<SubagentJobSnapshot>& jobs) {
  AppCore& core = *turn->core;
  // One assignment at a time: a second would claim the same worker chat on a follow-up, so the
  // primary is told to wait or stop first.
  for (const SubagentJobSnapshot& job : jobs) {
    if (is_working_subagent_status(job.status)) {
      co_return std::unexpected(CoreError::invalid(
          fmt::format("Secondary assignment {} is still {}. Use worker_wait to await it or worker_stop to cancel it "
                      "before assigning more work.",
                      job.id, job.status)));
    }
  }
  // The pair is moved out as a value, so it stays usable after the workspace step ends. An error
  // means it could not be resolved; an empty result means Multi-Model is off.
  auto pair = read_workspace(core, [&](const WorkspaceState& workspace) -> Result<ModelPair> {
    const Chat* chat = find_chat(workspace, turn->chat_id);
    if (!chat) return std::unexpected(CoreError::invalid("Chat not found."));
    auto resolved = resolve_multi_model_pair(workspace, *chat);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (!*resolved) return std::unexpected(CoreError::invalid(kMultiModelOffText));
    return std::move(**resolved);
  });
  if (!pair) co_return std::unexpected(std::move(pair.error()));
  auto assignment = read_assignment_arguments(args);
  if (!assignment) co_return std::unexpected(std::move(assignment.error()));

  // Finding or making the chat, noting its old settings and setting the new ones happen in one
  // workspace step, so no other step sees it half changed.
  auto worker = with_workspace(core, [&](WorkspaceState& workspace) -> Result<WorkerChat> {
    Chat* primary = find_chat(workspace, turn->chat_id);
    if (!primary) return std::unexpected(CoreError::invalid("Chat not found."));
    std::optional<std::string> remembered;
    if (primary->multi_model && primary->multi_model->worker_chat_id &&
        valid_worker_chat(workspace, *primary, *primary->multi_model->worker_chat_id)) {
      // Stays empty when the stored id fails the check, so a follow-up is refused instead of
      // running in the wrong chat.
      remembered = primary->multi_model->worker_chat_id;
    }
    WorkerChat out;
    if (assignment->follow_up) {
      if (!remembered) return std::unexpected(CoreError::invalid(kNoEarlierWorkerText));
      out.id = *remembered;
    } else {
      // Without follow_up a new chat is made even if an earlier one is remembered, so the worker
      // starts with an empty conversation. Its parent ids tie it to the primary's chat and
      // message.
      Chat chat = new_chat_record();
      chat.id = common::text::new_uuid_v4();
      chat.project_id = turn->project.id;
      chat.title = "Secondary \u00b7 " + assignment->title;
      chat.access = turn->access;
      chat.created_at = now_timestamp();
      chat.parent_chat_id = turn->chat_id;
      chat.parent_message_id = turn->message_id;
      chat.internal_agent = true;
      chat.multi_model_worker = true;
      out.id = chat.id;
      out.made = true;
      workspace.chats.push_back(std::move(chat));
    }
    // One lookup by id serves both the remembered chat and the one just added.
    Chat* chat = find_chat(workspace, out.id);
    // The old values must be copied before the lines below overwrite them, or restore_worker_chat
    // would have nothing to put back.
    out.selection = chat->selection;
    out.access = chat->access;
    out.parent_message_id = chat->parent_message_id;
    // A follow-up too runs with the pair's current secondary model and this turn's access, not
    // those of the earlier assignment.
    chat->selection = Selection{.provider_id = pair->secondary.provider.id,
                                .model_id = pair->secondary.model.id,
                                .effort = pair->secondary.effort};
    chat->access = turn->access;
    chat->parent_message_id = turn->message_id;
    // Each user message in the worker chat counts as one earlier assignment: two of them make this
    // number 3, and a new chat gives 1.
    out.number = 1 + static_cast<std::uint64_t>(std::count_if(chat->messages.begin(), chat->messages.end(),
                                                              [](const Message& m) { return m.role == "user"; }));
    return out;
  });
  if (!worker) co_return std::unexpected(std::move(worker.error()));

  const std::string model_name = model_name_of(pair->secondary);
  // The model name is cut first so that a long one cannot crowd out the title. The separators take
  // 15 characters and the name up to 36, which leaves about 29 of the 80 for the title.
  std::string job_name = "Secondary \u00b7 " + std::string(common::text::truncate_scalars(model_name, 36)) +
                         " \u00b7 " + assignment->title;
  job_name = std::string(common::text::truncate_scalars(job_name, 80));
  const bj::value primary_record = message_model_meta(pair->primary);
  SubagentRequest request{.assignment = worker->number,
                          .parent_chat_id = turn->chat_id,
                          .project_id = turn->project.id,
                          .prompt = secondary_worker_prompt(primary_record, *assignment, worker->number),
                          .effort = pair->secondary.effort,
                          .chat_id = worker->id,
                          .name = job_name,
                          .provider_id = pair->secondary.provider.id,
                          .provider_name = pair->secondary.provider.name,
                          .model_id = pair->secondary.model.id,
                          .model_name = model_name,
                          .multi_model = true};
  // The job is tied to the turn's cancel handle. reuse_chat is true for a follow-up, whose chat
  // existed before this call.
  SubagentStartOptions options{.parent_scope = turn->cancel, .worker = true, .reuse_chat = !worker->made};

  const auto started_at = std::chrono::steady_clock::now();
  // The slot wait and the later wait for the result share one budget of wait_ms, counted from
  // started_at.
  const auto deadline = started_at + std::chrono::milliseconds(wait_ms);
  std::shared_ptr<SubagentService> service = core.subagents;
  // The slot wait watches the turn's cancel handle and, when the call has its own, that one too,
  // placed first.
  std::vector<CancelHandle> scopes{turn->cancel};
  if (call_scope) scopes.insert(scopes.begin(), *call_scope);
  auto slot = co_await service->wait_for_task_slot(deadline, std::move(scopes));
  // A placeholder error, replaced once a slot is free. A failed or timed-out slot wait returns
  // before it would be read.
  Result<SubagentJobSnapshot> started = std::unexpected(CoreError::invalid(""));
  if (slot && *slot == TaskSlot::Free) {
    started = service->start_subagent(box_worker_launcher(turn->core), std::move(request), std::move(options));
  }
  if (!slot || *slot == TaskSlot::TimedOut || !started) {
    // Runs ahead of every return in this branch, so a failed attempt leaves neither an empty
    // worker chat nor changed settings behind.
    restore_worker_chat(core, *worker);
    if (!slot) co_return std::unexpected(std::move(slot.error()));
    // A full queue is answered as a normal result with a status, not as a tool error. The text
    // gives whole seconds: a wait_ms of 300000 reads as 300, and 1500 as 1.
    if (*slot == TaskSlot::TimedOut) {
      bj::object timed_out;
      timed_out.emplace("status", "waiting-for-capacity");
      timed_out.emplace("finished", true);
      timed_out.emplace(
          "error", fmt::format("All {} app-wide task slots stayed busy for {} seconds. No assignment was started and no "
                               "worker tokens were used. Try again later, stop another task, or ask the user to raise "
                               "the limit in Configuration \u2192 Subagents.",
                               service->concurrency_limit(), wait_ms / 1000));
      co_return bj::value(std::move(timed_out));
    }
    co_return std::unexpected(std::move(started.error()));
  }
  // The new chat is remembered only after its job has started, so a failed start keeps the earlier
  // worker available for follow-ups. A follow-up's chat is remembered already.
  if (worker->made) {
    with_workspace(core, [&](WorkspaceState& workspace) {
      if (Chat* primary = find_chat(workspace, turn->chat_id); primary && primary->multi_model) {
        primary->multi_model->worker_chat_id = worker->id;
      }
    });
  }
  bj::object activity;
  activity.emplace("type", page_event("activity"));
  activity.emplace("title", "Secondary assignment started");
  activity.emplace("detail", fmt::format("{} \u2192 {} via {}{}", assignment->title, model_name,
                                         pair->secondary.provider.name,
                                         pair->secondary.effort.empty()
                                             ? std::string()
                                             : fmt::format(" ({} effort)", pair->secondary.effort)));
  activity.emplace("status", "completed");
  apply_native_event(turn, std::move(activity));
  // Puts the started job on the message before the long wait, so it is recorded even if that wait
  // fails. The save's result is dropped, and the assignment goes on regardless.
  update_message_worker(core, turn->chat_id, turn->message_id, job_meta_to_value(*started));
  (void)co_await save_workspace(turn->core);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at).count();
  // Compared before subtracting, because an unsigned difference below zero would wrap to a huge
  // wait. With wait_ms 300000 and 20000 ms spent so far, 280000 remain; once the budget is used
  // up, the wait is 0.
  const std::uint64_t remaining =
      static_cast<std::uint64_t>(elapsed) >= wait_ms ? 0 : wait_ms - static_cast<std::uint64_t>(elapsed);
  auto waited = co_await service->wait_for_subagent(turn->chat_id, started->id, remaining, call_scope, wait_ms);
  // A failed wait does not undo the assignment: the job was started and its chat stays.
  if (!waited) co_return std::unexpected(std::move(waited.error()));
  co_return report_of(core, *turn, *waited);
}

}  // namespace

Task<Result<bj::value>> run_worker_tool(std::shared_ptr<TurnState> turn, std::optional<CancelHandle> call_scope,
                                        std::string name, bj::object args) {
  AppCore& core = *turn->core;
  // The order matters: the registry pointer is tested before the workspace is read, and the calls
  // below use it unchecked. An internal agent's turn is refused, so a worker cannot assign work to
  // workers of its own.
  const bool enabled = !turn->internal_agent && core.subagents && read_workspace(core, [&](const WorkspaceState& workspace) {
    const Chat* chat = find_chat(workspace, turn->chat_id);
    return chat && !chat->internal_agent && chat->multi_model && chat->multi_model->enabled;
  });
  if (!enabled) co_return std::unexpected(CoreError::invalid(kMultiModelOffText));
  const std::vector<SubagentJobSnapshot> jobs = worker_jobs_of(core, turn->chat_id);
  // Read before the branch, so a bad wait_ms is refused for worker_stop as well, although stopping
  // does not use it.
  auto wait_ms = read_wait_ms(args);
  if (!wait_ms) co_return std::unexpected(std::move(wait_ms.error()));
  if (name == "worker_assign") co_return co_await worker_assign(std::move(turn), std::move(call_scope), std::move(args), *wait_ms, jobs);
  auto id = chosen_assignment(args, jobs);
  if (!id) co_return std::unexpected(std::move(id.error()));
  std::shared_ptr<SubagentService> service = core.subagents;
  if (name == "worker_stop") {
    // Answers from the snapshot that the stop returns, without waiting for the job to settle.
    auto stopped = service->stop_subagent(*id, turn->chat_id);
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
    co_return report_of(core, *turn, *stopped);
  }
  // Any name other than worker_assign and worker_stop ends up here as a wait. No slot is needed
  // for it, so the full wait_ms goes to the job.
  auto waited = co_await service->wait_for_subagent(turn->chat_id, *id, *wait_ms, call_scope, *wait_ms);
  if (!waited) co_return std::unexpected(std::move(waited.error()));
  co_return report_of(core, *turn, *waited);
}

}  // namespace brackmoor::core
