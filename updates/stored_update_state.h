// The engine's side of the update storage: the downloads folder, the state
// the update coordinator starts from, the installed version for the update
// check, and marking a staged release to be tried at the next start.
#pragma once

#include "updates/update_error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::updates {

struct UpdateRuntime;

/// Where the stored releases stand: a release on trial, else one pending
/// to start next, else neither.
enum class StoredUpdatePhase : std::uint8_t { Idle, Ready, Trial };

/// What the update storage says about releases, as the engine sees it.
struct StoredUpdateState {
  StoredUpdatePhase phase = StoredUpdatePhase::Idle;
  std::string running_version;    ///< the running runtime's own version
  std::string installed_version;  ///< active.json's version, else the running version
  std::optional<std::string> pending_version;  ///< pending.json's version
  std::optional<std::string> trial_version;    ///< trial.json's version
  std::string notice;  ///< "Native updates require an explicit user action."
  friend bool operator==(const StoredUpdateState&, const StoredUpdateState&) = default;
};

/// The "downloads" folder, once the storage folders exist.
std::expected<std::filesystem::path, UpdateError> update_downloads_folder(
    const UpdateRuntime& runtime);

/// Reads active.json, pending.json and trial.json (missing ones count as
/// absent; a missing storage folder is an Io failure). Takes no lock and
/// verifies nothing.
std::expected<StoredUpdateState, UpdateError> read_stored_update_state(
    const UpdateRuntime& runtime, std::string_view running_version);

/// The installed version: the baseline without a storage folder or
/// active.json; otherwise active.json's version once its pointer and its
/// signed manifest check out.
std::expected<std::string, UpdateError> read_installed_version(const UpdateRuntime& runtime);

/// Under the writer lock: the staged pointer of `version` must carry that
/// version, its manifest verify and its release folder match the signed
/// files exactly; then pending.json names it. On any failure pending.json
/// is left as it was.
std::expected<void, UpdateError> mark_release_pending(const UpdateRuntime& runtime,
                                                      std::string_view version);

/// The install step's name for mark_release_pending.
inline std::expected<void, UpdateError> request_install(const UpdateRuntime& runtime,
                                                        std::string_view version) {
  return mark_release_pending(runtime, version);
}

}  // namespace brackmoor::updates
