// Telling the user when the engine stops or never finishes starting: the
// reader's report of an engine that ended by itself, and the start
// watchdog. Both stop the engine before they report.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace brackmoor::shell {

struct Bridge;
struct SelectedStart;

/// The event every window receives when the engine ended by itself.
inline constexpr std::string_view kServiceStoppedEvent = "brackmoor-service-stopped";
/// Its message.
inline constexpr std::string_view kServiceStoppedText = "The agent service stopped. Your saved work is retained.";
/// The failure when the engine ended before it opened its window.
inline constexpr std::string_view kExitedBeforeWindowText = "The agent service exited before opening a window.";
/// The channel of the watchdog's "service-error" event.
inline constexpr std::string_view kEngineEventChannel = "brackmoor:event";

/// The time an engine start has to confirm itself (180 s; a fault-injection
/// build takes BRACKMOOR_TEST_START_WATCHDOG_SECONDS instead when set).
std::chrono::seconds start_watchdog_length();

/// The engine of `generation` ended by itself. Reports on a thread of its
/// own (the report waits for the dialog): after "app-quit" or "close" of
/// "main" this is the orderly end (exit 0, nothing shown); otherwise the
/// engine is stopped, a dialog and exit 1 follow when there was no "main",
/// and every window hears "brackmoor-service-stopped".
void report_engine_exit(const std::shared_ptr<Bridge>& bridge, std::uint64_t generation);

/// Starts the watchdog of the start of `generation`, on the engine thread.
void watch_engine_start(const std::shared_ptr<Bridge>& bridge, std::shared_ptr<SelectedStart> start,
                        std::uint64_t generation);

}  // namespace brackmoor::shell
