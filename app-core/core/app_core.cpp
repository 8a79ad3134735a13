/*
 * Builds the shared core object, shuts its work down and answers small questions about its run
 * state. Opening loads the workspace, settles answers that were cut off, fills in missing services
 * and only then creates the core; binding it into the handle cell comes last, so services built
 * earlier can hold the cell before there is a core to reach. The run-state helpers each take the
 * run lock for one short step, so what they answer can be out of date as soon as they return.
 * Cancelling, answering waits and notifying happen after that lock is released.
 */
#include "app-core/core/app_core.h"

#include "app-core/core/chat_index_host.h"
#include "app-core/core/dispatch.h"
#include "app-core/core/events.h"
#include "app-core/core/left_running.h"
#include "app-core/core/locked_steps.h"
#include "common/text/ids.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>

namespace brackmoor::core {

Status CoreHandleCell::bind_application_core(const std::shared_ptr<AppCore>& core) {
  {
    auto binding = binding_.lock();
    // The flag is kept apart from the weak pointer: after the bound core is destroyed the pointer
    // is empty, yet a second bind still fails.
    if (!binding->bound) {
      binding->core = core;
      binding->bound = true;
      return {};
    }
  }
  return std::unexpected(CoreError::invalid("Application core was already bound."));
}

Result<std::shared_ptr<AppCore>> CoreHandleCell::application_core() const {
  // The weak pointer gives null both before the bind and after the core's end, so callers see the
  // same error for both. The binding's lock is released before the return; the strong reference is
  // what keeps the core alive.
  if (auto core = binding_.lock()->core.lock()) return core;
  return std::unexpected(CoreError::invalid(kCoreUnavailableText));
}

Result<std::shared_ptr<AppCore>> application_core(const std::weak_ptr<CoreHandleCell>& cell) {
  const auto held = cell.lock();
  if (!held) return std::unexpected(CoreError::invalid(kCoreUnavailableText));
  return held->application_core();
}

namespace {

SubagentLimits limits_of(const WorkspaceState& workspace) {
  return {.max_concurrent = workspace.subagents.max_concurrent, .enabled = workspace.subagents.enabled};
}

}  // namespace

// The pool pointer is dereferenced here, so it must not be null. The constructor is public for
// make_shared, but outside code cannot name the Private argument, which leaves creation to the
// class and its friends.
AppCore::AppCore(Private, CoreStartArgs args, CoreServices services, LoadedWorkspace loaded,
                 std::shared_ptr<CoreHandleCell> cell)
    : blocking_pool(*args.blocking_pool),
      executor(std::move(args.executor)),
      data_dir(std::move(args.data_dir)),
      app_version(std::move(args.app_version)),
      boot_id(common::text::new_uuid_v4()),
      host(std::move(services.host)),
      provider_runtime(std::move(services.provider_runtime), "the provider runtime"),
      tools(std::move(services.tools), "the tool families"),
      events(std::move(services.events)),
      turn_neighbours(std::move(services.turn_neighbours), "the turn's neighbours"),
      work(std::move(services.work)),
      tables(std::move(services.tables)),
      core(CoreInner{.changed_at_ms = std::nullopt, .workspace = std::move(loaded.workspace)}),
      store(std::move(loaded.bookkeeping)),
      setting_warnings(std::move(loaded.setting_warnings)),
      storage_notices(std::move(loaded.notices)),
      subagents(std::move(services.subagents), "the subagent registry"),
      allowance_waits_enabled(args.allowance_waits_enabled),
      save_burst(args.save_burst),
      handle_cell(std::move(cell)) {}

Result<std::shared_ptr<AppCore>> open_core(CoreStartArgs args, CoreServices services) {
  auto loaded = load_workspace(args.data_dir, args.skills_dir);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // No turn runs yet: an answer still running was cut off by the last
  // engine's end. The start's first save writes the settled answers.
  (void)settle_left_running(loaded->workspace);
  // Created before the services because the registry's event callback below captures it.
  auto cell = std::make_shared<CoreHandleCell>();
  if (!services.tables) {
    auto tables = build_core_tables({});
    if (!tables) return std::unexpected(std::move(tables.error()));
    services.tables = std::move(*tables);
  }

  // A registry handed in ready-made wins over the opener. With neither, the pointer stays null and
  // the core runs without subagents.
  if (!services.subagents && services.open_subagents) {
    // The fields are copied, not moved, because the core's constructor still needs the same start
    // arguments further down.
    SubagentStoreArgs store{.data_dir = args.data_dir,
                            .limits = limits_of(loaded->workspace),
                            .events =
                                [cell](bj::value event) {
                                  // An event sent before the bind, or after the core is gone,
                                  // finds no core and is dropped. Otherwise the strong reference
                                  // keeps the core alive until the emit returns.
                                  if (auto core = cell->application_core()) emit_core_event(**core, std::move(event));
                                },
                            .blocking_pool = args.blocking_pool,
                            .executor = args.executor};
    auto opened = services.open_subagents(std::move(store));
    if (!opened) return std::unexpected(std::move(opened.error()));
    services.subagents = std::move(*opened);
  }
  // Indexing has to come before the services and the loaded workspace are moved into the core.
  if (services.host) {
    for (const auto& chat : loaded->workspace.chats) services.host->role<ChatIndexHost>().index_chat(chat);
  }

  const std::size_t loaded_bytes = loaded->workspace_bytes;
  auto core =
      std::make_shared<AppCore>(AppCore::Private{}, std::move(args), std::move(services), std::move(*loaded), cell);
  with_persist_state(*core, [loaded_bytes](PersistState& persist) { persist.last_workspace_bytes = loaded_bytes; });
  // The first view is taken to be about as long as the workspace read: its
  // room is made at once, and a workspace past a window's limit is counted
  // before a view of it is written, so that view never takes room up to the
  // limit only to be refused.
  core->state_view_bytes.store(loaded_bytes, std::memory_order_relaxed);
  if (auto bound = cell->bind_application_core(core); !bound) return std::unexpected(std::move(bound.error()));
  return core;
}

void begin_core_shutdown(AppCore& core) {
  // The closing flag is set in the same hold that lists the scopes, so whoever takes the run lock
  // afterwards finds it true. The running turns stay in the map, while the session scopes are
  // taken out and those already expired are skipped.
  const std::vector<CancelHandle> scopes = with_run_state(core, [](RunState& run) {
    std::vector<CancelHandle> listed;
    run.closing = true;
    for (const auto& [chat_id, turn] : run.running) listed.push_back(turn.scope);
    for (const auto& weak : std::exchange(run.session_scopes, {})) {
      if (auto scope = weak.lock()) listed.push_back(std::move(*scope));
    }
    return listed;
  });
  for (const auto& scope : scopes) cancel_with_reason(scope, kClosingReason);
  cancel_pending_user_waits(core);
}

void cancel_pending_user_waits(AppCore& core) {
  // Both maps are emptied in one hold, so each wait taken here is answered once and a repeated
  // call finds nothing left to answer.
  auto [approvals, questions] = with_run_state(core, [](RunState& run) {
    return std::pair{std::exchange(run.approvals, {}), std::exchange(run.questions, {})};
  });
  for (auto& [id, approval] : approvals) approval.answer.send(false);
  for (auto& [id, question] : questions) question.answer.send(std::nullopt);
}

bool reports_locked(const bj::value& lock_state) {
  // A value that is no object, lacks the member or holds another type counts as not locked:
  // {"locked": "true"} and {"locked": 1} both give false.
  const bj::object* object = lock_state.if_object();
  const bj::value* locked = object ? object->if_contains("locked") : nullptr;
  return locked && locked->is_bool() && locked->get_bool();
}

std::vector<CancelHandle> running_turn_scopes_even_if_broken(AppCore& core) {
  auto run = core.run.lock_even_if_poisoned();
  std::vector<CancelHandle> scopes;
  for (const auto& [chat_id, turn] : run->running) scopes.push_back(turn.scope);
  return scopes;
}

bool run_state_is_healthy(const AppCore& core) { return !core.run.poisoned(); }

bool persist_state_is_healthy(const AppCore& core) { return !core.persist.poisoned(); }

bool core_is_healthy(const AppCore& core) {
  return !core.core.poisoned() && run_state_is_healthy(core) && !core.store.poisoned() &&
         persist_state_is_healthy(core);
}

bool is_chat_running(AppCore& core, std::string_view chat_id) {
  // The running map has no transparent comparison, so the lookup needs a real string.
  return with_run_state(core, [chat_id](RunState& run) { return run.running.contains(std::string(chat_id)); });
}

bool chat_has_pending_approval(AppCore& core, std::string_view chat_id) {
  return with_run_state(core, [chat_id](RunState& run) {
    for (const auto& [id, approval] : run.approvals) {
      // An approval that belongs to no chat never matches.
      if (approval.chat_id && *approval.chat_id == chat_id) return true;
    }
    return false;
  });
}

void begin_active_work(AppCore& core) {
  with_run_state(core, [](RunState& run) { ++run.active_work; });
}

void end_active_work(AppCore& core) {
  const std::uint64_t before = with_run_state(core, [](RunState& run) {
    const std::uint64_t was = run.active_work;
    if (run.active_work > 0) --run.active_work;
    return was;
  });
  // The count from before the decrement decides: 2 becomes 1 and wakes nobody, 1 becomes 0 and
  // wakes the idle waiters. An unmatched call at 0 stays at 0, so the unsigned count cannot wrap,
  // and still notifies.
  if (before <= 1) core.idle_notifier.notify_all();
}

bool app_is_locked(AppCore& core) {
  return with_run_state(core, [](RunState& run) { return run.locked; });
}

Status ensure_core_unlocked(AppCore& core) {
  // The run state starts out locked, so this fails until set_app_locked clears the mirror.
  if (app_is_locked(core)) return std::unexpected(CoreError::locked());
  return {};
}

void set_app_locked(AppCore& core, bool locked) {
  with_run_state(core, [locked](RunState& run) { run.locked = locked; });
}

Status ensure_started_for_chat(AppCore& core) {
  if (!with_run_state(core, [](RunState& run) { return run.ready; })) {
    return std::unexpected(CoreError::invalid(kNotStartedForChatText));
  }
  return {};
}

ActiveWorkGuard::ActiveWorkGuard(std::shared_ptr<AppCore> core) : core_(std::move(core)) {
  begin_active_work(*core_);
}

ActiveWorkGuard::~ActiveWorkGuard() {
  // A moved-from guard holds no core, so the unit is ended once, by the guard that holds it last.
  if (core_) end_active_work(*core_);
}

bj::value default_git_settings() {
  return bj::object{{"enabled", false}, {"providers", bj::array()}, {"identity", {{"name", ""}, {"email", ""}}}};
}

bj::value git_settings(AppCore& core) {
  // The step returns a copy, since a locked step may not return a reference. A stored entry is
  // returned as it is, without merging in defaults: {"enabled": true} comes back without
  // "providers".
  return read_workspace(core, [](const WorkspaceState& workspace) {
    if (const auto* git = workspace.settings.if_contains("git")) return *git;
    return default_git_settings();
  });
}

void sync_subagent_limits(AppCore& core) {
  // The limits are copied out first, so the registry is called without the core lock held.
  const SubagentLimits limits = read_workspace(core, [](const WorkspaceState& workspace) { return limits_of(workspace); });
  if (core.subagents) core.subagents->set_limits(limits);
}

void spawn_core_task(AppCore& core, Task<void> task) {
  // The strand keeps the task's steps from running at the same time on a pool of threads. An
  // exception that leaves the task is discarded, so it must report its own failures, and it must
  // hold the core itself if it uses it.
  boost::asio::co_spawn(boost::asio::make_strand(core.executor), std::move(task), boost::asio::detached);
}

std::int64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Fractions of a millisecond are cut off, and a clock set before 1970 gives 0. The system clock
  // can be set back, so two readings may not be in order.
  return ms < 0 ? 0 : ms;
}

}  // namespace brackmoor::core
