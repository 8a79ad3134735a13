// The desktop program's entry: one helper request, or the application.
#pragma once

namespace brackmoor::shell {

/// Serves a helper mode when the first argument is exactly one of the
/// helper flags (chosen before any toolkit, thread or lock exists);
/// otherwise runs the windowed application. Answers the exit status.
int shell_main(int argc, char** argv);

/// The windowed application; answers the exit status.
int run_shell_application();

}  // namespace brackmoor::shell
