/*
 * Serves the desktop app's update requests and runs its periodic update checks. A request is
 * looked up in the method table and passes a preflight for cancellation, shutdown and app lock
 * before its step runs on the shared coordinator, whose state most steps answer with. Checks and
 * the download made during an apply are tied to the request's scope, while an ordinary download
 * runs as a background task that ends early only through the coordinator's cancel or the service's
 * shutdown. The two background tasks live in locked slots on the service, and stopping cancels
 * first, then empties the slots and joins what they held.
 */
#include "engine/update/update_service.h"

#include "app-core/core/page_events.h"
#include "app-core/core/requests.h"
#include "app-core/core/saving.h"
#include "app-core/core/update_install.h"
#include "common/async/offload.h"
#include "common/async/race.h"
#include "common/async/task_set.h"
#include "common/async/timeouts.h"
#include "engine/link/host_requests.h"
#include "engine/link/window_events.h"
#include "engine/update/coordinator_state_json.h"
#include "services/lock/app_lock.h"
#include "updates/stored_update_state.h"

#include <array>
#include <utility>

namespace brackmoor::engine::update_unit {

namespace {

namespace async = common::async;

CoreError update_service_error(const updates::UpdateError& error) {
  return CoreError::service(updates::update_error_message(error));
}

bj::value update_state_reply(const UpdateCoordinator& coordinator) {
  return bj::value(serialize_coordinator_state(snapshot_update_state(coordinator)));
}

// Refusals are tested in a fixed order, so a request that is both cancelled and locked out reports
// the cancellation. An unset `locked` callback counts as unlocked. The answer holds only for the
// moment it is given, which is why the install asks again after its long waits.
Status update_action_preflight(const UpdateService& service, const core::CancelHandle& scope) {
  if (auto live = core::ensure_not_cancelled(scope); !live) return live;
  if (service.shutdown.is_cancelled()) return std::unexpected(CoreError::invalid(kAppClosingText));
  if (service.parts.locked && service.parts.locked()) {
    return std::unexpected(CoreError::service(std::string(services::kAppLockedText)));
  }
  return {};
}

/// `operation` raced against the request's scope: its result, or Cancelled
/// with the scope's reason when the scope is cancelled first.
Task<Result<CoordinatorState>> await_update_or_cancel(
    Task<std::expected<CoordinatorState, updates::UpdateError>> operation, core::CancelHandle scope) {
  Task<bool> cancelled = scope.wait_quietly();
  Task<std::optional<std::expected<CoordinatorState, updates::UpdateError>>> racing =
      async::detail::first_or_stop(std::move(operation), std::move(cancelled));
  auto raced = co_await std::move(racing);
  // The outer optional tells who won the race, and the expected inside it is the operation's own
  // result. It must be tested first, since an empty one has no result to read.
  if (!raced) co_return std::unexpected(core::cancelled_error(scope));
  if (!*raced) co_return std::unexpected(update_service_error(raced->error()));
  co_return std::move(**raced);
}

// Taking the service by shared pointer keeps it, and the shutdown token waited on here, alive
// until the download's coroutine is done.
Task<void> run_background_download(std::shared_ptr<UpdateService> service, UpdateOperation operation) {
  // The outcome is in the coordinator's state; a shutdown simply ends the download.
  Task<std::expected<CoordinatorState, updates::UpdateError>> download =
      download_registered_update(std::move(operation));
  Task<bool> stopping = service->shutdown.wait_quietly();
  Task<std::optional<std::expected<CoordinatorState, updates::UpdateError>>> racing =
      async::detail::first_or_stop(std::move(download), std::move(stopping));
  (void)co_await std::move(racing);
}

// The slot stays locked from the first test to the reply, so two requests arriving together cannot
// both find it free and start a download. Nothing here waits on the download itself.
Result<bj::value> start_background_download(const std::shared_ptr<UpdateService>& service) {
  auto slot = service->download_task.lock();
  // Both tests are needed. The slot knows only about background downloads, whereas an install's
  // activation registers an operation on the coordinator without touching the slot. A task left in
  // the slot after it has finished does not block a new one.
  if ((*slot && !(*slot)->finished()) || update_operation_running(*service->coordinator)) {
    return std::unexpected(CoreError::invalid(kOperationRunningText));
  }
  if (snapshot_update_state(*service->coordinator).phase != UpdatePhase::Available) {
    return std::unexpected(CoreError::invalid(kCheckFirstText));
  }
  // Registered here, so that the state answered shows the download under way.
  auto operation = begin_update_operation(service->coordinator, UpdatePhase::Downloading);
  // The slot's lock does not cover operations begun elsewhere, so one may have registered since
  // the test above. This call has the final say and its refusal reads the same to the caller.
  if (!operation) return std::unexpected(CoreError::invalid(kOperationRunningText));
  // Replaces a finished earlier task, if there is one. The operation moves into the coroutine, so
  // the registration lives on with the download after this function returns.
  slot->emplace(service->parts.executor, run_background_download(service, std::move(*operation)));
  return update_state_reply(*service->coordinator);
}

Task<Result<bj::value>> reveal_staged_download(std::shared_ptr<UpdateService> service, core::CancelHandle scope) {
  auto path = read_download_path(*service->coordinator);
  if (!path) co_return std::unexpected(CoreError::invalid(kDownloadFirstText));
  std::string text = path->string();
  Task<Result<bj::value>> revealing =
      send_host_request(service->parts.link, "reveal", bj::object{{"path", std::move(text)}}, std::move(scope));
  auto revealed = co_await std::move(revealing);
  if (!revealed) co_return std::unexpected(std::move(revealed.error()));
  co_return bj::value(bj::object{{"revealed", true}});
}

/// No terminal session of any project is starting or running, as
/// "native-list" reports them through the core's own request path.
Task<Status> ensure_terminal_sessions_idle(std::shared_ptr<core::AppCore> core) {
  // Projects are asked one after another, and the first failed listing or live session ends the
  // search with a refusal. With no projects the answer is idle.
  for (std::string& id : core::list_project_ids(*core)) {
    Task<Result<common::json::OutgoingValue>> listing =
        core::run_core_command(core, "native-list", bj::object{{"projectId", std::move(id)}});
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    bj::value sessions = common::json::outgoing_tree(std::move(*listed));
    // A reply of another shape proves nothing about the sessions, so it counts as a refusal and
    // not as an empty list.
    if (!sessions.is_array()) co_return std::unexpected(CoreError::invalid(kSessionsUnconfirmedText));
    for (const bj::value& session : sessions.get_array()) {
      // An entry that is not an object, or whose status is absent or not a string, is passed over.
      // Only the two exact texts compared below block the install.
      const bj::value* status = session.is_object() ? session.get_object().if_contains("status") : nullptr;
      if (status && status->is_string() && (status->get_string() == "starting" || status->get_string() == "running")) {
        co_return std::unexpected(CoreError::invalid(kStopSessionsText));
      }
    }
  }
  co_return Status{};
}

/// The activation step under its own update operation: the verified version
/// made the one the shell starts next, the phase "ready" again.
Task<std::expected<CoordinatorState, updates::UpdateError>> activate_verified_update(
    std::shared_ptr<UpdateCoordinator> coordinator, async::BlockingPool& pool) {
  // Registering fails when the coordinator refuses the operation, and then there is nothing to
  // finish. Past this point each branch only sets `outcome`, so that success and failure alike
  // leave through the single finishing call at the end.
  auto operation = begin_update_operation(coordinator, UpdatePhase::Installing);
  if (!operation) co_return std::unexpected(std::move(operation.error()));
  std::expected<CoordinatorState, updates::UpdateError> outcome;
  const auto version = snapshot_update_state(*coordinator).available_version;
  if (!version) {
    outcome = std::unexpected(updates::UpdateError::invalid_metadata(kMissingVersionText));
  } else {
    // The job runs on a pool thread and owns what it uses: a shared pointer to the coordinator and
    // its own copy of the version.
    auto request = [coordinator, version = *version] {
      return updates::request_install(coordinator_runtime(*coordinator), version);
    };
    Task<std::optional<std::expected<void, updates::UpdateError>>> activating =
        async::offload_unless_lost(pool, std::move(request));
    auto activated = co_await std::move(activating);
    // Three endings are told apart: an empty optional means the job was lost, an error inside
    // means the install request was refused, and otherwise the release is activated.
    if (!activated) {
      outcome = std::unexpected(updates::UpdateError::invalid_metadata(kActivationStoppedText));
    } else if (!*activated) {
      outcome = std::unexpected(std::move(activated->error()));
    } else {
      // The phase has to change before the snapshot is taken, or the outcome would still carry the
      // phase from before.
      mark_update_ready(*coordinator);
      outcome = snapshot_update_state(*coordinator);
    }
  }
  co_return finish_update_operation(*operation, std::move(outcome));
}

// The order of steps matters: reserve, confirm that nothing is running, download if asked, save,
// activate, relaunch. The reservation lives in this coroutine's frame, so it spans all the waits
// in between. With `apply` false nothing is downloaded, and a release that is merely available is
// refused at the phase test further down.
Task<Result<bj::value>> install_verified_update(std::shared_ptr<UpdateService> service, bool apply,
                                                core::CancelHandle scope) {
  auto core = core::application_core(service->parts.core_cell);
  if (!core) co_return std::unexpected(std::move(core.error()));
  auto reservation = core::begin_update_install(*core);
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  // From here every way out ends the reservation.
  if (core::command_jobs_running_anywhere(**core)) co_return std::unexpected(CoreError::invalid(kStopCommandsText));
  Task<Status> asking = ensure_terminal_sessions_idle(*core);
  if (auto idle = co_await std::move(asking); !idle) co_return std::unexpected(std::move(idle.error()));

  const std::shared_ptr<UpdateCoordinator>& coordinator = service->coordinator;
  if (apply && snapshot_update_state(*coordinator).phase == UpdatePhase::Available) {
    Task<std::expected<CoordinatorState, updates::UpdateError>> download = download_update(coordinator);
    // Unlike the background download, this one is given up when the request is cancelled. The
    // scope is passed as a copy because later steps still need it.
    Task<Result<CoordinatorState>> downloading = await_update_or_cancel(std::move(download), scope);
    auto downloaded = co_await std::move(downloading);
    if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
  }
  // The session listing and the download may have taken long. Meanwhile the app may have been
  // locked or begun to close, or the request may have been cancelled, so the preflight made before
  // this step began no longer counts.
  if (auto ready = update_action_preflight(*service, scope); !ready)
    co_return std::unexpected(std::move(ready.error()));
  // The reservation was granted before those waits, so it is confirmed again before anything is
  // saved or activated.
  if (!reservation->held()) co_return std::unexpected(CoreError::invalid(core::kInstallNotReservedText));
  // The workspace is saved before the release is named for the next start,
  // and this wait is not given up for the request's scope.
  Task<Status> saving = core::save_workspace(*core);
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));
  // Tested after the save because the state can change during that wait. It also stops an install
  // for which no download has been staged, for example one still in phase Available.
  if (snapshot_update_state(*coordinator).phase != UpdatePhase::Ready) {
    co_return std::unexpected(CoreError::service(kDownloadFirstText));
  }
  Task<std::expected<CoordinatorState, updates::UpdateError>> activating =
      activate_verified_update(coordinator, (*core)->blocking_pool);
  auto activated = co_await std::move(activating);
  if (!activated) co_return std::unexpected(update_service_error(activated.error()));
  // A cancel, lock or shutdown that came during activation still holds back the relaunch. Nothing
  // here undoes the activation, so the release stays named for the next start.
  if (auto ready = update_action_preflight(*service, scope); !ready)
    co_return std::unexpected(std::move(ready.error()));
  // The relaunch is asked for last.
  Task<Result<bj::value>> relaunching = send_host_request(service->parts.link, "relaunch", bj::object(), scope);
  auto relaunched = co_await std::move(relaunching);
  if (!relaunched) co_return std::unexpected(std::move(relaunched.error()));
  co_return bj::value(bj::object{{"relaunch", true}, {"quit", true}});
}

/// The work of one automatic tick: the catalogue refresh through the core's
/// request gate (skipped when the core is gone), then the check.
Task<void> run_update_pass(std::shared_ptr<UpdateService> service) {
  // The core pointer is moved into the refresh, so this pass does not keep its own hold on the
  // core during the check that follows.
  if (auto core = core::application_core(service->parts.core_cell)) {
    Task<void> refreshing = core::request_catalog_refresh(std::move(*core));
    co_await std::move(refreshing);
  }
  Task<std::expected<CoordinatorState, updates::UpdateError>> checking = check_for_update(service->coordinator);
  (void)co_await std::move(checking);
}

}  // namespace

// Holds a single task in a set of its own, which gives the owner a way to poll it and to join it.
// A moved-from object has no set, so `finished` and `join` must not be called on it.
BackgroundTask::BackgroundTask(const boost::asio::any_io_executor& executor, Task<void> task)
    : tasks_(std::make_unique<async::TaskSet<void>>(executor)) {
  tasks_->spawn(std::move(task));
}

BackgroundTask::BackgroundTask(BackgroundTask&&) noexcept = default;
BackgroundTask& BackgroundTask::operator=(BackgroundTask&&) noexcept = default;
BackgroundTask::~BackgroundTask() = default;

// Results of ended tasks are taken out first, because the answer is read from what is left in the
// set. The call therefore changes the set and needs exclusive access, which the slot's lock gives
// in this code.
bool BackgroundTask::finished() {
  while (tasks_->try_next()) {
  }
  return tasks_->size() == 0;
}

Task<void> BackgroundTask::join() {
  Task<void> joining = tasks_->join_all();
  co_await std::move(joining);
}

UpdateService::UpdateService(UpdateServiceParts service_parts, std::shared_ptr<UpdateCoordinator> update_coordinator)
    : parts(std::move(service_parts)), coordinator(std::move(update_coordinator)) {}

// The lock is asked about at each state change, not once when the listener is made. A change that
// comes while the app is locked, or with no link, is dropped and not queued, so the window has to
// ask for the state to catch up.
StateListener update_state_listener(std::function<bool()> locked, DesktopLinkPtr link) {
  return [locked = std::move(locked), link = std::move(link)](CoordinatorState state) {
    if (!link || (locked && locked())) return;
    bj::object event;
    event["type"] = core::page_event("update");
    event["state"] = serialize_coordinator_state(state);
    // A failure to send never fails the change that caused it.
    (void)emit_window_event(*link, "main", kPageEventChannel, bj::value(std::move(event)), true);
  };
}

namespace {

Task<Result<bj::value>> state_step(std::shared_ptr<UpdateService> service, bj::object, core::CancelHandle) {
  co_return update_state_reply(*service->coordinator);
}

// The reply is a snapshot taken right after the cancel call. This step does not wait for the
// cancelled operation to wind down.
Task<Result<bj::value>> cancel_step(std::shared_ptr<UpdateService> service, bj::object, core::CancelHandle) {
  cancel_update_task(*service->coordinator);
  co_return update_state_reply(*service->coordinator);
}

// The state the check returns is used only to detect failure. The reply is read afresh from the
// coordinator.
Task<Result<bj::value>> check_step(std::shared_ptr<UpdateService> service, bj::object, core::CancelHandle scope) {
  Task<std::expected<CoordinatorState, updates::UpdateError>> check = check_for_update(service->coordinator);
  Task<Result<CoordinatorState>> checking = await_update_or_cancel(std::move(check), std::move(scope));
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return update_state_reply(*service->coordinator);
}

// The request's scope is left unused on purpose of lifetime: the download outlasts the request
// that started it, so cancelling that request does not stop it.
Task<Result<bj::value>> download_step(std::shared_ptr<UpdateService> service, bj::object, core::CancelHandle) {
  co_return start_background_download(service);
}

Task<Result<bj::value>> show_download_step(std::shared_ptr<UpdateService> service, bj::object,
                                           core::CancelHandle scope) {
  Task<Result<bj::value>> revealing = reveal_staged_download(std::move(service), std::move(scope));
  co_return co_await std::move(revealing);
}

// Anything but a boolean true turns automatic checks off: a missing `autoCheck` or the number 1
// both store false. The loop is woken after the store, so it acts on the new value without waiting
// out its interval.
Task<Result<bj::value>> auto_check_step(std::shared_ptr<UpdateService> service, bj::object args, core::CancelHandle) {
  const bj::value* flag = args.if_contains("autoCheck");
  service->auto_check.store(flag && flag->is_bool() && flag->get_bool());
  service->wakeup.notify_one();
  co_return update_state_reply(*service->coordinator);
}

// The flag is a template argument so that both install rows of the table can name a plain handler
// with the same signature as the others.
template <bool Apply>
Task<Result<bj::value>> install_step(std::shared_ptr<UpdateService> service, bj::object, core::CancelHandle scope) {
  Task<Result<bj::value>> installing = install_verified_update(std::move(service), Apply, std::move(scope));
  co_return co_await std::move(installing);
}

constexpr core::RequestGates kUpdateHeld{};
constexpr core::RequestGates kUpdateStatus{.update = core::UpdateGate::Status};
// Cancelling a download keeps the urgent pool, so it is served while long work fills the ordinary one.
constexpr core::RequestGates kUpdateCancel{.update = core::UpdateGate::Passes, .admission = core::Admission::Urgent};
constexpr core::HostMethodReach kInternal = core::HostMethodReach::Internal;

// The array size must match the number of rows. One row too many does not compile, while one too
// few leaves a value-initialised entry at the end that lookups would still see.
constexpr std::array<UnitMethod<UpdateStep>, 8> kUpdateMethods{{
    {.name = "update-state", .handler = state_step, .gates = kUpdateStatus},
    {.name = "update-check", .handler = check_step, .gates = kUpdateHeld},
    {.name = "update-download", .handler = download_step, .gates = kUpdateHeld},
    {.name = "update-cancel", .handler = cancel_step, .gates = kUpdateCancel},
    {.name = "update-show-download", .handler = show_download_step, .gates = kUpdateHeld},
    {.name = "update-install", .handler = install_step<false>, .gates = kUpdateHeld},
    {.name = "update-apply", .handler = install_step<true>, .gates = kUpdateHeld},
    {.name = "core:update-auto-check", .handler = auto_check_step, .gates = kUpdateHeld, .reach = kInternal},
}};

}  // namespace

// The span stays valid for the whole run because the table has static storage.
std::span<const UnitMethod<UpdateStep>> update_methods() { return kUpdateMethods; }

bool is_update_action(std::string_view method) { return find_unit_method(update_methods(), method) != nullptr; }

// The preflight covers whichever step is passed in, so while the app is locked even reading the
// state or cancelling through here is refused.
Task<Result<bj::value>> run_update_step(std::shared_ptr<UpdateService> service, UpdateStep step, bj::object args,
                                        core::CancelHandle scope) {
  if (auto ready = update_action_preflight(*service, scope); !ready)
    co_return std::unexpected(std::move(ready.error()));
  co_return co_await step(std::move(service), std::move(args), std::move(scope));
}

// The stored setting is copied into the service even when checks are not allowed; only the loop is
// then not started. A loop already running is not woken here and sees the new value at its next
// turn.
Status refresh_automatic_checks(const std::shared_ptr<UpdateService>& service) {
  auto core = core::application_core(service->parts.core_cell);
  if (!core) return std::unexpected(std::move(core.error()));
  service->auto_check.store(core::update_auto_check_enabled(**core));
  core->reset();
  if (!service->parts.checks_allowed) return {};
  auto slot = service->auto_task.lock();
  // Started once per service: a handle in the slot stays, also once its loop ended.
  if (!*slot) {
    // The loop gets a weak pointer, so it does not keep the service alive, and its own shutdown
    // and wakeup handles, so it can wait without holding the service.
    slot->emplace(service->parts.executor,
                  automatic_check_loop(service->weak_from_this(), service->shutdown, service->wakeup));
  }
  return {};
}

// The interval is chosen anew on each turn. For example, the first wait is `kFirstCheckDelay`; if
// the service is not ready then, the next is `kNotReadyInterval`; once it is ready, waits last
// `kCheckInterval` unless a wakeup cuts them short.
Task<void> automatic_check_loop(std::weak_ptr<UpdateService> weak, async::CancellationToken shutdown,
                                async::Notifier wakeup) {
  std::chrono::steady_clock::duration interval = kFirstCheckDelay;
  for (;;) {
    Task<bool> stopped = shutdown.wait_quietly();
    Task<bool> elapsed = async::sleep_for_quietly(interval);
    Task<bool> woken = wakeup.wait_quietly();
    Task<std::size_t> waiting = async::first_ready(std::move(stopped), std::move(elapsed), std::move(woken));
    // The result is the position of the task that became ready first, so the shutdown wait has to
    // stay the first argument. Positions 1 and 2, time elapsed and woken, both lead to a turn.
    if (co_await std::move(waiting) == 0) co_return;
    // The strong reference lasts for this turn only and is released before the next wait. When the
    // service is gone the loop ends by itself.
    auto service = weak.lock();
    if (!service) co_return;
    interval = kCheckInterval;
    if (!service->parts.ready || !service->parts.ready->load()) {
      interval = kNotReadyInterval;
      continue;
    }
    const bool locked = service->parts.locked && service->parts.locked();
    // A skipped turn is not made up for sooner: the loop waits the full `kCheckInterval` again
    // unless it is woken. The setting and the lock are read here, so changes made during the wait
    // count.
    if (!service->auto_check.load() || locked || update_operation_running(*service->coordinator)) continue;
    // The next wait starts once this pass has ended; the check's outcome is in the state.
    Task<void> pass = run_update_pass(service);
    Task<bool> stopping = shutdown.wait_quietly();
    Task<bool> racing = async::detail::first_or_stop(std::move(pass), std::move(stopping));
    const bool finished = co_await std::move(racing);
    // False means that shutdown won the race and the pass was abandoned, so the loop ends without
    // another wait.
    if (!finished) co_return;
  }
}

void cancel_running_update(UpdateService& service) { cancel_update_task(*service.coordinator); }

void wake_update_checks(UpdateService& service) { service.wakeup.notify_one(); }

// Shutdown is cancelled before the joins because both background tasks race against it; joining
// first could wait for a whole download or for a loop that has no other reason to end.
Task<void> stop_update_service(std::shared_ptr<UpdateService> service) {
  service->shutdown.cancel();
  cancel_update_task(*service->coordinator);
  std::optional<BackgroundTask> checks;
  std::optional<BackgroundTask> download;
  // The tasks are swapped into locals so that the slot locks are released at once and not held
  // across the waits below. The slots are left empty, so a second call finds nothing to join.
  checks.swap(*service->auto_task.lock());
  download.swap(*service->download_task.lock());
  if (checks) {
    Task<void> joining = checks->join();
    co_await std::move(joining);
  }
  if (download) {
    Task<void> joining = download->join();
    co_await std::move(joining);
  }
}

}  // namespace brackmoor::engine::update_unit
