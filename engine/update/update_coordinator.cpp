/*
 * Runs update operations one at a time over a shared state record and tells a listener of each
 * change. begin_update_operation occupies the slot with a fresh cancel watch and returns a handle;
 * the running work then reports through the mark_ and record_ functions, which all go through
 * change_state. finish_update_operation settles the final state and releases the handle, while a
 * handle dropped without it puts the earlier state back. The slot and the handle hold copies of
 * one watch, so a cancel sent through the coordinator reaches the operation by the shared flag.
 */
#include "engine/update/update_coordinator.h"

#include "engine/update/update_client.h"
#include "updates/stored_update_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace brackmoor::engine::update_unit {

namespace coordinator_texts {
constexpr std::string_view kAlreadyRunning = "An update operation is already running.";
}  // namespace coordinator_texts

UpdateCoordinator::UpdateCoordinator(std::shared_ptr<const UpdateClient> client,
                                     std::shared_ptr<const updates::UpdateRuntime> runtime, StateListener listener,
                                     common::async::BlockingPool& pool, CoordinatorState initial)
    : client_(std::move(client)),
      runtime_(std::move(runtime)),
      listener_(std::move(listener)),
      pool_(pool),
      state_(std::move(initial)) {}

CoordinatorState UpdateCoordinator::snapshot() const { return *state_.lock(); }

// The copy is taken under the same lock as the change, so the listener gets exactly the state this
// change produced. Calling it after the block lets a listener call snapshot or change_state itself
// without meeting a held lock. `change` does run under the lock and should stick to editing
// fields.
void UpdateCoordinator::change_state(const std::function<void(CoordinatorState&)>& change) {
  CoordinatorState copy;
  {
    const auto state = state_.lock();
    change(*state);
    copy = *state;
  }
  if (listener_) listener_(std::move(copy));
}

std::optional<updates::SignedManifest> UpdateCoordinator::checked_manifest() const { return *manifest_.lock(); }

void UpdateCoordinator::store_checked_manifest(std::optional<updates::SignedManifest> manifest) {
  *manifest_.lock() = std::move(manifest);
}

std::optional<std::filesystem::path> UpdateCoordinator::download_path() const { return *download_path_.lock(); }

void UpdateCoordinator::store_download_path(std::filesystem::path path) { *download_path_.lock() = std::move(path); }

// Test and set happen under one lock, so of two callers racing for an empty slot one gets true and
// the other false. Asking running() first gives no such guarantee, as its answer may be outdated
// on return.
bool UpdateCoordinator::occupy(const CancelWatch& watch) {
  const auto operation = operation_.lock();
  if (*operation) return false;
  *operation = watch;
  return true;
}

void UpdateCoordinator::vacate(const CancelWatch& watch) {
  const auto operation = operation_.lock();
  // Compares the flag pointers, not their values: each operation has its own flag object, so a
  // late release cannot empty a slot that a newer operation has taken since.
  if (*operation && (*operation)->flag == watch.flag) operation->reset();
}

bool UpdateCoordinator::running() const { return operation_.lock()->has_value(); }

// The flag is set before the wake-up, so a woken waiter finds it set. The slot stays occupied
// until the operation releases its handle, so a new one cannot begin right after a cancel.
void UpdateCoordinator::cancel_running() const {
  const auto operation = operation_.lock();
  if (!*operation) return;
  (*operation)->flag->exchange(true, std::memory_order_acq_rel);
  (*operation)->wake.notify_all();
}

namespace {

// The stored pointer files; a storage folder that was never made holds none.
std::expected<updates::StoredUpdateState, updates::UpdateError> read_initial_storage(
    const updates::UpdateRuntime& runtime) {
  const std::string& baseline = runtime.descriptor.baseline_version;
  struct stat st {};
  // Just a missing folder counts as nothing stored. Other lstat failures go on to the real read,
  // and so does a dangling symlink, since lstat looks at the link itself.
  if (::lstat(runtime.update_storage_folder.c_str(), &st) != 0 && errno == ENOENT) {
    updates::StoredUpdateState empty;
    empty.phase = updates::StoredUpdatePhase::Idle;
    empty.running_version = baseline;
    empty.installed_version = baseline;
    return empty;
  }
  return updates::read_stored_update_state(runtime, baseline);
}

}  // namespace

std::expected<std::shared_ptr<UpdateCoordinator>, updates::UpdateError> create_update_coordinator(
    std::shared_ptr<const updates::UpdateRuntime> runtime, StateListener listener, common::async::BlockingPool& pool,
    std::string_view origin) {
  auto client = create_update_client(origin, UpdateClientLimits{}, &pool);
  if (!client) return std::unexpected(client.error());
  auto stored = read_initial_storage(*runtime);
  if (!stored) return std::unexpected(stored.error());
  CoordinatorState initial;
  // A pending and a trial version are looked at independently. With installed 1.4.0, trial 1.5.0
  // and nothing pending, the state is Idle with 1.5.0 installed and no offer; a pending 1.6.0
  // would make it Ready and offer 1.6.0.
  initial.phase = stored->pending_version ? UpdatePhase::Ready : UpdatePhase::Idle;
  initial.installed_version = stored->trial_version ? *stored->trial_version : stored->installed_version;
  initial.available_version = stored->pending_version;
  return std::make_shared<UpdateCoordinator>(std::move(*client), std::move(runtime), std::move(listener), pool,
                                             std::move(initial));
}

CoordinatorState snapshot_update_state(const UpdateCoordinator& coordinator) { return coordinator.snapshot(); }

void set_update_state(UpdateCoordinator& coordinator, CoordinatorState state) {
  // Moving out of `state` is fine because change_state calls the function once, before it returns.
  coordinator.change_state([&](CoordinatorState& current) { current = std::move(state); });
}

bool update_operation_running(const UpdateCoordinator& coordinator) { return coordinator.running(); }

void cancel_update_task(const UpdateCoordinator& coordinator) { coordinator.cancel_running(); }

std::optional<std::filesystem::path> read_download_path(const UpdateCoordinator& coordinator) {
  return coordinator.download_path();
}

const updates::UpdateRuntime& coordinator_runtime(const UpdateCoordinator& coordinator) {
  return *coordinator.runtime();
}

// Does not occupy the slot itself: `watch` must already be in it, or release has nothing to
// vacate.
UpdateOperation::UpdateOperation(std::shared_ptr<UpdateCoordinator> coordinator, CoordinatorState previous,
                                 CancelWatch watch)
    : coordinator_(std::move(coordinator)), previous_(std::move(previous)), watch_(std::move(watch)) {}

// Moving empties the source's coordinator pointer, which makes its later release a no-op that
// never touches its moved-out flag.
UpdateOperation::UpdateOperation(UpdateOperation&& other) noexcept
    : coordinator_(std::move(other.coordinator_)),
      previous_(std::move(other.previous_)),
      watch_(std::move(other.watch_)),
      completed_(other.completed_) {}

UpdateOperation& UpdateOperation::operator=(UpdateOperation&& other) noexcept {
  if (this != &other) {
    // The operation held so far is ended first, or its slot would stay taken. The self check keeps
    // an assignment to itself from ending a live operation.
    release();
    coordinator_ = std::move(other.coordinator_);
    previous_ = std::move(other.previous_);
    watch_ = std::move(other.watch_);
    completed_ = other.completed_;
  }
  return *this;
}

UpdateOperation::~UpdateOperation() { release(); }

void UpdateOperation::release() noexcept {
  if (!coordinator_) return;
  // Emptying the member makes a second release return at once, as when the destructor follows
  // finish_update_operation. The local pointer keeps the coordinator alive until the slot is
  // freed.
  std::shared_ptr<UpdateCoordinator> coordinator = std::move(coordinator_);
  coordinator_.reset();
  watch_.flag->exchange(true, std::memory_order_acq_rel);
  watch_.wake.notify_all();
  if (!completed_) {
    try {
      set_update_state(*coordinator, previous_);
    } catch (...) {
      // A listener that throws must not stop the slot from being freed.
    }
  }
  // Comes after the state is put back, so that the old state cannot overwrite the phase of an
  // operation that begins once the slot is free.
  coordinator->vacate(watch_);
}

std::expected<UpdateOperation, updates::UpdateError> begin_update_operation(
    const std::shared_ptr<UpdateCoordinator>& coordinator, UpdatePhase phase) {
  CancelWatch watch{std::make_shared<std::atomic<bool>>(false), common::async::Notifier()};
  CoordinatorState previous = coordinator->snapshot();
  if (!coordinator->occupy(watch)) {
    return std::unexpected(updates::UpdateError::invalid_metadata(std::string(coordinator_texts::kAlreadyRunning)));
  }
  // The handle exists before the listener is told, so if the listener throws, its destructor frees
  // the slot and restores the state.
  UpdateOperation operation(coordinator, std::move(previous), watch);
  coordinator->change_state([&](CoordinatorState& state) {
    state.phase = phase;
    state.error.reset();
  });
  return operation;
}

// The handle must not have been released before, since its coordinator is dereferenced here.
std::expected<CoordinatorState, updates::UpdateError> finish_update_operation(
    UpdateOperation& operation, std::expected<CoordinatorState, updates::UpdateError> result) {
  UpdateCoordinator& coordinator = operation.coordinator();
  if (!result) {
    if (result.error().kind() == updates::UpdateErrorKind::Cancelled) {
      set_update_state(coordinator, operation.previous_state());
    } else {
      std::string text = updates::update_error_message(result.error());
      // Changes the phase and the text alone; version, size and progress stay as the operation
      // left them.
      coordinator.change_state([&](CoordinatorState& state) {
        state.phase = UpdatePhase::Error;
        state.error = std::move(text);
      });
    }
  }
  // Has to precede the release, which would otherwise put the previous state over the outcome.
  operation.mark_completed();
  operation.release();
  return result;
}

double download_progress_percent(std::uint64_t received, std::uint64_t size) {
  // Avoids 0/0, which would give NaN. Otherwise 512 of 2048 gives 25, and 3000 of 2000 gives 150,
  // cut to 100.
  if (size == 0) return 0.0;
  const double percent = static_cast<double>(received) / static_cast<double>(size) * 100.0;
  return percent > 100.0 ? 100.0 : percent;
}

void mark_update_current(UpdateCoordinator& coordinator, std::string installed_version) {
  coordinator.change_state([&](CoordinatorState& state) {
    state.phase = UpdatePhase::Current;
    state.installed_version = std::move(installed_version);
    state.available_version.reset();
    state.total_bytes.reset();
    state.notes.reset();
    state.progress = 0.0;
    state.bytes_downloaded = 0;
  });
}

void mark_update_available(UpdateCoordinator& coordinator, std::string version, std::optional<std::string> notes,
                           std::optional<std::uint64_t> total_bytes) {
  coordinator.change_state([&](CoordinatorState& state) {
    state.phase = UpdatePhase::Available;
    state.available_version = std::move(version);
    state.notes = std::move(notes);
    state.total_bytes = total_bytes;
    state.progress = 0.0;
    state.bytes_downloaded = 0;
  });
}

// Leaves the phase alone, so a repeated attempt just starts its counters over.
void begin_download_progress(UpdateCoordinator& coordinator, std::uint64_t total_bytes) {
  coordinator.change_state([&](CoordinatorState& state) {
    state.total_bytes = total_bytes;
    state.progress = 0.0;
    state.bytes_downloaded = 0;
  });
}

// `received` is the running total, not the size of the latest piece. It is stored uncapped, even
// where the percentage stops at 100.
void record_download_progress(UpdateCoordinator& coordinator, std::uint64_t received, std::uint64_t size) {
  coordinator.change_state([&](CoordinatorState& state) {
    state.bytes_downloaded = received;
    state.total_bytes = size;
    state.progress = download_progress_percent(received, size);
  });
}

void mark_download_complete(UpdateCoordinator& coordinator) {
  coordinator.change_state([](CoordinatorState& state) {
    state.phase = UpdatePhase::Ready;
    state.progress = 100.0;
  });
}

// Unlike mark_download_complete, leaves the progress as it is.
void mark_update_ready(UpdateCoordinator& coordinator) {
  coordinator.change_state([](CoordinatorState& state) { state.phase = UpdatePhase::Ready; });
}

}  // namespace brackmoor::engine::update_unit
