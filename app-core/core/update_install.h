// What the engine's update service reaches of the core: the install
// reservation (the update gate that holds every other request while an
// update installs), the projects whose terminal sessions an install asks
// about, and the catalogue refresh that an automatic update pass asks for
// through the same gate as a request from the front end.
#pragma once

#include "app-core/core/app_core.h"

#include <memory>
#include <string>
#include <vector>

namespace brackmoor::core {

inline constexpr const char* kActiveWorkBeforeInstallText = "Finish or stop active work before installing an update.";
inline constexpr const char* kInstallNotReservedText = "Update installation was not reserved.";

/// The install reservation: while it lives the core's update gate is set
/// and the core is held; its end clears the gate, on every way out.
class UpdateInstallReservation {
 public:
  explicit UpdateInstallReservation(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  UpdateInstallReservation(UpdateInstallReservation&& other) noexcept = default;
  UpdateInstallReservation& operator=(UpdateInstallReservation&&) = delete;
  UpdateInstallReservation(const UpdateInstallReservation&) = delete;
  ~UpdateInstallReservation();

  AppCore& core() const { return *core_; }
  /// Whether the gate is still set (nothing cleared it meanwhile).
  bool held() const;

 private:
  std::shared_ptr<AppCore> core_;
};

/// Reserves the install when nothing runs: no install already, not locked,
/// not closing, started, no turn running or being started from the queue, no
/// active work, and at most one request in flight (the install itself).
/// Nothing is awaited; otherwise "Finish or stop active work before
/// installing an update." and nothing changes.
Result<UpdateInstallReservation> begin_update_install(std::shared_ptr<AppCore> core);

/// Every project's id, in the workspace's order.
std::vector<std::string> list_project_ids(AppCore& core);

/// The "updateSettings" setting's "autoCheck" (false unless it is true).
bool update_auto_check_enabled(AppCore& core);

/// Whether a command job runs in any project.
bool command_jobs_running_anywhere(AppCore& core);

/// Asks the host for the catalogue refresh as a front-end request would be
/// asked: refused while an update installs, counted among the requests in
/// flight while it runs. Its answer and failures are dropped.
Task<void> request_catalog_refresh(std::shared_ptr<AppCore> core);

}  // namespace brackmoor::core
