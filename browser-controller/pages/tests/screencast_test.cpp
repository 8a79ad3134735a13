// The live view's screencast: its settings held to their bounds; against
// the fake browser, whose frames come when a test has them sent, the still
// frame first, each frame handed over one at a time and acknowledged only
// once taken, frames too long or not whole acknowledged and dropped, a
// start that fails or is given up leaving no pump, and a controller shut
// down under a running pump; and on Debian's Chromium behind the proxy, a
// moving page's JPEG frames flowing, a stop, and a shutdown during a
// screencast that leaves nothing of the browser behind.
#include "browser-controller/pages/screencast.h"

#include "browser-controller/pages/controller_pages.h"
#include "browser-controller/pages/controller_state.h"
#include "browser-controller/pages/tests/chromium_pages_fixture.h"
#include "browser-controller/pages/tests/fake_pages_fixture.h"
#include "common/async/timeouts.h"
#include "common/text/base64.h"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brackmoor::browser::testing::screencast_tests {
namespace {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::testing::kWaitBound;
using StartResult = std::expected<ScreencastSession, BrowserControllerError>;

TEST(ClampScreencastSettings, HoldsEachSideTo1Through8192AndTheQualityTo1Through100) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    std::uint8_t quality;
    ScreencastSettings settings;
  };
  const std::vector<Case> cases = {
      {0, 10'000, 0, {.max_width = 1, .max_height = 8'192, .quality = 1}},
      {640, 480, 255, {.max_width = 640, .max_height = 480, .quality = 100}},
      {8'192, 1, 100, {.max_width = 8'192, .max_height = 1, .quality = 100}},
      {8'193, UINT32_MAX, 101, {.max_width = 8'192, .max_height = 8'192, .quality = 100}},
      {1, 8'191, 1, {.max_width = 1, .max_height = 8'191, .quality = 1}},
      {1'280, 860, 70, {.max_width = 1'280, .max_height = 860, .quality = 70}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(std::to_string(each.width) + " x " + std::to_string(each.height) + " q" +
                 std::to_string(each.quality));
    EXPECT_EQ(clamp_screencast_settings(each.width, each.height, each.quality), each.settings);
  }
}

/// A result a future can carry.
template <class T>
common::async::Task<std::optional<T>> kept(common::async::Task<T> task) {
  co_return co_await std::move(task);
}

/// The next frame of `session` (nothing once it has ended); throws when
/// none comes within `bound`.
std::optional<ScreencastFrame> next_frame(common::async::Runtime& runtime, ScreencastSession& session,
                                          std::chrono::steady_clock::duration bound = kWaitBound) {
  std::optional<std::optional<ScreencastFrame>> popped =
      runtime.block_on(common::async::with_timeout(session.frames.pop(), bound));
  if (!popped) throw std::runtime_error("no frame came in time");
  return std::move(*popped);
}

/// A frame's device width and height, page scale, offset top and scroll
/// offsets, in that order.
using Geometry = std::array<double, 6>;
Geometry geometry(const ScreencastFrame& frame) {
  return {frame.device_width, frame.device_height,   frame.page_scale_factor,
          frame.offset_top,   frame.scroll_offset_x, frame.scroll_offset_y};
}

/// The Base64 text's bytes.
std::vector<std::uint8_t> decoded(const std::string& text) {
  auto bytes = common::text::base64_decode(text);
  if (!bytes) throw std::runtime_error("frame data is not Base64: " + bytes.error());
  return std::move(*bytes);
}

class ScreencastFakeTest : public FakePagesFixture {
 protected:
  StartResult start(std::uint32_t width, std::uint32_t height, std::uint8_t quality, CancellationToken token = {}) {
    return run(start_page_screencast(controller(), width, height, quality, std::move(token)));
  }
  /// How many task handles the controller's list holds.
  std::size_t tracked() { return controller().owned->background_tasks.handles.lock()->size(); }
  /// Has the fake send the first page's frame number `number` with `data`.
  void send_frame(std::uint64_t number, std::string data, bool whole = true) {
    bj::object params{{"data", std::move(data)}, {"sessionId", number}};
    if (whole) {
      params["metadata"] =
          bj::object{{"offsetTop", 12},    {"pageScaleFactor", 1.25}, {"deviceWidth", 640}, {"deviceHeight", 480},
                     {"scrollOffsetX", 3}, {"scrollOffsetY", 33.5},   {"timestamp", 1.0}};
    }
    emit_on_first_page("Page.screencastFrame", std::move(params));
  }
  /// The frame numbers acknowledged so far, in order.
  std::vector<std::uint64_t> acknowledged() const {
    std::vector<std::uint64_t> numbers;
    for (const bj::object& ack : commands("Page.screencastFrameAck")) {
      numbers.push_back(ack.at("params").at("sessionId").to_number<std::uint64_t>());
    }
    return numbers;
  }
  bool acknowledged_up_to(std::size_t count) {
    return within(kWaitBound, [&] { return acknowledged().size() >= count; });
  }
};

TEST_F(ScreencastFakeTest, FramesPassOneAtATimeEachAcknowledgedOnceTakenAndAStopEndsThePump) {
  launch({"--fake-screenshot=3000"});
  const std::size_t tasks = tracked();
  StartResult started = start(0, 10'000, 0);
  ASSERT_TRUE(started) << started.error().text();
  ScreencastSession session = std::move(*started);
  EXPECT_EQ(session.page_id, first_entry().id);
  EXPECT_EQ(tracked(), tasks + 1);  // the pump is one of the controller's tasks
  const auto starts = commands("Page.startScreencast");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(bj::serialize(starts[0].at("params")),
            R"({"format":"jpeg","quality":1,"maxWidth":1,"maxHeight":8192,"everyNthFrame":1})");
  EXPECT_EQ(starts[0].at("sessionId").as_string(), first_entry().page.session_id());

  {
    SCOPED_TRACE("the still frame first, sized from the layout metrics");
    const std::optional<ScreencastFrame> still = next_frame(runtime, session);
    ASSERT_TRUE(still);
    const auto jpeg = decoded(still->data);
    EXPECT_EQ(jpeg.size(), 3000u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(geometry(*still), (Geometry{800, 600, 1.5, 0, 10, 120}));
    const auto captures = commands("Page.captureScreenshot");
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_EQ(bj::serialize(captures[0].at("params")), R"({"format":"jpeg","quality":1})");
  }
  {
    SCOPED_TRACE("a frame as the browser sent it");
    send_frame(1, "AAAA");
    const std::optional<ScreencastFrame> frame = next_frame(runtime, session);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, "AAAA");
    EXPECT_EQ(geometry(*frame), (Geometry{640, 480, 1.25, 12, 3, 33.5}));
    ASSERT_TRUE(acknowledged_up_to(1));
    EXPECT_EQ(commands("Page.screencastFrameAck")[0].at("sessionId").as_string(), first_entry().page.session_id());
  }
  {
    SCOPED_TRACE("6 MiB of Base64 passes, one byte more is only acknowledged, and so is a frame not whole");
    send_frame(2, std::string(kScreencastFrameLimit, 'L'));
    const std::optional<ScreencastFrame> largest = next_frame(runtime, session);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->data.size(), kScreencastFrameLimit);
    send_frame(3, std::string(kScreencastFrameLimit + 1, 'O'));
    send_frame(4, "BBBB", false);
    send_frame(5, "CCCC");
    const std::optional<ScreencastFrame> next = next_frame(runtime, session);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->data, "CCCC");
    ASSERT_TRUE(acknowledged_up_to(5));
    EXPECT_EQ(acknowledged(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  }
  {
    SCOPED_TRACE("the one slot: a frame is acknowledged only once it is in it");
    send_frame(6, "DDDD");
    ASSERT_TRUE(acknowledged_up_to(6));
    send_frame(7, "EEEE");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(acknowledged().size(), 6u);  // 7 waits for the slot 6 holds
    const std::optional<ScreencastFrame> held = next_frame(runtime, session);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->data, "DDDD");
    ASSERT_TRUE(acknowledged_up_to(7));
  }
  // A frame waits for the slot that 7 holds, which nobody takes: the stop
  // ends the pump all the same, which stops the browser's screencast.
  send_frame(8, "FFFF");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(commands("Page.stopScreencast").empty());
  run(stop_screencast_session(std::move(session)));
  const auto stops = commands("Page.stopScreencast");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].at("sessionId").as_string(), first_entry().page.session_id());
  EXPECT_EQ(acknowledged().size(), 7u);
}

TEST_F(ScreencastFakeTest, TheStillFrameComesOnlyWhenItIsTakenAndWithinTheLimit) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::size_t> still;  ///< its Base64 length, when one comes
    bool metrics = false;              ///< whether the layout metrics are asked for
  };
  // 4,718,592 bytes are 6,291,456 of Base64; one more byte takes four more.
  const std::vector<Case> cases = {
      {{}, std::nullopt, false},
      {{"--fake-screenshot=4718592"}, kScreencastFrameLimit, true},
      {{"--fake-screenshot=4718593"}, std::nullopt, true},
      {{"--fake-screenshot=100", "--fake-fail=Page.getLayoutMetrics"}, std::nullopt, true},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.args.empty() ? "no capture" : each.args.back());
    launch(each.args);
    StartResult started = start(640, 480, 70);
    ASSERT_TRUE(started) << started.error().text();
    ScreencastSession session = std::move(*started);
    send_frame(1, "AAAA");
    std::optional<ScreencastFrame> first = next_frame(runtime, session);
    ASSERT_TRUE(first);
    if (each.still) {
      EXPECT_EQ(first->data.size(), *each.still);
      first = next_frame(runtime, session);
      ASSERT_TRUE(first);
    }
    EXPECT_EQ(first->data, "AAAA");
    const auto captures = commands("Page.captureScreenshot");
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_EQ(bj::serialize(captures[0].at("params")), R"({"format":"jpeg","quality":70})");
    EXPECT_EQ(commands("Page.getLayoutMetrics").size(), each.metrics ? 1u : 0u);
    run(stop_screencast_session(std::move(session)));
  }
}

TEST_F(ScreencastFakeTest, AStartThatFailsOrIsGivenUpLeavesNoPumpBehind) {
  {
    SCOPED_TRACE("refused by the browser");
    launch({"--fake-fail=Page.startScreencast", "--fake-screenshot=100"});
    const std::size_t tasks = tracked();
    const StartResult refused = start(640, 480, 70);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "browser operation failed: fake failure");
    EXPECT_EQ(tracked(), tasks);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(commands("Page.captureScreenshot").empty());
  }
  {
    SCOPED_TRACE("a token that has fired");
    CancellationToken fired;
    fired.cancel();
    const StartResult cancelled = start(640, 480, 70, fired);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), BrowserControllerErrorKind::Cancelled);
    EXPECT_EQ(commands("Page.startScreencast").size(), 1u);  // the refused one alone
  }
  SCOPED_TRACE("given up while the browser has not answered the start");
  launch({"--fake-hang-on=Page.startScreencast", "--fake-screenshot=100"});
  const std::size_t tasks = tracked();
  CancellationToken token;
  auto starting = boost::asio::co_spawn(
      runtime.make_strand(), kept(start_page_screencast(controller(), 640, 480, 70, token)), boost::asio::use_future);
  (void)command_id("Page.startScreencast", 1);
  token.cancel();
  ASSERT_EQ(starting.wait_for(kWaitBound), std::future_status::ready);
  const StartResult given_up = std::move(*starting.get());
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error().kind(), BrowserControllerErrorKind::Cancelled);
  EXPECT_EQ(tracked(), tasks);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(commands("Page.captureScreenshot").empty());
  EXPECT_TRUE(commands("Page.stopScreencast").empty());
}

TEST_F(ScreencastFakeTest, APumpWhoseStopIsNeverAnsweredStillEndsByItself) {
  launch({"--fake-hang-on=Page.stopScreencast"});
  StartResult started = start(640, 480, 70);
  ASSERT_TRUE(started) << started.error().text();
  const auto stopping = std::chrono::steady_clock::now();
  run(stop_screencast_session(std::move(*started)));
  const auto took = std::chrono::steady_clock::now() - stopping;
  EXPECT_EQ(commands("Page.stopScreencast").size(), 1u);
  // The pump gave up on the answer after its own 2 s and ended: the stop
  // did not have to cut it off.
  EXPECT_GE(took, kScreencastStopCommandWait);
  EXPECT_LT(took, kScreencastPumpStopWait);
}

TEST_F(ScreencastFakeTest, AControllerShutDownEndsItsPumpWhichStopsTheScreencastFirst) {
  launch({});
  StartResult started = start(640, 480, 70);
  ASSERT_TRUE(started) << started.error().text();
  ScreencastSession session = std::move(*started);
  send_frame(1, "AAAA");
  ASSERT_TRUE(next_frame(runtime, session));
  send_frame(2, "BBBB");
  ASSERT_TRUE(acknowledged_up_to(2));  // 2 sits in the slot

  const pid_t group = controller().owned->child->id();
  auto closed = run(close_browser_session(std::move(controller())));
  ASSERT_TRUE(closed) << closed.error().text();
  // What waited is still taken, then the end shows.
  const std::optional<ScreencastFrame> last = next_frame(runtime, session);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data, "BBBB");
  EXPECT_FALSE(next_frame(runtime, session));
  run(stop_screencast_session(std::move(session)));
  // The pump stopped the screencast before the browser was asked to close.
  const std::vector<std::string> methods = fake_methods();
  const auto stop = std::find(methods.begin(), methods.end(), "Page.stopScreencast");
  const auto close = std::find(methods.begin(), methods.end(), "Browser.close");
  ASSERT_NE(stop, methods.end());
  ASSERT_NE(close, methods.end());
  EXPECT_LT(stop, close);
  EXPECT_TRUE(within(kWaitBound, [&] { return !group_alive(group) && profiles().empty(); }));
}

// ---- on Chromium ----

/// The width and height a JPEG's frame header gives.
std::optional<std::pair<int, int>> jpeg_size(const std::vector<std::uint8_t>& jpeg) {
  std::size_t at = 2;
  while (at + 9 <= jpeg.size()) {
    if (jpeg[at] != 0xFF) return std::nullopt;
    const std::uint8_t marker = jpeg[at + 1];
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    const std::size_t length = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
    const bool frame_header = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame_header) return std::pair{(jpeg[at + 7] << 8) | jpeg[at + 8], (jpeg[at + 5] << 8) | jpeg[at + 6]};
    at += 2 + length;
  }
  return std::nullopt;
}

class ScreencastChromiumTest : public ChromiumPagesFixture {};

TEST_F(ScreencastChromiumTest, AMovingPagesFramesFlowAStopEndsThemAndAShutdownDuringOneLeavesNothing) {
  auto opened = run(open_page(controller(), origin->url("/cast-motion.html"), {}));
  ASSERT_TRUE(opened) << opened.error().text();
  {
    SCOPED_TRACE("frames flow, each taken and acknowledged");
    const auto asked = std::chrono::steady_clock::now();
    StartResult started = run(start_page_screencast(controller(), 640, 480, 70, {}));
    ASSERT_TRUE(started) << started.error().text();
    ScreencastSession session = std::move(*started);
    EXPECT_EQ(session.page_id, *opened);
    // The still frame's own limits bound the first frame.
    const std::optional<ScreencastFrame> first =
        next_frame(runtime, session, kStillFrameCaptureWait + kStillFrameMetricsWait);
    ASSERT_TRUE(first);
    std::cout << "first frame after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
              << " ms\n";
    EXPECT_EQ(decoded(first->data).at(0), 0xFF);
    EXPECT_GT(first->device_width, 0);
    // Past the first, every frame is the screencast's, scaled into 640 by 480.
    for (int count = 0; count < 5; ++count) {
      const std::optional<ScreencastFrame> frame = next_frame(runtime, session);
      ASSERT_TRUE(frame);
      ASSERT_LE(frame->data.size(), kScreencastFrameLimit);
      const auto jpeg = decoded(frame->data);
      ASSERT_GE(jpeg.size(), 3u);
      EXPECT_EQ(jpeg[0], 0xFF);
      EXPECT_EQ(jpeg[1], 0xD8);
      EXPECT_EQ(jpeg[2], 0xFF);
      const auto size = jpeg_size(jpeg);
      ASSERT_TRUE(size);
      EXPECT_LE(size->first, 640);
      EXPECT_LE(size->second, 480);
      EXPECT_GT(frame->device_width, 0);
      EXPECT_GT(frame->device_height, 0);
    }
    const auto stopping = std::chrono::steady_clock::now();
    run(stop_screencast_session(std::move(session)));
    const auto took = std::chrono::steady_clock::now() - stopping;
    std::cout << "stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    // The pump ended by itself: it was not cut off after the stop's wait.
    EXPECT_LT(took, kScreencastPumpStopWait);
  }

  SCOPED_TRACE("the controller shut down while a screencast runs");
  StartResult started = run(start_page_screencast(controller(), 320, 240, 50, {}));
  ASSERT_TRUE(started) << started.error().text();
  ScreencastSession session = std::move(*started);
  ASSERT_TRUE(next_frame(runtime, session));
  const pid_t group = owned().child->id();
  const std::uint16_t proxy_port = owned().proxy->port();
  const fs::path profile = owned().profile_folder->path();
  auto closed = run(close_browser_session(std::move(controller())));
  ASSERT_TRUE(closed) << closed.error().text();
  // At most the frame that waited, then the end.
  std::optional<ScreencastFrame> frame = next_frame(runtime, session);
  if (frame) frame = next_frame(runtime, session);
  EXPECT_FALSE(frame);
  run(stop_screencast_session(std::move(session)));
  EXPECT_TRUE(nothing_left(group, proxy_port));
  EXPECT_FALSE(fs::exists(profile));
}

}  // namespace
}  // namespace brackmoor::browser::testing::screencast_tests
