/*
 * Reads the pointer files in the update storage folder and writes pending.json. The state snapshot
 * reports what the pointers say, while the installed version is given out only after the active
 * pointer and its signed manifest pass their checks. Marking a release pending does all its checks
 * first and writes last, so an early return leaves pending.json alone. Each function passes on the
 * first error it meets.
 */
#include "updates/stored_update_state.h"

#include <sys/stat.h>

#include <cerrno>

#include "updates/pointer_files.h"
#include "updates/runtime_verification.h"
#include "updates/signed_manifest.h"
#include "updates/update_runtime.h"
#include "updates/update_storage.h"
#include "updates/versions.h"

namespace brackmoor::updates {

namespace stored_update_texts {

constexpr std::string_view kExplicitAction = "Native updates require an explicit user action.";
constexpr std::string_view kStagedMismatch = "staged pointer version mismatch";

}  // namespace stored_update_texts

std::expected<std::filesystem::path, UpdateError> update_downloads_folder(
    const UpdateRuntime& runtime) {
  if (auto ok = ensure_update_storage(runtime); !ok) return std::unexpected(ok.error());
  return runtime.update_storage_folder / "downloads";
}

std::expected<StoredUpdateState, UpdateError> read_stored_update_state(
    const UpdateRuntime& runtime, std::string_view running_version) {
  const std::filesystem::path& storage = runtime.update_storage_folder;
  auto active = read_pointer_if_present(storage / "active.json");
  if (!active) return std::unexpected(active.error());
  auto pending = read_pending_pointer(storage / "pending.json");
  if (!pending) return std::unexpected(pending.error());
  auto trial = read_trial_pointer_if_present(storage / "trial.json");
  if (!trial) return std::unexpected(trial.error());
  StoredUpdateState state;
  state.running_version = running_version;
  // The first dereference opens the expected, the second the optional inside it; an absent
  // active.json therefore falls back to the running version.
  state.installed_version = *active ? (*active)->version : std::string(running_version);
  if (*pending) state.pending_version = (*pending)->version;
  if (*trial) state.trial_version = (*trial)->version;
  // Trial outranks pending: with both files present the phase is Trial, though pending_version is
  // filled in as well.
  state.phase = state.trial_version     ? StoredUpdatePhase::Trial
                : state.pending_version ? StoredUpdatePhase::Ready
                                        : StoredUpdatePhase::Idle;
  state.notice = stored_update_texts::kExplicitAction;
  return state;
}

std::expected<std::string, UpdateError> read_installed_version(const UpdateRuntime& runtime) {
  const std::string& baseline = runtime.descriptor.baseline_version;
  struct stat st {};
  // lstat does not follow a link, so a dangling link at this path counts as present. Only ENOENT
  // means "no storage yet"; other failures are reported rather than read as the baseline.
  if (::lstat(runtime.update_storage_folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return baseline;
    return std::unexpected(UpdateError::io_errno(errno));
  }
  auto active = read_pointer_if_present(runtime.update_storage_folder / "active.json");
  if (!active) return std::unexpected(active.error());
  if (!*active) return baseline;
  const Pointer& pointer = **active;
  if (auto ok = check_release_pointer(pointer.version, pointer.directory,
                                      pointer.manifest.payload.version);
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = verify_signed_manifest(runtime, pointer.manifest); !ok) {
    return std::unexpected(ok.error());
  }
  return pointer.version;
}

std::expected<void, UpdateError> mark_release_pending(const UpdateRuntime& runtime,
                                                      std::string_view version) {
  // The version becomes part of a file name below, so its form is checked before storage or lock
  // is touched.
  if (auto ok = check_strict_version(version); !ok) return ok;
  if (auto ok = ensure_update_storage(runtime); !ok) return ok;
  const std::filesystem::path& storage = runtime.update_storage_folder;
  auto lock = take_writer_lock(storage);
  if (!lock) return std::unexpected(lock.error());
  auto pointer = read_pointer(storage / "staged" / (std::string(version) + ".json"));
  if (!pointer) return std::unexpected(pointer.error());
  // This call sees just the pointer's own fields. The comparison after it ties them to the
  // request: a staged/1.2.0.json that holds version 1.3.0 is refused there.
  if (auto ok = check_release_pointer(pointer->version, pointer->directory,
                                      pointer->manifest.payload.version);
      !ok) {
    return ok;
  }
  if (pointer->version != version) {
    return std::unexpected(
        UpdateError::invalid_metadata(std::string(stored_update_texts::kStagedMismatch)));
  }
  if (auto ok = verify_signed_manifest(runtime, pointer->manifest); !ok) return ok;
  if (auto ok = verify_directory_against_records(storage / "releases" / pointer->directory,
                                                 pointer->manifest.payload.files);
      !ok) {
    return ok;
  }
  // `lock` is still in scope here, so the checks above and this write belong to one locked
  // section.
  return write_pending_pointer(storage / "pending.json", PendingPointer{std::string(version)});
}

}  // namespace brackmoor::updates
