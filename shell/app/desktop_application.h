// The windowed application: one instance per user, the start-up window,
// the backend thread that starts the engine, and the main loop.
#pragma once

namespace brackmoor::shell {

struct ShellContext;

/// Runs the application built from `context` and ends the process with its
/// exit status. A second start hands over to the running instance and ends
/// with 0; without a display it writes the start failure and ends with 0.
[[noreturn]] void run_desktop_application(const ShellContext& context);

}  // namespace brackmoor::shell
