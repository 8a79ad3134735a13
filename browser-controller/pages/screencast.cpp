#include "browser-controller/pages/screencast.h"

#include "browser-controller/launch/background_tasks.h"
#include "browser-controller/launch/owned_browser.h"
#include "browser-controller/launch/task_handle.h"
#include "browser-controller/pages/controller_state.h"
#include "browser-controller/pages/page_registry.h"
#include "browser-controller/pages/wait_steps.h"
#include "common/async/oneshot.h"
#include "common/async/race.h"
#include "common/async/timeouts.h"
#include "common/json/record_reader.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace brackmoor::browser {

namespace bj = boost::json;
namespace json = common::json;
using common::async::CancellationToken;
using common::async::QueueReceiver;
using common::async::QueueSender;
using common::async::Task;
using Error = BrowserControllerError;

struct ScreencastPump {
  /// Fired to cut the pump off where it waits.
  CancellationToken abort;
  /// Ready once the pump's task has ended, however it ended.
  common::async::OneShotReceiver<bool> ended;
};

namespace {

constexpr int kLowestQuality = 1;
constexpr int kHighestQuality = 100;

/// The Base64 text a capture or a frame event carries, when it is a text.
const bj::string* capture_data_text(const bj::object& holder) {
  const bj::value* data = holder.if_contains("data");
  return data != nullptr ? data->if_string() : nullptr;
}

/// The numbers `keys` name in `object`, in order; nothing when one is
/// missing or no number.
template <std::size_t N>
std::optional<std::array<double, N>> frame_numbers(const bj::object& object, const std::array<const char*, N>& keys) {
  std::array<double, N> read{};
  for (std::size_t at = 0; at < N; ++at) {
    json::RecordResult<double> number = json::required_f64(object, keys[at]);
    if (!number) return std::nullopt;
    read[at] = *number;
  }
  return read;
}

/// One Page.screencastFrame event as the pump sees it.
struct FrameEvent {
  /// The frame's number to acknowledge it by, when the event names one.
  std::optional<std::uint64_t> ack;
  /// The frame to pass on: none when it is too long or not whole.
  std::optional<ScreencastFrame> frame;
};

FrameEvent read_frame_event(const bj::object& params) {
  FrameEvent event;
  if (json::RecordResult<std::uint64_t> ack = json::required_u64(params, "sessionId")) event.ack = *ack;
  const bj::string* data = capture_data_text(params);
  if (data == nullptr || data->size() > kScreencastFrameLimit) return event;
  const bj::value* metadata = params.if_contains("metadata");
  if (metadata == nullptr || !metadata->is_object()) return event;
  const auto read = frame_numbers<6>(metadata->get_object(), {"deviceWidth", "deviceHeight", "pageScaleFactor",
                                                              "offsetTop", "scrollOffsetX", "scrollOffsetY"});
  if (!read) return event;
  event.frame = ScreencastFrame{.data = std::string(data->data(), data->size()),
                                .device_width = (*read)[0],
                                .device_height = (*read)[1],
                                .page_scale_factor = (*read)[2],
                                .offset_top = (*read)[3],
                                .scroll_offset_x = (*read)[4],
                                .scroll_offset_y = (*read)[5]};
  return event;
}

bj::object screencast_start_params(const ScreencastSettings& settings) {
  bj::object params;
  params["format"] = "jpeg";
  params["quality"] = settings.quality;
  params["maxWidth"] = settings.max_width;
  params["maxHeight"] = settings.max_height;
  params["everyNthFrame"] = 1;
  return params;
}

/// A command on `page` within `limit`: its result, or nothing after the limit.
Task<std::optional<DevToolsResult>> command_within(const DevToolsSession& page, std::string method, bj::object params,
                                                   std::chrono::steady_clock::duration limit) {
  Task<DevToolsResult> command = page.command(std::move(method), std::move(params));
  std::optional<DevToolsResult> answered = co_await common::async::with_timeout(std::move(command), limit);
  co_return answered;
}

/// The pump's work up to its end: the still frame, then the frames as they come
/// until the token, the end of the events or the receiver's end.
Task<void> pass_frames(const DevToolsSession& page, EventStream& events, QueueSender<ScreencastFrame>& sender,
                       const CancellationToken& token, int quality) {
  Task<std::optional<ScreencastFrame>> capture = capture_initial_frame(page, quality);
  std::expected<std::optional<ScreencastFrame>, Error> still = co_await unless_cancelled(token, std::move(capture));
  if (!still) co_return;
  // Offered without waiting: a slot already taken keeps what it holds.
  if (*still) (void)sender.try_push(std::move(**still));

  for (;;) {
    if (token.is_cancelled()) co_return;
    std::optional<bj::object> params = events.try_next();
    if (!params) {
      if (events.finished()) co_return;
      Task<bool> ready = events.wait_ready_quietly();
      std::expected<bool, Error> waited = co_await unless_cancelled(token, std::move(ready));
      if (!waited) co_return;
      continue;
    }
    FrameEvent event = read_frame_event(*params);
    params.reset();
    if (event.frame) {
      Task<bool> push = sender.push(std::move(*event.frame));
      std::expected<bool, Error> handed = co_await unless_cancelled(token, std::move(push));
      if (!handed || !*handed) co_return;  // the token, or the receiver is gone
    }
    if (!event.ack) continue;
    bj::object ack;
    ack["sessionId"] = *event.ack;
    std::string method = "Page.screencastFrameAck";
    std::expected<bj::value, Error> acked =
        co_await command_unless_cancelled(page, std::move(method), std::move(ack), token);
    if (!acked && acked.error().kind() == BrowserControllerErrorKind::Cancelled) co_return;
  }
}

/// The pump's task: run_frame_pump, unless it is cut off first; its end is
/// told through `ended` whichever way it ends (the sender goes with the frame).
Task<void> pump_until_cut_off(DevToolsSession page, EventStream events, QueueSender<ScreencastFrame> sender,
                              CancellationToken token, int quality, CancellationToken abort,
                              common::async::OneShotSender<bool> ended) {
  Task<void> pump = run_frame_pump(std::move(page), std::move(events), std::move(sender), std::move(token), quality);
  Task<bool> cut_off = abort.wait_quietly();
  const bool finished = co_await common::async::detail::first_or_stop(std::move(pump), std::move(cut_off));
  ended.send(finished);
}

}  // namespace

ScreencastSettings clamp_screencast_settings(std::uint32_t max_width, std::uint32_t max_height, std::uint8_t quality) {
  return ScreencastSettings{.max_width = std::clamp<std::uint32_t>(max_width, 1, kMaxViewportSide),
                            .max_height = std::clamp<std::uint32_t>(max_height, 1, kMaxViewportSide),
                            .quality = std::clamp<int>(quality, kLowestQuality, kHighestQuality)};
}

ScreencastSession::ScreencastSession(std::string page_id, QueueReceiver<ScreencastFrame> frames,
                                     CancellationToken token, std::unique_ptr<ScreencastPump> pump)
    : page_id(std::move(page_id)), frames(std::move(frames)), token(std::move(token)), pump(std::move(pump)) {}

ScreencastSession::ScreencastSession(ScreencastSession&& other) noexcept = default;

ScreencastSession& ScreencastSession::operator=(ScreencastSession&& other) noexcept {
  if (this != &other) {
    if (pump) {
      token.cancel();
      pump->abort.cancel();
    }
    page_id = std::move(other.page_id);
    frames = std::move(other.frames);
    token = std::move(other.token);
    pump = std::move(other.pump);
  }
  return *this;
}

ScreencastSession::~ScreencastSession() {
  if (!pump) return;
  token.cancel();
  pump->abort.cancel();
}

Task<std::expected<ScreencastSession, Error>> start_page_screencast(BrowserController& controller,
                                                                    std::uint32_t max_width, std::uint32_t max_height,
                                                                    std::uint8_t quality, CancellationToken token) {
  const ScreencastSettings settings = clamp_screencast_settings(max_width, max_height, quality);
  const CancellationToken steps = operation_cancellation(controller, token);
  std::string page_id;
  std::optional<DevToolsSession> page;
  {
    std::expected<ControllerStateGuard, Error> guard = co_await lock_controller_state(controller, steps);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    if (!controller.owned) co_return std::unexpected(Error::operation("browser is closed"));
    std::expected<void, Error> refreshed = co_await refresh_pages(controller, **guard, steps);
    if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
    std::expected<PageEntry*, Error> selected = selected_page_entry(**guard);
    if (!selected) co_return std::unexpected(std::move(selected.error()));
    page_id = (*selected)->id;
    page = (*selected)->page;
  }

  // Subscribed before the start, so that no frame slips past.
  if (steps.is_cancelled()) co_return std::unexpected(Error::cancelled());
  EventStream events = page->subscribe("Page.screencastFrame");
  std::string method = "Page.startScreencast";
  bj::object params = screencast_start_params(settings);
  std::expected<bj::value, Error> started =
      co_await command_unless_cancelled(*page, std::move(method), std::move(params), steps);
  if (!started) co_return std::unexpected(std::move(started.error()));

  if (!controller.owned) co_return std::unexpected(Error::operation("browser is closed"));
  auto [sender, receiver] = common::async::make_bounded_queue<ScreencastFrame>(1);
  OwnedBrowser& owned = *controller.owned;
  CancellationToken session_token = owned.background_tasks.token.child();
  auto [ended_sender, ended_receiver] = common::async::make_oneshot<bool>();
  auto pump = std::make_unique<ScreencastPump>(ScreencastPump{.abort = {}, .ended = std::move(ended_receiver)});
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  track_controller_task(
      owned.background_tasks,
      TaskHandle::spawn(executor, pump_until_cut_off(*page, std::move(events), std::move(sender), session_token,
                                                     settings.quality, pump->abort, std::move(ended_sender))));
  co_return ScreencastSession(std::move(page_id), std::move(receiver), std::move(session_token), std::move(pump));
}

Task<void> stop_screencast_session(ScreencastSession session) {
  session.token.cancel();
  {
    // No frame is handed over from here on; one in the slot goes now.
    QueueReceiver<ScreencastFrame> dropped = std::move(session.frames);
  }
  std::unique_ptr<ScreencastPump> pump = std::move(session.pump);
  if (!pump) co_return;
  Task<void> ending = pump->ended.wait_ready();
  const bool ended = co_await common::async::with_timeout(std::move(ending), kScreencastPumpStopWait);
  if (ended) co_return;
  pump->abort.cancel();
  co_await pump->ended.wait_ready();
}

Task<std::optional<ScreencastFrame>> capture_initial_frame(DevToolsSession page, int quality) {
  bj::object params;
  params["format"] = "jpeg";
  params["quality"] = quality;
  std::string capture_method = "Page.captureScreenshot";
  std::optional<DevToolsResult> shot =
      co_await command_within(page, std::move(capture_method), std::move(params), kStillFrameCaptureWait);
  if (!shot || !*shot) co_return std::nullopt;
  std::string metrics_method = "Page.getLayoutMetrics";
  bj::object no_params;
  std::optional<DevToolsResult> metrics =
      co_await command_within(page, std::move(metrics_method), std::move(no_params), kStillFrameMetricsWait);
  if (!metrics || !*metrics) co_return std::nullopt;

  const bj::object* capture = (*shot)->if_object();
  const bj::string* data = capture != nullptr ? capture_data_text(*capture) : nullptr;
  if (data == nullptr || data->size() > kScreencastFrameLimit) co_return std::nullopt;
  const bj::object* layout = (*metrics)->if_object();
  const bj::value* viewport = layout != nullptr ? layout->if_contains("cssVisualViewport") : nullptr;
  if (viewport == nullptr || !viewport->is_object()) co_return std::nullopt;
  const auto read =
      frame_numbers<5>(viewport->get_object(), {"clientWidth", "clientHeight", "scale", "pageX", "pageY"});
  if (!read) co_return std::nullopt;
  co_return ScreencastFrame{.data = std::string(data->data(), data->size()),
                            .device_width = (*read)[0],
                            .device_height = (*read)[1],
                            .page_scale_factor = (*read)[2],
                            .offset_top = 0,
                            .scroll_offset_x = (*read)[3],
                            .scroll_offset_y = (*read)[4]};
}

Task<void> run_frame_pump(DevToolsSession page, EventStream events, QueueSender<ScreencastFrame> sender,
                          CancellationToken token, int quality) {
  co_await pass_frames(page, events, sender, token, quality);
  std::string method = "Page.stopScreencast";
  bj::object no_params;
  std::optional<DevToolsResult> stopped =
      co_await command_within(page, std::move(method), std::move(no_params), kScreencastStopCommandWait);
  (void)stopped;
  // The events, the sender (the receiver sees the end once it took what
  // waits) and the page go as the pump ends.
}

}  // namespace brackmoor::browser
