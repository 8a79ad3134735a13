// The engine session: handshake, application start, the main window, and the
// request loop that serves the shell until it quits or its input ends.
#pragma once

#include "common/async/blocking_pool.h"
#include "engine/application.h"
#include "engine/link/desktop_link_tasks.h"

#include <optional>
#include <string_view>

namespace brackmoor::engine {

inline constexpr std::size_t kOrdinaryPermits = 24;
inline constexpr std::size_t kUrgentPermits = 8;
inline constexpr auto kNoticeHandlerLimit = std::chrono::seconds(15);

/// Flow of one notice: carry on, quit, or the core found unhealthy.
enum class NoticeFlow { Continue, Quit, CoreUnhealthy };

/// The method of an "invoke" from the main window on "brackmoor:invoke",
/// the only requests the urgent pool admits; none for any other message.
std::optional<std::string_view> main_window_method(const bj::object& message);

/// Whether `message` takes a permit of the urgent pool: a main window's
/// invoke of a method whose row the application admits as urgent.
bool is_urgent_request(const bj::object& message, const Application& application);

/// Runs the application's notice handler under its time limit and failure capture.
Task<NoticeFlow> run_host_notice(Application& application, bj::object notice);

/// Serves until the session ends, then shuts down in order. Ends the
/// session's use of `handle`.
Task<Status> run_request_loop(Application& application, DesktopLinkHandle& handle);

/// The whole session over the two descriptors: handshake, start, window, loop.
Task<Status> run_session(common::async::BlockingPool& blocking, int input_fd, int output_fd);

}  // namespace brackmoor::engine
