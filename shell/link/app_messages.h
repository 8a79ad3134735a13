// Writing lines to the engine: every line goes through send_app_message,
// one whole line at a time.
#pragma once

#include <boost/json/fwd.hpp>

#include "common/os/files.h"

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace brackmoor::shell {

struct Bridge;

/// The answer of every write while no engine is connected.
inline constexpr std::string_view kNotConnectedText = "Agent service is not connected.";

/// Writes `message` as one compact line, members in ascending byte order of
/// their names. Any thread; blocks while another line is being written.
std::expected<void, std::string> send_app_message(Bridge& bridge, const boost::json::value& message);

/// Writes `text`, one JSON text already in the shell's form, and a line feed.
std::expected<void, std::string> send_app_text(Bridge& bridge, std::string_view text);

/// Connects the engine's standard input `input` with `first_line` (the
/// bootstrap) already written on it, in one hold of the input lock: no
/// other line can reach the engine before it. On a failed write nothing is
/// connected and `input` is closed.
std::expected<void, std::string> connect_engine_input(Bridge& bridge, common::os::UniqueFd input,
                                                      std::string_view first_line);

/// The "app-quit" notice; once written, the engine's end is the orderly end.
std::expected<void, std::string> send_app_quit(Bridge& bridge);

/// The "close" notice of window `label`; for "main", once written, the
/// engine's end is the orderly end.
std::expected<void, std::string> send_window_close(Bridge& bridge, std::string_view label);

/// An exit request of the application (SIGTERM, SIGINT, the last window
/// closed): true when the exit goes ahead now; false when "app-quit" was
/// written and the end is left to the engine.
bool request_application_exit(Bridge& bridge);

/// How long the engine has to end its session once asked; a close or exit
/// request after that, with the engine still running, ends the application.
inline constexpr std::chrono::seconds kSessionEndPatience{10};

/// True when "app-quit" or the close of "main" went out at least
/// kSessionEndPatience ago, the engine has not kept its session and is
/// still connected: a new close or exit request then ends the application
/// (finish_application_exit) instead of asking the engine again.
bool session_end_overdue(Bridge& bridge);

/// The application's final exit: sets `exiting` and stops the engine.
void finish_application_exit(Bridge& bridge);

}  // namespace brackmoor::shell
