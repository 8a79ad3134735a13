// The choice, at every start of the desktop shell, of the runtime it
// starts: the installed baseline, the active release, or a staged release
// on trial after the saved work was backed up. Leftovers of an interrupted
// start are settled first; whatever is chosen is verified before it is
// returned.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updates/pointer_files.h"
#include "updates/update_error.h"

namespace brackmoor::updates {

struct UpdateRuntime;

/// The shell's start-up text when the choice fails; {} is the error's user text.
inline constexpr std::string_view kSelectRuntimeFailedText = "Select verified native runtime: {}";
/// The shell's start-up text when the chosen runtime has no agent to start.
inline constexpr std::string_view kMissingEngineText =
    "The verified native engine is missing from this installation.";

/// The runtime a start runs.
struct SelectedRuntime {
  std::filesystem::path runtime_folder;  ///< the engine's working folder
  std::string version;                   ///< the runtime's version
  std::optional<std::string> boot_token;  ///< the boot id, for a trial only
  std::optional<std::filesystem::path> agent_path;  ///< absolute path of the engine program
  bool trial = false;                               ///< a staged release on trial
  friend bool operator==(const SelectedRuntime&, const SelectedRuntime&) = default;
};

/// Chooses and verifies this start's runtime under the writer lock.
/// `boot_id` (1 to 128 bytes) becomes a trial's boot id.
std::expected<SelectedRuntime, UpdateError> select_boot_runtime(const UpdateRuntime& runtime,
                                                                std::string_view boot_id);

/// The active release when there is one, else the baseline, each verified
/// file by file against its records.
std::expected<SelectedRuntime, UpdateError> select_active_or_baseline(
    const UpdateRuntime& runtime, const std::optional<Pointer>& active);

/// The trial's release (its folder was verified when the trial began).
std::expected<SelectedRuntime, UpdateError> select_trial_runtime(const UpdateRuntime& runtime,
                                                                 const TrialPointer& trial,
                                                                 std::string_view boot_id);

/// A release folder with its agent: the release's own when its manifest
/// names one, else the baseline agent.
std::expected<SelectedRuntime, UpdateError> resolve_release_runtime(
    const UpdateRuntime& runtime, const Pointer& pointer, bool trial,
    std::optional<std::string> boot_token);

/// The installed baseline agent, verified; none when the descriptor names none.
std::expected<std::optional<std::filesystem::path>, UpdateError> resolve_baseline_agent(
    const UpdateRuntime& runtime);

/// Whole seconds since 1970 by the system clock; 0 before 1970.
std::uint64_t unix_now_seconds();

/// True for `version` + "-" + a UUID in one of its four standard texts.
bool is_preparing_backup_name(std::string_view version, std::string_view backup);

}  // namespace brackmoor::updates
