// The engine's one update coordinator: the state the desktop is shown, the
// manifest of the last check, the folder of the last staged download, and
// the slot that lets one update operation (check, download or install) run
// at a time and be cancelled. Every state change is handed to a listener,
// always after the state lock has been let go.
#pragma once

#include "common/async/guarded.h"
#include "common/async/notifier.h"
#include "updates/manifest.h"
#include "updates/update_error.h"
#include "updates/update_runtime.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::engine::update_unit {

class UpdateClient;

/// Where the engine's own updates stand.
enum class UpdatePhase { Idle, Checking, Current, Available, Downloading, Ready, Installing, Error };

/// What the desktop is shown of the engine's own updates.
struct CoordinatorState {
  UpdatePhase phase = UpdatePhase::Idle;
  std::string installed_version;
  /// The version the last check offered, or the staged release waiting.
  std::optional<std::string> available_version;
  /// Always "code".
  std::string update_kind = "code";
  /// Always true.
  bool automatic_install_available = true;
  /// Download progress in percent, 0 to 100.
  double progress = 0;
  std::uint64_t bytes_downloaded = 0;
  /// Size of the archive a download fetches.
  std::optional<std::uint64_t> total_bytes;
  /// Release notes of the offered version.
  std::optional<std::string> notes;
  /// User text of the failure that ended the last operation.
  std::optional<std::string> error;
  friend bool operator==(const CoordinatorState&, const CoordinatorState&) = default;
};

/// Told of every state change, with a copy of the new state.
using StateListener = std::function<void(CoordinatorState)>;

/// How a running operation learns that it should stop: a flag that is set
/// once and never cleared, and a wake-up for the steps that wait.
struct CancelWatch {
  std::shared_ptr<std::atomic<bool>> flag;
  common::async::Notifier wake;
  /// True once the operation was asked to stop.
  bool cancelled() const { return flag->load(std::memory_order_acquire); }
};

/// Held by a shared_ptr for the engine's whole life; its four locks are
/// independent and never held together.
class UpdateCoordinator {
 public:
  /// Use create_update_coordinator.
  UpdateCoordinator(std::shared_ptr<const UpdateClient> client, std::shared_ptr<const updates::UpdateRuntime> runtime,
                    StateListener listener, common::async::BlockingPool& pool, CoordinatorState initial);
  UpdateCoordinator(const UpdateCoordinator&) = delete;
  UpdateCoordinator& operator=(const UpdateCoordinator&) = delete;

  const UpdateClient& client() const { return *client_; }
  const std::shared_ptr<const updates::UpdateRuntime>& runtime() const { return runtime_; }
  /// The pool that plans and stages downloads.
  common::async::BlockingPool& pool() const { return pool_; }

  /// A copy of the current state.
  CoordinatorState snapshot() const;
  /// Changes the state under its lock with `change`, then tells the
  /// listener of the new state outside the lock.
  void change_state(const std::function<void(CoordinatorState&)>& change);

  /// The manifest the last successful check found newer, if any.
  std::optional<updates::SignedManifest> checked_manifest() const;
  /// Replaces (or, with none, empties) the checked manifest.
  void store_checked_manifest(std::optional<updates::SignedManifest> manifest);

  /// The release folder of the last staged download, if any.
  std::optional<std::filesystem::path> download_path() const;
  void store_download_path(std::filesystem::path path);

  /// Occupies the operation slot with `watch`; false when it is taken.
  bool occupy(const CancelWatch& watch);
  /// Empties the slot when it still holds `watch`'s flag.
  void vacate(const CancelWatch& watch);
  bool running() const;
  /// Sets the running operation's flag and wakes its waiters.
  void cancel_running() const;

 private:
  const std::shared_ptr<const UpdateClient> client_;
  const std::shared_ptr<const updates::UpdateRuntime> runtime_;
  const StateListener listener_;
  common::async::BlockingPool& pool_;

  mutable common::async::Guarded<CoordinatorState> state_;
  mutable common::async::Guarded<std::optional<updates::SignedManifest>> manifest_;
  mutable common::async::Guarded<std::optional<std::filesystem::path>> download_path_;
  mutable common::async::Guarded<std::optional<CancelWatch>> operation_;
};

/// The coordinator over `runtime`, its client fetching from `origin` (an
/// "https://host/" base; "updates/native/" is added) with the time limits
/// 15 s (connect), 30 s (response headers) and 30 s (each body piece). Its
/// state starts from the update storage's pointer files: "ready" with the
/// pending version when an install is pending, else "idle"; the installed
/// version is the trial's when a trial runs. A storage folder that does not
/// exist yet reads as nothing stored. `pool` must outlive the coordinator.
std::expected<std::shared_ptr<UpdateCoordinator>, updates::UpdateError> create_update_coordinator(
    std::shared_ptr<const updates::UpdateRuntime> runtime, StateListener listener, common::async::BlockingPool& pool,
    std::string_view origin);

/// A copy of the current state.
CoordinatorState snapshot_update_state(const UpdateCoordinator& coordinator);
/// Replaces the whole state and tells the listener.
void set_update_state(UpdateCoordinator& coordinator, CoordinatorState state);
inline void replace_update_state(UpdateCoordinator& coordinator, CoordinatorState state) {
  set_update_state(coordinator, std::move(state));
}
/// True while an operation holds the slot.
bool update_operation_running(const UpdateCoordinator& coordinator);
/// Asks the running operation, if any, to stop; nothing otherwise.
void cancel_update_task(const UpdateCoordinator& coordinator);
/// The release folder of the last staged download, if any.
std::optional<std::filesystem::path> read_download_path(const UpdateCoordinator& coordinator);
inline std::optional<std::filesystem::path> read_update_notice(const UpdateCoordinator& coordinator) {
  return read_download_path(coordinator);
}
const updates::UpdateRuntime& coordinator_runtime(const UpdateCoordinator& coordinator);

/// The handle of a registered operation. Move-only; letting it go releases
/// the slot (setting its cancel flag and waking its waiters) and, unless
/// finish_update_operation ran, puts back the state seen before it began.
class UpdateOperation {
 public:
  UpdateOperation(std::shared_ptr<UpdateCoordinator> coordinator, CoordinatorState previous, CancelWatch watch);
  UpdateOperation(UpdateOperation&& other) noexcept;
  UpdateOperation& operator=(UpdateOperation&& other) noexcept;
  UpdateOperation(const UpdateOperation&) = delete;
  UpdateOperation& operator=(const UpdateOperation&) = delete;
  ~UpdateOperation();

  UpdateCoordinator& coordinator() const { return *coordinator_; }
  const std::shared_ptr<UpdateCoordinator>& shared_coordinator() const { return coordinator_; }
  /// The state before the operation began.
  const CoordinatorState& previous_state() const { return previous_; }
  const CancelWatch& watch() const { return watch_; }
  bool cancelled() const { return watch_.cancelled(); }
  /// Marks the operation finished, so its release leaves the state alone.
  void mark_completed() { completed_ = true; }
  /// Releases now, as the destructor would.
  void release() noexcept;

 private:
  std::shared_ptr<UpdateCoordinator> coordinator_;
  CoordinatorState previous_;
  CancelWatch watch_;
  bool completed_ = false;
};

/// Registers an operation shown as `phase` (its error cleared): InvalidMetadata
/// "An update operation is already running." while another runs, with the
/// state, the slot and the listener untouched.
std::expected<UpdateOperation, updates::UpdateError> begin_update_operation(
    const std::shared_ptr<UpdateCoordinator>& coordinator, UpdatePhase phase);

/// Ends the operation with `result`: Cancelled puts the previous state back,
/// another failure shows phase "error" with the failure's user text, a
/// success leaves the state as the operation made it. The operation is then
/// released; `result` is returned unchanged.
std::expected<CoordinatorState, updates::UpdateError> finish_update_operation(
    UpdateOperation& operation, std::expected<CoordinatorState, updates::UpdateError> result);

/// The state changes of the operations; each tells the listener.
/// Phase "current" with `installed_version`; no offer, counters 0.
void mark_update_current(UpdateCoordinator& coordinator, std::string installed_version);
inline void record_up_to_date(UpdateCoordinator& coordinator, std::string installed_version) {
  mark_update_current(coordinator, std::move(installed_version));
}
/// Phase "available" with the version, notes and archive size (none when
/// no download plan could be made); counters 0.
void mark_update_available(UpdateCoordinator& coordinator, std::string version, std::optional<std::string> notes,
                           std::optional<std::uint64_t> total_bytes);
inline void record_update_available(UpdateCoordinator& coordinator, std::string version,
                                    std::optional<std::string> notes, std::optional<std::uint64_t> total_bytes) {
  mark_update_available(coordinator, std::move(version), std::move(notes), total_bytes);
}
/// A download attempt starts: the size set, counters 0.
void begin_download_progress(UpdateCoordinator& coordinator, std::uint64_t total_bytes);
inline void start_download_progress(UpdateCoordinator& coordinator, std::uint64_t total_bytes) {
  begin_download_progress(coordinator, total_bytes);
}
/// `received` of `size` bytes: progress received / size x 100, at most 100,
/// 0 when the size is 0.
void record_download_progress(UpdateCoordinator& coordinator, std::uint64_t received, std::uint64_t size);
inline void report_download_progress(UpdateCoordinator& coordinator, std::uint64_t received, std::uint64_t size) {
  record_download_progress(coordinator, received, size);
}
/// Phase "ready" with progress 100.
void mark_download_complete(UpdateCoordinator& coordinator);
inline void record_download_complete(UpdateCoordinator& coordinator) { mark_download_complete(coordinator); }
/// Phase "ready".
void mark_update_ready(UpdateCoordinator& coordinator);

/// The progress percentage of `received` of `size` bytes.
double download_progress_percent(std::uint64_t received, std::uint64_t size);

}  // namespace brackmoor::engine::update_unit
