/*
 * Runs allowance waits as passes: a periodic task and direct callers both enter
 * start_allowance_waits, where a flag in the run state admits one pass at a time. A pass snapshots
 * the chat ids and settings, then visits the chats one after another. A visit to an unpaused chat
 * may store a pause and cancel its running turn; a visit to a paused chat drops the pause, keeps
 * waiting or resumes. The stored pause carries what later visits compare: context key, account
 * key, last message id and reset times. Because awaits separate the steps of a visit, state read
 * earlier is read again before the chat is resumed.
 */
#include "app-core/prompt_queue/allowance_waits_loop.h"

#include "app-core/cancel/cancel.h"
#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/saving.h"
#include "app-core/core/usage_ledger_host.h"
#include "app-core/prompt_queue/allowance_pause.h"
#include "common/async/timeouts.h"
#include "common/text/provider_protocol.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <utility>

namespace brackmoor::core {

namespace {

std::optional<AccountReading> reading_for(AppCore& core, const std::string& provider_id) {
  auto value = core.host->role<UsageLedgerHost>().provider_account_limits(provider_id);
  if (!value) return std::nullopt;
  return account_reading_from_value(*value);
}

// Hands out a copy, so that a visit can later compare it with the chat's current pause and still
// pass it on after the chat's own pause is cleared.
std::optional<QuotaPause> pause_of(AppCore& core, std::string_view chat_id) {
  return read_workspace(core, [&](const WorkspaceState& workspace) -> std::optional<QuotaPause> {
    const Chat* chat = find_chat(workspace, chat_id);
    if (!chat || !chat->quota_pause) return std::nullopt;
    return *chat->quota_pause;
  });
}

std::optional<std::string> last_message_id(AppCore& core, std::string_view chat_id) {
  return read_workspace(core, [&](const WorkspaceState& workspace) -> std::optional<std::string> {
    const Chat* chat = find_chat(workspace, chat_id);
    if (!chat || chat->messages.empty()) return std::nullopt;
    return chat->messages.back().id;
  });
}

// Does nothing when the chat has been removed since the caller last looked.
void put_pause(AppCore& core, std::string_view chat_id, QuotaPause pause) {
  with_workspace(core, [&](WorkspaceState& workspace) {
    if (Chat* chat = find_chat(workspace, chat_id)) chat->quota_pause = std::move(pause);
  });
}

/// The Multi-Model worker's assignment as the pause keeps it.
bj::object assignment_of(AppCore& core, const SubagentJobSnapshot& job) {
  // Paths are gathered in message order, and a file changed twice appears twice. A worker chat
  // that is gone gives an empty array, not a failure.
  bj::array paths = read_workspace(core, [&](const WorkspaceState& workspace) {
    bj::array found;
    const Chat* worker = find_chat(workspace, job.chat_id);
    if (!worker) return found;
    for (const Message& message : worker->messages) {
      if (!message.changes) continue;
      for (const bj::value& change : *message.changes) {
        const bj::object* entry = change.if_object();
        if (!entry) continue;
        if (const bj::value* path = entry->if_contains("path")) found.push_back(*path);
      }
    }
    return found;
  });
  bj::object assignment;
  assignment["jobId"] = job.id;
  assignment["workerChatId"] = job.chat_id;
  assignment["assignment"] = job.assignment ? bj::value(*job.assignment) : bj::value(nullptr);
  assignment["name"] = job.name;
  assignment["model"] = job.model_name ? bj::value(*job.model_name) : bj::value(nullptr);
  assignment["completedChangePaths"] = std::move(paths);
  return assignment;
}

/// Saves, then tells the window; the failed save otherwise.
Task<Status> save_and_broadcast(std::shared_ptr<AppCore> core) {
  auto saved = co_await save_workspace(core);
  if (!saved) co_return saved;
  co_await broadcast_quota_waiting(core);
  co_return Status{};
}

}  // namespace

AllowanceWaitLoop::AllowanceWaitLoop(AllowanceWaitTiming timing) : timing_(std::move(timing)) {
  // now_ms is called without a check during visits, and calling an empty std::function throws, so
  // the default is filled in here.
  if (!timing_.now_ms) timing_.now_ms = [] { return now_millis(); };
}

void AllowanceWaitLoop::spawn_allowance_task(std::shared_ptr<AppCore> core) {
  AppCore& target = *core;
  std::weak_ptr<AppCore> weak = core;
  core.reset();
  // Weakly held across the sleeps, so the task never keeps a closed core.
  spawn_core_task(target, [](AllowanceWaitLoop* loop, std::weak_ptr<AppCore> weak,
                             std::chrono::steady_clock::duration period) -> Task<void> {
    // The loop, the weak pointer and the period come in as parameters because parameters live in
    // the coroutine frame, while captures would die with the temporary lambda.
    for (;;) {
      // Sleeping comes first, so the first pass starts one period after the spawn. A false result
      // from the sleep ends the task.
      if (!co_await common::async::sleep_for_quietly(period)) co_return;
      auto core = weak.lock();
      if (!core) co_return;
      if (with_run_state(*core, [](const RunState& run) { return run.closing; })) co_return;
      (void)co_await loop->start_allowance_waits(std::move(core));
    }
  }(this, std::move(weak), timing_.period));
}

Task<Status> AllowanceWaitLoop::start_allowance_waits(std::shared_ptr<AppCore> core) {
  // The test and the setting of the flag share one hold of the run state; split in two, a periodic
  // pass and a direct call could both start. A skipped pass answers the same success as a
  // completed one.
  const bool start = with_run_state(*core, [](RunState& run) {
    if (run.allowance_waits_running || !run.ready || run.locked || run.closing) return false;
    run.allowance_waits_running = true;
    return true;
  });
  if (!start) co_return Status{};
  auto result = co_await run_allowance_waits(core);
  // Cleared after a failed pass as well; left set, it would turn away later passes.
  with_run_state(*core, [](RunState& run) { run.allowance_waits_running = false; });
  co_return result;
}

Task<Status> AllowanceWaitLoop::run_allowance_waits(std::shared_ptr<AppCore> core) {
  struct Start {
    std::vector<std::string> chat_ids;
    bool smart = false;
    double threshold = 0;
  };
  // Ids are copied because the chat list may change while visits await. The switch and the
  // threshold stay fixed for the whole pass, which is why the switch is read again before a
  // resume.
  Start start = read_workspace(*core, [](const WorkspaceState& workspace) {
    Start found;
    for (const Chat& chat : workspace.chats) {
      if (!chat.internal_agent && !chat.internal_native) found.chat_ids.push_back(chat.id);
    }
    found.smart = workspace.usage_limits.smart_auto_complete;
    found.threshold = static_cast<double>(workspace.usage_limits.pause_at_percent);
    return found;
  });
  for (std::string& chat_id : start.chat_ids) {
    auto visited = co_await visit_chat(core, std::move(chat_id), start.smart, start.threshold);
    // A failed visit ends the pass, so the chats after it wait for a later one.
    if (!visited) co_return visited;
  }
  co_return Status{};
}

Task<Status> AllowanceWaitLoop::visit_chat(std::shared_ptr<AppCore> core, std::string chat_id, bool smart,
                                           double threshold) {
  // Gather.
  const std::optional<QuotaPause> pause = pause_of(*core, chat_id);
  const std::optional<std::string> last_id = last_message_id(*core, chat_id);
  const std::optional<PauseContext> context = chat_pause_context(*core, chat_id);
  // One role on a provider with an account allowance is enough to make the chat eligible.
  bool account_role = false;
  if (context) {
    for (const RoleModel& role : context->roles) {
      account_role = account_role || common::text::has_account_allowance(role.model.provider.protocol);
    }
  }
  if (!context || !smart || !account_role) {
    // With the switch off, no context or no such role, there is no allowance to wait for, so an
    // existing pause is dropped. The save and broadcast happen only if clearing reports a change.
    if (pause && clear_quota_pause(*core, chat_id)) co_return co_await save_and_broadcast(core);
    co_return Status{};
  }

  if (!pause) {
    // Pause a running turn whose allowance reached the threshold.
    const bool running = with_run_state(*core, [&](const RunState& run) {
      auto found = run.running.find(chat_id);
      // A turn that is still being prepared is passed over; a later pass can pause it.
      return found != run.running.end() && found->second.prepared;
    });
    if (!running) co_return Status{};
    // Takes the first multi-model job still running or stopping. Without one, roles other than
    // primary are skipped below, since nothing is using their allowance for this chat.
    std::optional<SubagentJobSnapshot> worker;
    if (core->subagents) {
      for (SubagentJobSnapshot& job : core->subagents->list_subagent_jobs(chat_id)) {
        if (job.mode == "multi-model" && (job.status == "running" || job.status == "stopping")) {
          worker = std::move(job);
          break;
        }
      }
    }
    for (const RoleModel& role : context->roles) {
      if (!common::text::has_account_allowance(role.model.provider.protocol)) continue;
      if (role.role != "primary" && !worker) continue;
      const std::int64_t now = timing_.now_ms();
      const std::optional<AccountReading> reading = reading_for(*core, role.model.provider.id);
      if (!reading || !reading->account_key) continue;
      const auto exhausted = exhausted_limit_windows(reading, model_limit_name(role.model.model), threshold, now);
      // There must be an exhausted window, and each must have a reset time: a window without one
      // would hold the paused chat at the reset check below on every pass. With resets of 5000 and
      // none, timed ends false and the role is skipped.
      bool timed = !exhausted.empty();
      for (const LimitReadingWindow& window : exhausted) timed = timed && window.resets_at.has_value();
      if (!timed) continue;

      QuotaPause made;
      made.context_key = context->context_key;
      made.account_key = reading->account_key;
      for (const LimitReadingWindow& window : exhausted) made.windows.push_back(PauseWindow{window.id, window.resets_at});
      // This id was read at the start of the visit. A message added after that makes it differ on
      // a later visit, which drops the pause.
      made.last_message_id = last_id;
      made.paused_at = now;
      made.role = role.role;
      made.provider_id = role.model.provider.id;
      // Records the selection of all the context's roles, not just the one that ran out.
      bj::array roles;
      for (const RoleModel& each : context->roles) {
        bj::object entry;
        entry["role"] = each.role;
        entry["selection"] = selection_to_value(resolved_selection(each.model));
        roles.emplace_back(std::move(entry));
      }
      made.roles = bj::value(std::move(roles));
      if (worker) made.assignment = bj::value(assignment_of(*core, *worker));
      put_pause(*core, chat_id, std::move(made));

      // The pause is in the chat before the turn ends, so its end starts no queued prompt.
      std::optional<CancelHandle> scope = with_run_state(*core, [&](const RunState& run) -> std::optional<CancelHandle> {
        auto found = run.running.find(chat_id);
        if (found == run.running.end()) return std::nullopt;
        return found->second.scope;
      });
      // The handle is copied out first and cancelled after the run state is released. If the turn
      // ended meanwhile there is nothing to cancel, but the pause stays.
      if (scope) cancel_with_reason(*scope, kAllowancePauseReason);
      (void)stop_chat_subagents(core->subagents.get(), chat_id, false, false);
      // The first role that qualifies settles the visit, so a chat gets one pause even if several
      // roles are exhausted.
      co_return co_await save_and_broadcast(core);
    }
    co_return Status{};
  }

  // A paused chat.
  if (pause->context_key != context->context_key || pause->last_message_id != last_id) {
    (void)clear_quota_pause(*core, chat_id);
    co_return co_await save_and_broadcast(core);
  }
  // The cancelled turn may still be winding down; the chat is not considered for resuming until it
  // has left the running set.
  if (with_run_state(*core, [&](const RunState& run) { return run.running.contains(chat_id); })) co_return Status{};

  // The list cannot be empty here, because an eligible role was found in it above. The first role
  // serves when the pause names no provider or none of the roles uses it any more.
  const RoleModel* role = &context->roles.front();
  if (pause->provider_id) {
    for (const RoleModel& each : context->roles) {
      if (each.model.provider.id == *pause->provider_id) {
        role = &each;
        break;
      }
    }
  }
  const std::string provider_id = role->model.provider.id;
  std::int64_t now = timing_.now_ms();
  const std::optional<AccountReading> reading_a = reading_for(*core, provider_id);
  // A different account makes the recorded windows meaningless, so the pause goes. A stale or
  // failed reading, or one without an account key, is no proof of a switch.
  if (reading_a && !reading_a->error && now - reading_a->checked_at <= kFreshReadingMs && reading_a->account_key &&
      reading_a->account_key != pause->account_key) {
    (void)clear_quota_pause(*core, chat_id);
    co_return co_await save_and_broadcast(core);
  }
  // All windows must have passed. With now at 5000, resets of 4000 and 6000 keep the chat waiting;
  // at 6000 both count as passed.
  for (const PauseWindow& window : pause->windows) {
    if (!window.resets_at || *window.resets_at > static_cast<double>(now)) co_return Status{};
  }

  // Limits refresh requests to one a minute per chat. A request at 100,000 stores 160,000, so a
  // pass at 115,000 skips it and one at 160,000 asks again. The time is stored before the request,
  // so a failed one counts too.
  const bool refresh_due = with_run_state(*core, [&](RunState& run) {
    auto found = run.allowance_refresh_after.find(chat_id);
    const std::int64_t after = found == run.allowance_refresh_after.end() ? 0 : found->second;
    if (now < after) return false;
    run.allowance_refresh_after[chat_id] = now + 60'000;
    return true;
  });
  if (refresh_due) co_await core->host->role<UsageLedgerHost>().refresh_provider_account_limits(provider_id);

  // The refresh may have taken a while, and the user may have changed the chat or settings
  // meanwhile. The gate, the pause, the context and the switch must all still hold, or the visit
  // ends without acting.
  const std::optional<QuotaPause> again = pause_of(*core, chat_id);
  if (!automatic_work_allowed(*core) || !again || *again != *pause) co_return Status{};
  const std::optional<PauseContext> context_again = chat_pause_context(*core, chat_id);
  if (!context_again || context_again->context_key != context->context_key) co_return Status{};
  if (!read_workspace(*core, [](const WorkspaceState& workspace) { return workspace.usage_limits.smart_auto_complete; })) {
    co_return Status{};
  }

  const std::optional<AccountReading> reading_b = reading_for(*core, provider_id);
  const std::string name = model_limit_name(role->model.model);
  // Taken anew after the await, so the age of the second reading is not measured against an old
  // clock value.
  now = timing_.now_ms();
  const bool renewed = allowance_renewed(reading_b, *pause, name, threshold, now);
  // The order matters: a renewed allowance can only be waiting for other work, and a stale or
  // failed reading is reported before a missing account key.
  const char* reason = kWaitRenewalText;
  if (renewed) {
    reason = kWaitOtherWorkText;
  } else if (!reading_b || reading_b->error || now - reading_b->checked_at > kFreshReadingMs) {
    reason = kWaitFreshReadingText;
  } else if (!reading_b->account_key) {
    reason = kWaitVerifyAccountText;
  }
  const std::string project_id = read_workspace(*core, [&](const WorkspaceState& workspace) {
    const Chat* chat = find_chat(workspace, chat_id);
    return chat ? chat->project_id : std::string();
  });
  const bool busy = other_work_running(*core, context->roles, project_id);

  if (renewed && !busy) {
    (void)clear_quota_pause(*core, chat_id);
    if (auto saved = co_await save_workspace(core); !saved) co_return saved;
    // The save is an await, so the gate is asked again before the turn starts.
    if (automatic_work_allowed(*core)) {
      co_await broadcast_quota_waiting(core);
      resume_paused_chat(core, chat_id, *pause);
      co_return Status{};
    }
    // The gate closed meanwhile: the chat keeps waiting.
    put_pause(*core, chat_id, *pause);
    // The previous save wrote the chat without its pause, so the restored pause needs a save of
    // its own.
    co_return co_await save_workspace(core);
  }

  // Reports a change only when the text differs, so passes with the same reason do not broadcast
  // again. The reason is set in memory and not saved here.
  const bool changed = with_workspace(*core, [&](WorkspaceState& workspace) {
    Chat* chat = find_chat(workspace, chat_id);
    if (!chat || !chat->quota_pause || chat->quota_pause->wait_reason == reason) return false;
    chat->quota_pause->wait_reason = reason;
    return true;
  });
  if (changed) co_await broadcast_quota_waiting(core);
  co_return Status{};
}

}  // namespace brackmoor::core
