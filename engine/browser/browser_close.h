// How browser sessions end: one chat's session, every session of a service
// at once, a service's shutdown with its live surface's frame tasks, and the
// start-up sweep of the profile folders earlier runs left behind.
//
// A close holds the service's start gate from its beginning to its end, so
// closes and starts of one service never overlap; nothing else it takes is
// held across a wait. None of them fails: what goes wrong while a browser
// closes is past mending and let go.
#pragma once

#include "common/async/task.h"

#include <chrono>
#include <memory>
#include <string>

namespace brackmoor::engine::browser_unit {

class BrowserService;

/// How long a shutdown waits for each live surface's frame task before it
/// aborts it.
inline constexpr std::chrono::seconds kSurfaceTaskStopLimit{5};

/// Closes the chat's session, if it has one: the surface hidden first when
/// it shows this chat, the session's token cancelled (its operations end
/// "Browser operation stopped."), the closed event sent (not from the
/// inspector's service nor while locked), then the browser taken out and
/// closed. Waits for the start gate without a limit. Without a session
/// nothing changes and nothing is sent.
common::async::Task<void> close_chat_browser(std::shared_ptr<BrowserService> service, std::string chat_id);

/// Closes every session of the service in parallel: the root token
/// cancelled and renewed (starts under way end, later ones work), the
/// surface hidden, then under the start gate every session taken out and
/// closed, one closed event each as its close ends.
common::async::Task<void> close_all_browsers(std::shared_ptr<BrowserService> service);

/// The service's end: the closing flag set for good, the root token
/// cancelled without renewal, every session closed as above, then each
/// live surface's frame task given `kSurfaceTaskStopLimit` to end, and
/// aborted and let go, unwaited, after it.
common::async::Task<void> shut_down_browser_service(std::shared_ptr<BrowserService> service);

/// Removes what earlier runs left in the service's profile root, on the
/// blocking pool: only real folders named "brackmoor-browser-" and more,
/// never a link nor what it leads to. Whatever happens is let go.
common::async::Task<void> sweep_profile_root(std::shared_ptr<BrowserService> service);

}  // namespace brackmoor::engine::browser_unit
