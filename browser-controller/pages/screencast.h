// The live view's moving picture of the selected page: the browser streams
// JPEG frames of it (Page.startScreencast) and a pump task hands them, one
// at a time, through a one-slot channel to whoever shows them, each frame
// acknowledged only once it was taken over, so that the browser's pace
// follows the viewer's. The pump is one of the controller's page tasks: its
// token is a child of the controller's and its handle is on the
// controller's task list, so it ends with the controller. Memory stays at
// one frame in the slot and one being read, each at most 6 MiB of Base64.
#pragma once

#include "browser-controller/devtools/devtools_session.h"
#include "browser-controller/devtools/event_stream.h"
#include "browser-controller/launch/browser_controller.h"
#include "browser-controller/launch/browser_controller_error.h"
#include "common/async/bounded_queue.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace brackmoor::browser {

/// The longest frame passed on, in bytes of Base64 text (exactly this many
/// is allowed); a longer one is acknowledged and dropped.
inline constexpr std::size_t kScreencastFrameLimit = 6'291'456;
/// How long a still frame's capture and its layout metrics may take.
inline constexpr std::chrono::seconds kStillFrameCaptureWait{5};
inline constexpr std::chrono::seconds kStillFrameMetricsWait{2};
/// How long the pump waits for Page.stopScreencast's answer as it ends.
inline constexpr std::chrono::seconds kScreencastStopCommandWait{2};
/// How long a stop waits for the pump before it cuts it off.
inline constexpr std::chrono::seconds kScreencastPumpStopWait{5};

/// One frame for the live view.
struct ScreencastFrame {
  /// The image as the browser sent it: Base64 text of a JPEG.
  std::string data;
  double device_width = 0;       ///< the frame's "deviceWidth"
  double device_height = 0;      ///< the frame's "deviceHeight"
  double page_scale_factor = 0;  ///< the frame's "pageScaleFactor"
  double offset_top = 0;         ///< the frame's "offsetTop"
  double scroll_offset_x = 0;    ///< the frame's "scrollOffsetX"
  double scroll_offset_y = 0;    ///< the frame's "scrollOffsetY"
};

/// What Page.startScreencast is asked for, within its bounds.
struct ScreencastSettings {
  std::uint32_t max_width = 1;   ///< 1 to 8,192 pixels
  std::uint32_t max_height = 1;  ///< 1 to 8,192 pixels
  int quality = 1;               ///< JPEG quality, 1 to 100
  bool operator==(const ScreencastSettings&) const = default;
};

/// Each side held to 1..8,192 (0 becomes 1) and the quality to 1..100 (0
/// becomes 1).
ScreencastSettings clamp_screencast_settings(std::uint32_t max_width, std::uint32_t max_height, std::uint8_t quality);

/// The pump's side of a session (internal): how it is cut off, and how its
/// end is seen.
struct ScreencastPump;

/// A running screencast, owned by its caller. Dropping it cancels its token
/// and cuts the pump off at once; stop_screencast_session ends it in order.
struct ScreencastSession {
  ScreencastSession(std::string page_id, common::async::QueueReceiver<ScreencastFrame> frames,
                    common::async::CancellationToken token, std::unique_ptr<ScreencastPump> pump);
  ScreencastSession(ScreencastSession&& other) noexcept;
  ScreencastSession& operator=(ScreencastSession&& other) noexcept;
  ScreencastSession(const ScreencastSession&) = delete;
  ScreencastSession& operator=(const ScreencastSession&) = delete;
  ~ScreencastSession();

  /// The id of the page being streamed.
  std::string page_id;
  /// The frames, one at a time; it ends once the pump has ended.
  common::async::QueueReceiver<ScreencastFrame> frames;
  /// The pump's token: a child of the controller's own token.
  common::async::CancellationToken token;
  /// The pump, until the session is stopped.
  std::unique_ptr<ScreencastPump> pump;
};

/// Starts a screencast of the selected page. Under the state lock, after
/// the registry was brought up to date, the selected page's id and page are
/// taken (Operation "no selected page is available"; the refresh's error);
/// then, the lock let go and each step raced against `token` and the
/// controller's own cancellation, its Page.screencastFrame events are
/// subscribed and Page.startScreencast is sent ("format" "jpeg", the
/// clamped quality, maxWidth and maxHeight, everyNthFrame 1): Cancelled, or
/// Operation with the client's text. Only then are the one-slot channel,
/// the session token (a child of the controller's) and the pump made, the
/// pump's handle going onto the controller's task list.
common::async::Task<std::expected<ScreencastSession, BrowserControllerError>> start_page_screencast(
    BrowserController& controller, std::uint32_t max_width, std::uint32_t max_height, std::uint8_t quality,
    common::async::CancellationToken token);

/// Cancels the session's token and drops its receiver (a frame waiting in
/// the slot goes with it), then waits up to 5 s for the pump to end; a pump
/// still running then is cut off and waited for. Never fails.
common::async::Task<void> stop_screencast_session(ScreencastSession session);

/// A still picture of `page` for a screencast's first frame:
/// Page.captureScreenshot ("format" "jpeg", `quality`) within 5 s, then
/// Page.getLayoutMetrics within 2 s; the frame carries the Base64 text and,
/// from the metrics' "cssVisualViewport", "clientWidth", "clientHeight",
/// "scale", "pageX" and "pageY" (offset top 0). Nothing when either command
/// fails or runs out of time, an answer lacks one of those, or the text is
/// longer than kScreencastFrameLimit.
common::async::Task<std::optional<ScreencastFrame>> capture_initial_frame(DevToolsSession page, int quality);

/// The pump's body: a still frame (capture_initial_frame raced against
/// `token`) offered to the channel without waiting; then each
/// Page.screencastFrame event, raced against `token`: a frame within the
/// limit handed over, waiting for the slot, and then every event that
/// names its frame acknowledged (Page.screencastFrameAck). The token, the
/// end of the events or a receiver that is gone end it: Page.stopScreencast
/// is sent (its answer awaited up to 2 s and ignored), then the events, the
/// sender and the page are let go.
common::async::Task<void> run_frame_pump(DevToolsSession page, EventStream events,
                                         common::async::QueueSender<ScreencastFrame> sender,
                                         common::async::CancellationToken token, int quality);

}  // namespace brackmoor::browser
