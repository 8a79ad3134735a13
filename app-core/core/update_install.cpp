/*
 * Guards an update install with one flag in the run state and answers the update service's
 * questions from the workspace. begin_update_install sets the flag only when the run state is
 * idle, and the reservation it returns clears it on destruction. request_catalog_refresh tests the
 * same flag and counts itself in flight, so an install and a refresh see each other through that
 * state.
 */
#include "app-core/core/update_install.h"

#include "app-core/core/action_host.h"
#include "app-core/core/command_job_host.h"
#include "app-core/core/desktop_host.h"
#include "app-core/core/host_actions.h"
#include "app-core/core/requests.h"
#include "app-core/records/named_settings.h"

#include <utility>

namespace brackmoor::core {

UpdateInstallReservation::~UpdateInstallReservation() {
  // A moved-from reservation has a null core_, so among the objects a reservation passes through
  // only the last one clears the flag.
  if (!core_ || !run_state_is_healthy(*core_)) return;
  try {
    with_run_state(*core_, [](RunState& run) { run.update_installing = false; });
  } catch (...) {
    // The run lock broke meanwhile; the core is unhealthy and the gate no longer matters.
  }
}

bool UpdateInstallReservation::held() const {
  return with_run_state(*core_, [](RunState& run) { return run.update_installing; });
}

Result<UpdateInstallReservation> begin_update_install(std::shared_ptr<AppCore> core) {
  const bool granted = with_run_state(*core, [](RunState& run) {
    // The install's own request makes the in-flight count 1; a catalogue refresh beside it makes
    // 2, and the reservation is refused.
    const bool idle = !run.update_installing && !run.locked && !run.closing && run.ready && run.running.empty() &&
                      run.draining.empty() && run.active_work == 0 && run.inflight_requests <= 1;
    if (idle) run.update_installing = true;
    return idle;
  });
  if (!granted) return std::unexpected(CoreError::invalid(kActiveWorkBeforeInstallText));
  return UpdateInstallReservation(std::move(core));
}

std::vector<std::string> list_project_ids(AppCore& core) {
  return read_workspace(core, [](const WorkspaceState& workspace) {
    std::vector<std::string> ids;
    ids.reserve(workspace.projects.size());
    for (const auto& project : workspace.projects) ids.push_back(project.id);
    return ids;
  });
}

bool update_auto_check_enabled(AppCore& core) {
  return read_workspace(core, [](const WorkspaceState& workspace) {
    const bj::value* settings = workspace.settings.if_contains("updateSettings");
    return settings && update_auto_check(*settings);
  });
}

bool command_jobs_running_anywhere(AppCore& core) {
  return core.host->role<CommandJobHost>().command_jobs_running(std::nullopt);
}

Task<void> request_catalog_refresh(std::shared_ptr<AppCore> core) {
  // Test and count are one step on the run state, so no install can be reserved between them.
  const bool refused = with_run_state(*core, [](RunState& run) {
    if (run.update_installing) return true;
    ++run.inflight_requests;
    return false;
  });
  if (refused) co_return;
  InflightGuard inflight(core);
  ActionHost& actions = core->host->role<ActionHost>();
  // Awaited apart: the answer says only that the refresh began.
  auto refreshing = run_internal_host_action(actions, "core:catalog-refresh", bj::object());
  (void)co_await std::move(refreshing);
}

}  // namespace brackmoor::core
