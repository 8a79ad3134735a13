// The live surface: the rectangle of the main window's page where the active
// chat's shared browser is shown moving. The desktop says where it is
// ("shared-browser:layout"); the service keeps one surface at a time, tells
// the window by "browser-surface" events on "brackmoor-native" when one is
// shown, moved or hidden, and feeds it with one frame task per surface: the
// page emulated at the surface's size, a screencast of it at that size, its
// frames paced and sent lossy, and the session's page state refreshed once a
// second.
//
// Locks: the surface slot's, then inside it a surface's bounds or the task
// list; none is held across a wait. The frame task holds the browser's use
// permit (the controller's read lock) across one bounded call at a time.
#pragma once

#include "app-core/core/unit.h"
#include "common/async/cancellation_token.h"
#include "common/async/guarded.h"
#include "common/async/task.h"
#include "engine/browser/shared_browser.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::browser {
struct ScreencastFrame;
}  // namespace brackmoor::browser

namespace brackmoor::common::async {
template <class T>
class QueueReceiver;
}  // namespace brackmoor::common::async

namespace brackmoor::engine::browser_unit {

inline constexpr const char* kInvalidSurfaceBoundsText = "Invalid shared browser bounds.";

/// The window and channel of every "browser-surface" event.
inline constexpr std::string_view kSurfaceWindow = "main";
inline constexpr std::string_view kSurfaceChannel = "brackmoor-native";

/// The smallest surface shown, and the largest side.
inline constexpr std::uint32_t kMinSurfaceWidth = 160;
inline constexpr std::uint32_t kMinSurfaceHeight = 100;
inline constexpr std::uint32_t kMaxSurfaceSide = 8'192;

/// The frame task's rhythm: a frame at most every 66 ms after the one
/// before, a tick every 250 ms, the page state read once a second.
inline constexpr std::chrono::milliseconds kSurfaceFrameInterval{66};
inline constexpr std::chrono::milliseconds kSurfaceTickInterval{250};
inline constexpr std::chrono::seconds kSurfaceRefreshInterval{1};
/// The screencast's JPEG quality.
inline constexpr std::uint8_t kSurfaceScreencastQuality = 70;
/// How long the frame task waits for the browser's use permit, for the
/// viewport and for a screencast to start.
inline constexpr std::chrono::seconds kSurfaceHoldLimit{1};
inline constexpr std::chrono::seconds kSurfaceViewportLimit{2};
inline constexpr std::chrono::seconds kSurfaceScreencastStartLimit{3};

/// The "bounds" object: "x" and "y" as floating-point numbers (11.0),
/// "width" and "height" as unsigned integers.
boost::json::object surface_bounds_value(const SurfaceBounds& bounds);

/// Sends a "browser-surface" event to window "main" on "brackmoor-native",
/// must-deliver; while the app is locked only a "hide" leaves. A failed
/// send is let go.
void emit_surface_event(BrowserService& service, boost::json::object event);

/// Takes the shown surface away: its token cancelled (its frame task
/// ends), "hide" sent, and its chat's state sent when the chat has a
/// session. Nothing when no surface is shown.
void hide_browser_surface(BrowserService& service);

/// The desktop's "shared-browser:layout". With a chat id, "visible" the
/// JSON true, the app neither closing nor locked, the chat the active chat
/// and with a session, the "bounds" are read (Invalid "Invalid shared
/// browser bounds." for a missing, non-number or infinite member, the
/// surface left as it was) and normalised: x and y at least 0 and rounded,
/// width and height at least 0, at most 8,192 and rounded (halves away
/// from zero). A surface of at least 160 by 100 is shown there and the
/// answer is {"visible": true, "bounds"}; every other case hides the
/// surface and answers {"visible": false}.
Task<Result<boost::json::object>> layout_browser_surface(std::shared_ptr<BrowserService> service,
                                                         boost::json::object args,
                                                         std::optional<std::string> chat_id);

/// How one bounded call of the frame task on the session's browser went.
enum class SurfaceCall {
  Done,
  /// The call failed or ran out of time.
  Failed,
  /// No browser runs, or its use permit was not had within 1 s.
  Unavailable,
};

/// A running screencast of the session's page, as the frame task holds it.
class SurfaceScreencast {
 public:
  virtual ~SurfaceScreencast() = default;
  /// The tab it shows.
  virtual const std::string& tab_id() const = 0;
  /// Its frames, one at a time; they end once its pump has ended.
  virtual common::async::QueueReceiver<browser::ScreencastFrame>& frames() = 0;
  /// Stops it: its pump given 5 s to end, then cut off.
  virtual Task<void> stop() = 0;
};

/// What the frame task asks of the session's browser, each call bounded.
/// The session's own browser in the product (session_surface_browser).
class SurfaceBrowser {
 public:
  virtual ~SurfaceBrowser() = default;
  /// Emulates `width` by `height` on the page (2 s).
  virtual Task<SurfaceCall> set_viewport(std::uint32_t width, std::uint32_t height,
                                         common::async::CancellationToken token) = 0;
  /// A screencast of the selected page at most `width` by `height` (3 s);
  /// null when it did not start.
  virtual Task<std::unique_ptr<SurfaceScreencast>> start_screencast(std::uint32_t width, std::uint32_t height,
                                                                 std::uint8_t quality,
                                                                 common::async::CancellationToken token) = 0;
  /// Brings the session's page state up to date; true when it changed.
  virtual Task<bool> refresh_page_state() = 0;
};

/// The session's browser through its use permits: the permit within 1 s,
/// then one bounded controller call.
std::shared_ptr<SurfaceBrowser> session_surface_browser(std::shared_ptr<SharedBrowserSession> session);

/// The frame task of one surface. It ends with the surface's token, the
/// session's token, or a frame that arrives while the app is locked; its
/// screencast is stopped as it ends (5 s at most). The surface record is
/// left as it is.
Task<void> run_surface_frames(std::shared_ptr<BrowserService> service, std::shared_ptr<SharedBrowserSession> session,
                              std::string surface_id, std::shared_ptr<common::async::Guarded<SurfaceBounds>> bounds,
                              common::async::CancellationToken surface_token, std::shared_ptr<SurfaceBrowser> browser);

/// A "shared-browser:" call's chat once the checks every operation but
/// "layout" and "window-space" makes have passed.
struct CheckedBrowserChat {
  std::string chat_id;
  /// The chat is the workspace's active chat.
  bool active = false;
};

/// Those checks, in order: "The app is closing.", the lock's refusal, no
/// chat id "Choose a valid project chat first.", then the chat looked up in
/// the core ("The application core is not available.", "Choose a valid
/// project chat first." for a missing or internal chat or a missing project).
Result<CheckedBrowserChat> check_shared_browser_call(BrowserService& service, const std::optional<std::string>& chat_id);

/// The host rows "shared-browser:layout" (may come before start-up when it
/// hides; decides itself what it refuses while locked) and
/// "shared-browser:state" (the checks above, then the state object or the
/// closed state). Without a service the layout answers {"visible": false}
/// and the state "The application core is not available.".
std::vector<core::HostMethodRow> browser_surface_rows(std::shared_ptr<BrowserService> service);

}  // namespace brackmoor::engine::browser_unit
