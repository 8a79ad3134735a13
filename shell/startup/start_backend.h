// Bringing the engine up: the traced start-up stages, from the runtime's
// verification to the bootstrap line, and the backend thread that reports
// a failed start.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace brackmoor::shell {

struct Bridge;

/// The fixed word the engine receives in BRACKMOOR_DESKTOP_HOST.
inline constexpr std::string_view kDesktopHostKind = "linux-gtk";
/// The standard-error line of a failed start; the error text follows.
inline constexpr std::string_view kStartFailedPrefix = "Could not start Wrenhollow: ";

/// Runs the stages once on the calling thread (never the user-interface
/// thread, which it waits for): success once the engine runs with its
/// reader and watchdog, else the failing stage's text.
std::expected<void, std::string> start_backend(const std::shared_ptr<Bridge>& bridge);

inline constexpr std::string_view kStillConnectedText = "The service is still connected.";

/// Starts the engine again after it stopped, on the calling thread (never
/// the user-interface thread): "The service is still connected." while an
/// engine is connected; else the old engine's remains are stopped and the
/// stages run again. A run that fails stops whatever it started, so the
/// next restart can try again. Restarts asked for at the same time run one
/// after the other.
std::expected<void, std::string> restart_backend(const std::shared_ptr<Bridge>& bridge);

/// The backend thread's body: start_backend, and on failure (unless the
/// application is already exiting) the trace "backend-start-failed", the
/// engine stopped, the standard-error line, `exiting`, the failure dialog
/// and exit code 1.
void run_backend_thread(const std::shared_ptr<Bridge>& bridge);

}  // namespace brackmoor::shell
