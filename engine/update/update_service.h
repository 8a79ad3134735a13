// The engine's update service: the one object through which the desktop
// reaches updates. It owns the update coordinator, the automatic-check loop
// (30 s after start, then every 900 s, with the model catalogue's refresh)
// and the background download, answers the eight update actions, installs a
// verified release under the core's install reservation, and pushes every
// change of the update state to the main window while the app is unlocked.
#pragma once

#include "app-core/cancel/cancel.h"
#include "app-core/core/core_names.h"
#include "common/async/cancellation_token.h"
#include "common/async/guarded.h"
#include "common/async/notifier.h"
#include "engine/link/desktop_link.h"
#include "engine/unit/unit_methods.h"
#include "engine/update/update_operations.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace brackmoor::common::async {
template <class T>
class TaskSet;
}  // namespace brackmoor::common::async

namespace brackmoor::core {
class CoreHandleCell;
}  // namespace brackmoor::core

namespace brackmoor::engine::update_unit {

using common::CoreError;
using common::async::Task;

inline constexpr const char* kAppClosingText = "The app is closing.";
inline constexpr const char* kOperationRunningText = "An update operation is already running.";
inline constexpr const char* kCheckFirstText = "Check for an available update first.";
inline constexpr const char* kDownloadFirstText = "Download and verify the update first.";
inline constexpr const char* kStopCommandsText = "Stop running commands before installing an update.";
inline constexpr const char* kStopSessionsText = "Stop native sessions before installing an update.";
inline constexpr const char* kSessionsUnconfirmedText = "Could not confirm native sessions are idle.";
inline constexpr const char* kMissingVersionText = "Missing verified version.";
inline constexpr const char* kActivationStoppedText = "Update activation stopped.";

/// The automatic checks' intervals.
inline constexpr std::chrono::seconds kFirstCheckDelay{30};
inline constexpr std::chrono::seconds kCheckInterval{900};
inline constexpr std::chrono::seconds kNotReadyInterval{5};

/// What the service is made of; all of it is fixed once it is made.
struct UpdateServiceParts {
  /// Reaches the core once it is open (held weakly, as units hold it).
  std::weak_ptr<core::CoreHandleCell> core_cell;
  /// Whether the app is locked right now.
  std::function<bool()> locked;
  /// Raised once the desktop host's "boot-ready" step succeeded, lowered at shutdown.
  std::shared_ptr<std::atomic<bool>> ready;
  DesktopLinkPtr link;
  /// Where the service's background tasks run.
  boost::asio::any_io_executor executor;
  /// The automatic-check loop is only ever started when this is set.
  bool checks_allowed = true;
};

/// One background task and whether it ended.
class BackgroundTask {
 public:
  explicit BackgroundTask(const boost::asio::any_io_executor& executor, Task<void> task);
  BackgroundTask(BackgroundTask&&) noexcept;
  BackgroundTask& operator=(BackgroundTask&&) noexcept;
  ~BackgroundTask();
  /// True once the task ended; never waits.
  bool finished();
  /// Waits until the task ended; what it did is dropped.
  Task<void> join();

 private:
  std::unique_ptr<common::async::TaskSet<void>> tasks_;
};

/// The service; made once at start, shared by the requests and its tasks.
class UpdateService : public std::enable_shared_from_this<UpdateService> {
 public:
  UpdateService(UpdateServiceParts parts, std::shared_ptr<UpdateCoordinator> coordinator);

  const UpdateServiceParts parts;
  const std::shared_ptr<UpdateCoordinator> coordinator;
  /// Wakes the automatic-check loop; one wake-up is kept while it is busy.
  common::async::Notifier wakeup;
  /// Cancelled once, when the service stops.
  common::async::CancellationToken shutdown;
  std::atomic<bool> auto_check{false};
  common::async::Guarded<std::optional<BackgroundTask>> auto_task;
  common::async::Guarded<std::optional<BackgroundTask>> download_task;
};

/// The state listener: the update event {"type": "update", "state": …} to
/// the main window, skippable, never while the app is locked.
StateListener update_state_listener(std::function<bool()> locked, DesktopLinkPtr link);

/// One update action's own work, once the common preflight let it through.
using UpdateStep = Task<Result<bj::value>> (*)(std::shared_ptr<UpdateService> service, bj::object args,
                                               core::CancelHandle scope);

/// The eight update actions with their gates, each with its step.
std::span<const UnitMethod<UpdateStep>> update_methods();

/// True for exactly the eight update action names.
bool is_update_action(std::string_view method);

/// One update action: the preflight (the request's scope, the service's
/// close, the app lock), then the action's step.
Task<Result<bj::value>> run_update_step(std::shared_ptr<UpdateService> service, UpdateStep step, bj::object args,
                                        core::CancelHandle scope);

/// Reads the automatic-check switch from the settings and starts the
/// automatic-check loop once; "The application core is not available." when
/// the core cannot be reached.
Status refresh_automatic_checks(const std::shared_ptr<UpdateService>& service);

/// The loop's body: waits, then checks while the switch is on, the app is
/// unlocked, the desktop is ready and no operation runs.
Task<void> automatic_check_loop(std::weak_ptr<UpdateService> service, common::async::CancellationToken shutdown,
                                common::async::Notifier wakeup);

/// Locking: the running update operation is cancelled.
void cancel_running_update(UpdateService& service);
/// Unlocking: the automatic-check loop looks again at once.
void wake_update_checks(UpdateService& service);

/// The service's close, final: the shutdown token, the running operation
/// cancelled, then both background tasks awaited.
Task<void> stop_update_service(std::shared_ptr<UpdateService> service);

}  // namespace brackmoor::engine::update_unit
