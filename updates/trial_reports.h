// The two ends of a trial start: the engine reports ready and the trial's
// release becomes the active one, or it does not and the trial is rolled
// back. Both prove, by the boot token, that they act on this start's trial.
// TrialReadiness is how the shell's "update-ready" method and its start
// watcher apply them.
#pragma once

#include <boost/json/fwd.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "updates/boot_runtime.h"
#include "updates/update_error.h"
#include "updates/update_runtime.h"

namespace brackmoor::updates {

/// The "update-ready" answer when the engine names another version.
inline constexpr std::string_view kStartupVersionMismatchText =
    "Native startup version does not match the verified release.";
/// What the user is told when a start never confirmed and, for a trial, was rolled back.
inline constexpr std::string_view kUnconfirmedStartText =
    "The updated engine did not finish starting. Reopen the app to recover the previous version.";
/// What the user is told when that rollback failed; the error's user text follows.
inline constexpr std::string_view kRecoveryNeedsAttentionText =
    "The engine did not finish starting. Recovery needs attention: ";
/// How often the start watcher looks at the confirmed flag, and how many times.
inline constexpr std::chrono::seconds kTrialWatchInterval{1};
inline constexpr int kTrialWatchChecks = 180;

/// Under the writer lock: the trial of `token` becomes the active release;
/// trial.json, pending.json and the backup go.
std::expected<void, UpdateError> confirm_trial_ready(const UpdateRuntime& runtime,
                                                     std::string_view token);

/// Under the writer lock: the trial of `token` is rolled back. The trial's
/// engine must have ended before this is called (stopped and reaped): the
/// rollback rewrites the data folder that engine writes.
std::expected<void, UpdateError> report_trial_failure(const UpdateRuntime& runtime,
                                                      std::string_view token);

/// One start's readiness: its selected runtime, the boot token it carries
/// and the flag its watcher polls. Shared by the thread that carries out the
/// engine's host requests and the watcher's thread.
class TrialReadiness {
 public:
  /// The start of `selected`, chosen over `runtime`.
  TrialReadiness(UpdateRuntime runtime, SelectedRuntime selected);

  /// The "update-ready" host method with its arguments: {"ready": true,
  /// "version"} once the start is confirmed, else the error text. A missing
  /// or non-text "version" counts as empty.
  std::expected<boost::json::value, std::string> update_ready(const boost::json::value& args);

  /// The same with the version already taken from the arguments.
  std::expected<boost::json::value, std::string> update_ready_version(std::string_view version);

  /// Whether the engine has confirmed this start.
  bool confirmed() const { return confirmed_.load(std::memory_order_acquire); }

  /// For the watcher once its checks ran out and it has stopped the engine
  /// and waited for it to end: none when the start was confirmed meanwhile;
  /// otherwise a trial is reported failed, and the text for the user.
  std::optional<std::string> report_unconfirmed_start();

  /// The runtime this start runs.
  const SelectedRuntime& selected() const { return selected_; }

 private:
  UpdateRuntime runtime_;
  SelectedRuntime selected_;
  std::atomic<bool> confirmed_{false};
  // Orders a confirmation and a failure report of this start.
  std::mutex settle_;
};

}  // namespace brackmoor::updates
