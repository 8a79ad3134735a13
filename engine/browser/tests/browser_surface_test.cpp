// The live surface over a real core and a link whose outgoing queue the test
// drains itself: the layout's table of bounds and refusals, the surface
// events in their members' order, the app lock, and the frame task over a
// scripted screencast (pacing, re-emulation, tab changes, the lock, hiding,
// a flood) and over Debian's Chromium.
#include "engine/browser/browser_surface.h"

#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"
#include "browser-controller/pages/screencast.h"
#include "browser-controller/pages/tests/chromium_pages_fixture.h"
#include "common/async/bounded_queue.h"
#include "common/json/json.h"
#include "engine/browser/open_browsers.h"
#include "engine/link/desktop_link.h"
#include "engine/link/window_events.h"
#include "services/lock/app_lock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brackmoor::engine::browser_unit {
// A namespace of its own: the engine's test files are compiled in batches.
namespace browser_surface_test {

namespace bj = boost::json;
namespace async = common::async;
using namespace std::chrono_literals;
using async::CancellationToken;
using async::testing::kWaitBound;
using browser::ScreencastFrame;
using browser::testing::within;
using Clock = std::chrono::steady_clock;
using core::testing::parse;

constexpr std::string_view kStateChannel = "brackmoor:event";
constexpr const char* kBaseBounds = R"({"x":5,"y":6,"width":800,"height":600})";
constexpr const char* kBaseBoundsText = R"({"x":5.0,"y":6.0,"width":800,"height":600})";

/// One event the link carried.
struct Sent {
  std::string channel;
  /// The value in the written form (a whole float keeps its ".0").
  std::string text;
  bj::value value;
  /// When the test first saw it.
  Clock::time_point seen;

  std::string action() const {
    const bj::value* action = value.as_object().if_contains("action");
    return action != nullptr && action->is_string() ? std::string(action->get_string()) : std::string();
  }
  std::string id() const { return std::string(value.at("id").as_string()); }
};

/// A link over an outgoing queue that the test drains: what was sent is
/// gathered in order, from any thread.
class HeldLink {
 public:
  explicit HeldLink(std::size_t capacity = kOutgoingFrames) {
    auto [sender, receiver] = async::make_bounded_queue<OutgoingFrame>(capacity);
    link = std::make_shared<DesktopLink>(std::move(sender));
    frames_.emplace(std::move(receiver));
  }

  /// Everything sent so far, in order.
  std::vector<Sent> sent() {
    std::lock_guard lock(mutex_);
    drain();
    return gathered_;
  }
  /// What was sent on `channel` so far.
  std::vector<Sent> on(std::string_view channel) {
    std::vector<Sent> picked;
    for (Sent& each : sent()) {
      if (each.channel == channel) picked.push_back(std::move(each));
    }
    return picked;
  }
  std::vector<Sent> surface() { return on(kSurfaceChannel); }
  /// The surface events but the frames.
  std::vector<Sent> placements() {
    std::vector<Sent> picked;
    for (Sent& each : surface()) {
      if (each.action() != "frame") picked.push_back(std::move(each));
    }
    return picked;
  }
  std::vector<Sent> frames() {
    std::vector<Sent> picked;
    for (Sent& each : surface()) {
      if (each.action() == "frame") picked.push_back(std::move(each));
    }
    return picked;
  }
  std::vector<Sent> states() { return on(kStateChannel); }
  /// Forgets what was sent so far.
  void clear() {
    std::lock_guard lock(mutex_);
    drain();
    gathered_.clear();
  }
  /// Lines waiting in the queue, taken out and counted without being read.
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_lines();
  }

  DesktopLinkPtr link;

 private:
  void drain() {
    while (std::optional<OutgoingFrame> frame = frames_->try_pop()) {
      auto line = common::json::parse(frame->bytes);
      if (!line) throw std::runtime_error("a line does not parse: " + frame->bytes);
      const bj::object& event = line->as_object();
      if (event.at("window").as_string() != "main") throw std::runtime_error("an event for another window");
      bj::value value = event.at("value");
      std::string text = common::json::to_string(value);
      gathered_.push_back(Sent{.channel = std::string(event.at("channel").as_string()),
                               .text = std::move(text),
                               .value = std::move(value),
                               .seen = Clock::now()});
    }
  }
  std::size_t waiting_lines() {
    std::size_t lines = 0;
    while (frames_->try_pop()) ++lines;
    return lines;
  }

  std::mutex mutex_;
  std::optional<async::QueueReceiver<OutgoingFrame>> frames_;
  std::vector<Sent> gathered_;
};

/// What the scripted browser was asked and what it answers, shared by the
/// browser (which the frame task owns) and the test.
struct Script {
  struct Started {
    std::string tab;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int quality = 0;
    /// The screencast's frames, as its pump would send them.
    std::optional<async::QueueSender<ScreencastFrame>> frames;
  };

  std::mutex mutex;
  SurfaceCall viewport_answer = SurfaceCall::Done;
  bool screencasts_start = true;
  /// The tab every new screencast shows.
  std::string tab = "t1";
  /// Slots of a new screencast's frame channel, and the frames it starts with.
  std::size_t frame_slots = 1;
  std::vector<std::string> first_frames;
  /// The refreshes' answers in turn, then false.
  std::deque<bool> refresh_answers;

  std::vector<std::pair<std::uint32_t, std::uint32_t>> viewports;
  std::vector<Started> screencasts;
  int refreshes = 0;

  std::size_t viewport_count() {
    std::lock_guard lock(mutex);
    return viewports.size();
  }
  std::size_t screencast_count() {
    std::lock_guard lock(mutex);
    return screencasts.size();
  }
  int refresh_count() {
    std::lock_guard lock(mutex);
    return refreshes;
  }
  /// Offers a frame to the newest screencast; false when its slot is taken.
  bool offer(std::string data, double width = 800, double height = 600) {
    std::lock_guard lock(mutex);
    if (screencasts.empty() || !screencasts.back().frames) return false;
    ScreencastFrame frame{.data = std::move(data), .device_width = width, .device_height = height};
    return screencasts.back().frames->try_push(std::move(frame)) == async::TryPushResult::Ok;
  }
  /// Ends screencast `at` as its pump would end: no frame comes after.
  void end(std::size_t at) {
    std::lock_guard lock(mutex);
    screencasts.at(at).frames.reset();
  }
  /// Whether the frame task still takes frames of screencast `at`.
  bool taking(std::size_t at) {
    std::lock_guard lock(mutex);
    return at < screencasts.size() && screencasts[at].frames && screencasts[at].frames->receiver_alive();
  }
};

/// A screencast whose frames the test sends.
class ScriptedScreencast final : public SurfaceScreencast {
 public:
  ScriptedScreencast(std::string tab, async::QueueReceiver<ScreencastFrame> frames)
      : tab_(std::move(tab)), frames_(std::move(frames)) {}
  const std::string& tab_id() const override { return tab_; }
  async::QueueReceiver<ScreencastFrame>& frames() override { return *frames_; }
  Task<void> stop() override {
    frames_.reset();
    co_return;
  }

 private:
  std::string tab_;
  std::optional<async::QueueReceiver<ScreencastFrame>> frames_;
};

/// The browser the script answers for.
class ScriptedBrowser final : public SurfaceBrowser {
 public:
  explicit ScriptedBrowser(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  Task<SurfaceCall> set_viewport(std::uint32_t width, std::uint32_t height, CancellationToken) override {
    std::lock_guard lock(script_->mutex);
    script_->viewports.emplace_back(width, height);
    co_return script_->viewport_answer;
  }

  Task<std::unique_ptr<SurfaceScreencast>> start_screencast(std::uint32_t width, std::uint32_t height,
                                                            std::uint8_t quality, CancellationToken) override {
    std::lock_guard lock(script_->mutex);
    if (!script_->screencasts_start) co_return nullptr;
    auto [sender, receiver] = async::make_bounded_queue<ScreencastFrame>(script_->frame_slots);
    for (const std::string& data : script_->first_frames) {
      ScreencastFrame frame{.data = data, .device_width = width * 1.0, .device_height = height * 1.0};
      (void)sender.try_push(std::move(frame));
    }
    script_->screencasts.push_back(Script::Started{
        .tab = script_->tab, .width = width, .height = height, .quality = quality, .frames = std::move(sender)});
    co_return std::make_unique<ScriptedScreencast>(script_->tab, std::move(receiver));
  }

  Task<bool> refresh_page_state() override {
    std::lock_guard lock(script_->mutex);
    ++script_->refreshes;
    if (script_->refresh_answers.empty()) co_return false;
    const bool changed = script_->refresh_answers.front();
    script_->refresh_answers.pop_front();
    co_return changed;
  }

 private:
  std::shared_ptr<Script> script_;
};

/// A browser that notes what another one was asked and started.
class NotingBrowser final : public SurfaceBrowser {
 public:
  NotingBrowser(std::shared_ptr<SurfaceBrowser> inner, std::shared_ptr<Script> notes)
      : inner_(std::move(inner)), notes_(std::move(notes)) {}

  Task<SurfaceCall> set_viewport(std::uint32_t width, std::uint32_t height, CancellationToken token) override {
    const SurfaceCall done = co_await inner_->set_viewport(width, height, token);
    std::lock_guard lock(notes_->mutex);
    if (done == SurfaceCall::Done) notes_->viewports.emplace_back(width, height);
    co_return done;
  }

  Task<std::unique_ptr<SurfaceScreencast>> start_screencast(std::uint32_t width, std::uint32_t height,
                                                            std::uint8_t quality, CancellationToken token) override {
    std::unique_ptr<SurfaceScreencast> started = co_await inner_->start_screencast(width, height, quality, token);
    if (started) {
      std::lock_guard lock(notes_->mutex);
      notes_->screencasts.push_back(
          Script::Started{.tab = started->tab_id(), .width = width, .height = height, .quality = quality, .frames = {}});
    }
    co_return started;
  }

  Task<bool> refresh_page_state() override {
    const bool changed = co_await inner_->refresh_page_state();
    std::lock_guard lock(notes_->mutex);
    ++notes_->refreshes;
    co_return changed;
  }

 private:
  std::shared_ptr<SurfaceBrowser> inner_;
  std::shared_ptr<Script> notes_;
};

/// Sets or clears the lock's engaged bit.
void set_locked(services::PrivacyLock& lock, bool locked) {
  std::uint64_t epoch = lock.epoch();
  while (!lock.swap_epoch(epoch, locked ? epoch | services::kEpochLocked : epoch & ~services::kEpochLocked)) {
  }
}

/// A frame task running on the test's run time.
struct RunningFrames {
  CancellationToken surface;
  std::shared_ptr<async::Guarded<SurfaceBounds>> bounds;
  std::future<void> ended;

  bool has_ended() { return ended.wait_for(0s) == std::future_status::ready; }
  bool ends() { return ended.wait_for(kWaitBound) == std::future_status::ready; }
};

/// What every fixture here builds a service from.
struct ServiceFloor {
  std::shared_ptr<core::CoreHandleCell> cell = std::make_shared<core::CoreHandleCell>();
  std::shared_ptr<services::PrivacyLock> lock;
  std::shared_ptr<HeldLink> held = std::make_shared<HeldLink>();
  std::shared_ptr<BrowserService> service;

  void build_service(const std::filesystem::path& data, async::BlockingPool& pool) {
    lock = std::make_shared<services::PrivacyLock>(data / "app-lock.json", [] { return std::int64_t{0}; }, pool,
                                                   std::nullopt, 0);
    service = BrowserService::create(BrowserServiceParts{.data_dir = data,
                                                         .core_cell = cell,
                                                         .privacy_lock = lock,
                                                         .link = held->link,
                                                         .blocking_pool = &pool,
                                                         .browser = nullptr},
                                     false);
  }

  std::shared_ptr<SharedBrowserSession> add_session(const std::string& chat) {
    auto session = std::make_shared<SharedBrowserSession>();
    session->chat_id = chat;
    service->sessions.lock()->insert_or_assign(chat, session);
    return session;
  }

  /// The shown surface's id and bounds, or none.
  std::optional<std::pair<std::string, SurfaceBounds>> shown() {
    auto slot = service->surface.lock();
    if (!*slot) return std::nullopt;
    return std::make_pair((*slot)->id, *(*slot)->bounds->lock());
  }
};

class SurfaceTest : public core::testing::CoreTest, protected ServiceFloor {
 protected:
  void SetUp() override {
    bj::value workspace = sample_workspace();
    workspace.as_object()["activeChatId"] = "c1";
    write_workspace(workspace);
    core = open();
    mark_ready(*core);
    ASSERT_TRUE(cell->bind_application_core(core));
    build_service(data.path(), runtime.blocking_pool());
  }

  void TearDown() override {
    // The frame tasks of the surfaces shown end before the run time does:
    // hidden, they end at once; one that does not is cut off.
    hide_browser_surface(*service);
    std::vector<browser::TaskHandle> tasks = std::exchange(*service->tasks.lock(), {});
    for (browser::TaskHandle& task : tasks) run(task.stop(1s));
  }

  void activate(const std::string& chat) {
    with_workspace(*core, [&](core::WorkspaceState& workspace) { workspace.active_chat_id = chat; });
  }

  /// The layout's answer for `args`, asked from `chat`.
  Result<bj::object> layout(std::string_view args, std::optional<std::string> chat = "c1") {
    return run(layout_browser_surface(service, parse(args).as_object(), std::move(chat)));
  }
  /// The answer written out, or the refusal's text.
  std::string layout_text(std::string_view args, std::optional<std::string> chat = "c1") {
    Result<bj::object> placed = layout(args, std::move(chat));
    return placed ? common::json::to_string(*placed) : placed.error().display();
  }
  static std::string visible_with(std::string_view bounds) {
    return R"({"visible":true,"bounds":)" + std::string(bounds) + "}";
  }

  /// The frame task for `session` over `browser`, at `bounds`.
  RunningFrames start_frames(std::shared_ptr<SharedBrowserSession> session, std::shared_ptr<SurfaceBrowser> browser,
                             SurfaceBounds bounds = {.x = 0, .y = 0, .width = 800, .height = 600}) {
    RunningFrames frames;
    frames.bounds = std::make_shared<async::Guarded<SurfaceBounds>>(bounds);
    frames.ended = boost::asio::co_spawn(runtime.make_strand(),
                                         run_surface_frames(service, std::move(session), "browser-frames",
                                                            frames.bounds, frames.surface, std::move(browser)),
                                         boost::asio::use_future);
    return frames;
  }

  /// A frame task whose screencast starts with two frames waiting, once
  /// both were sent.
  RunningFrames two_frames_sent(std::shared_ptr<SharedBrowserSession> session, const std::shared_ptr<Script>& script,
                                std::vector<Sent>& sent) {
    held->clear();
    script->frame_slots = 4;
    script->first_frames = {"one", "two"};
    RunningFrames frames = start_frames(std::move(session), std::make_shared<ScriptedBrowser>(script));
    if (!within(kWaitBound, [&] {
          sent = held->frames();
          return sent.size() >= 2;
        })) {
      throw std::runtime_error("the two frames were not sent");
    }
    return frames;
  }

  std::shared_ptr<core::AppCore> core;
};

// Placement ------------------------------------------------------------------

/// What a layout leaves of the surface shown before it.
enum class Left {
  /// The same surface at the same bounds, and no event.
  Same,
  /// The same surface at new bounds, told by one "bounds" event.
  Moved,
  /// No surface, told by one "hide" event.
  Hidden,
};

struct LayoutCase {
  const char* name;
  const char* args;
  /// The chat the request carries (none when null), and the active chat.
  const char* chat;
  const char* active;
  /// The answer written out, or the refusal's text.
  const char* answer;
  Left left;
};

constexpr const char* kHidden = R"({"visible":false})";

// clang-format off
constexpr LayoutCase kLayoutCases[] = {
    {"halves away from zero, sides held at 8,192",
     R"({"visible":true,"bounds":{"x":10.5,"y":0,"width":9000,"height":100}})", "c1", "c1",
     R"({"visible":true,"bounds":{"x":11.0,"y":0.0,"width":8192,"height":100}})", Left::Moved},
    {"negative positions become 0, sides round up to the least",
     R"({"visible":true,"bounds":{"x":-20.4,"y":2.5,"width":159.5,"height":99.5}})", "c1", "c1",
     R"({"visible":true,"bounds":{"x":0.0,"y":3.0,"width":160,"height":100}})", Left::Moved},
    {"a side just over 8,192 and a huge unsigned one",
     R"({"visible":true,"bounds":{"x":1e6,"y":7,"width":8192.4,"height":18446744073709551615}})", "c1", "c1",
     R"({"visible":true,"bounds":{"x":1000000.0,"y":7.0,"width":8192,"height":8192}})", Left::Moved},
    {"the same bounds again", R"({"visible":true,"bounds":{"x":5.4,"y":5.6,"width":800,"height":600.2}})", "c1",
     "c1", R"({"visible":true,"bounds":{"x":5.0,"y":6.0,"width":800,"height":600}})", Left::Same},
    {"too short hides", R"({"visible":true,"bounds":{"x":-20.4,"y":10.5,"width":1279.6,"height":99.4}})", "c1",
     "c1", kHidden, Left::Hidden},
    {"too narrow hides", R"({"visible":true,"bounds":{"x":0,"y":0,"width":159.49,"height":600}})", "c1", "c1",
     kHidden, Left::Hidden},
    {"a negative side hides", R"({"visible":true,"bounds":{"x":0,"y":0,"width":-800,"height":600}})", "c1", "c1",
     kHidden, Left::Hidden},
    {"numbers as texts", R"({"visible":true,"bounds":{"x":"10","y":0,"width":800,"height":600}})", "c1", "c1",
     "Invalid shared browser bounds.", Left::Same},
    {"a member missing", R"({"visible":true,"bounds":{"x":0,"y":0,"width":800}})", "c1", "c1",
     "Invalid shared browser bounds.", Left::Same},
    {"a member null", R"({"visible":true,"bounds":{"x":null,"y":0,"width":800,"height":600}})", "c1", "c1",
     "Invalid shared browser bounds.", Left::Same},
    {"a boolean side", R"({"visible":true,"bounds":{"x":0,"y":0,"width":true,"height":600}})", "c1", "c1",
     "Invalid shared browser bounds.", Left::Same},
    {"bounds as an array", R"({"visible":true,"bounds":[0,0,800,600]})", "c1", "c1",
     "Invalid shared browser bounds.", Left::Same},
    {"no bounds", R"({"visible":true})", "c1", "c1", "Invalid shared browser bounds.", Left::Same},
    {"hidden asked for", R"({"visible":false,"bounds":{"x":0,"y":0,"width":800,"height":600}})", "c1", "c1",
     kHidden, Left::Hidden},
    {"hidden asked for, bounds unread", R"({"visible":false,"bounds":{"x":"a"}})", "c1", "c1", kHidden,
     Left::Hidden},
    {"visible as a text", R"({"visible":"true","bounds":{"x":0,"y":0,"width":800,"height":600}})", "c1", "c1",
     kHidden, Left::Hidden},
    {"visible as a number", R"({"visible":1,"bounds":{"x":0,"y":0,"width":800,"height":600}})", "c1", "c1",
     kHidden, Left::Hidden},
    {"no visible", R"({"bounds":{"x":0,"y":0,"width":800,"height":600}})", "c1", "c1", kHidden, Left::Hidden},
    {"no chat", R"({"visible":true,"bounds":{"x":0,"y":0,"width":800,"height":600}})", nullptr, "c1", kHidden,
     Left::Hidden},
    {"not the active chat", R"({"visible":true,"bounds":{"x":0,"y":0,"width":800,"height":600}})", "c2", "c1",
     kHidden, Left::Hidden},
    {"not the active chat, bounds unread", R"({"visible":true,"bounds":{"x":"a"}})", "c2", "c1", kHidden,
     Left::Hidden},
    {"an unknown chat", R"({"visible":true,"bounds":{"x":0,"y":0,"width":800,"height":600}})", "nope", "nope",
     kHidden, Left::Hidden},
    {"an internal chat", R"({"visible":true,"bounds":{"x":0,"y":0,"width":800,"height":600}})", "agent", "agent",
     kHidden, Left::Hidden},
    {"the active chat without a session", R"({"visible":true,"bounds":{"x":0,"y":0,"width":800,"height":600}})",
     "c3", "c3", kHidden, Left::Hidden},
};
// clang-format on

TEST_F(SurfaceTest, TheLayoutNormalisesShowsOrHidesAsItsArgumentsSay) {
  add_session("c1");
  add_session("c2");
  add_session("agent");
  for (const LayoutCase& each : kLayoutCases) {
    SCOPED_TRACE(each.name);
    hide_browser_surface(*service);
    activate("c1");
    ASSERT_EQ(layout_text(R"({"visible":true,"bounds":)" + std::string(kBaseBounds) + "}"),
              visible_with(kBaseBoundsText));
    const auto before = shown();
    ASSERT_TRUE(before);
    held->clear();
    activate(each.active);
    const std::optional<std::string> chat = each.chat ? std::optional<std::string>(each.chat) : std::nullopt;

    EXPECT_EQ(layout_text(each.args, chat), each.answer);

    const std::vector<Sent> told = held->placements();
    const auto after = shown();
    switch (each.left) {
      case Left::Same:
        EXPECT_EQ(after, before);
        EXPECT_TRUE(told.empty()) << told.front().text;
        break;
      case Left::Moved: {
        ASSERT_TRUE(after);
        EXPECT_EQ(after->first, before->first);
        ASSERT_EQ(told.size(), 1u);
        const std::string bounds = common::json::to_string(parse(each.answer).at("bounds"));
        EXPECT_EQ(told[0].text, R"({"type":"browser-surface","action":"bounds","id":")" + before->first +
                                    R"(","chat":"c1","bounds":)" + bounds + "}");
        EXPECT_EQ(common::json::to_string(bj::value(surface_bounds_value(after->second))), bounds);
        break;
      }
      case Left::Hidden:
        EXPECT_FALSE(after);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].text,
                  R"({"type":"browser-surface","action":"hide","id":")" + before->first + R"(","chat":"c1"})");
        break;
    }
  }
}

TEST_F(SurfaceTest, SurfaceEventsCarryTheirMembersInOrder) {
  add_session("c1");
  add_session("c2");
  EXPECT_EQ(layout_text(R"({"visible":true,"bounds":)" + std::string(kBaseBounds) + "}"),
            visible_with(kBaseBoundsText));
  std::vector<Sent> told = held->sent();
  ASSERT_EQ(told.size(), 2u);
  const std::string first = told[0].id();
  EXPECT_TRUE(std::regex_match(first, std::regex("browser-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                                 "[0-9a-f]{12}")))
      << first;
  EXPECT_EQ(told[0].channel, kSurfaceChannel);
  EXPECT_EQ(told[0].text, R"({"type":"browser-surface","action":"show","id":")" + first +
                              R"(","chat":"c1","bounds":)" + kBaseBoundsText + "}");
  // The chat's state follows the show, now visible.
  EXPECT_EQ(told[1].channel, kStateChannel);
  EXPECT_EQ(told[1].value.at("chat"), "c1");
  EXPECT_EQ(told[1].value.at("visible"), true);

  // The same placement again tells nothing; a move of y by one, one "bounds".
  held->clear();
  EXPECT_EQ(layout_text(R"({"visible":true,"bounds":)" + std::string(kBaseBounds) + "}"),
            visible_with(kBaseBoundsText));
  EXPECT_TRUE(held->sent().empty());
  EXPECT_EQ(layout_text(R"({"visible":true,"bounds":{"x":5,"y":7,"width":800,"height":600}})"),
            visible_with(R"({"x":5.0,"y":7.0,"width":800,"height":600})"));
  told = held->sent();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].text, R"({"type":"browser-surface","action":"bounds","id":")" + first +
                              R"(","chat":"c1","bounds":{"x":5.0,"y":7.0,"width":800,"height":600}})");

  // Another chat's surface takes the place: the first hidden, a new one
  // shown, then only the new chat's state.
  held->clear();
  activate("c2");
  EXPECT_EQ(layout_text(R"({"visible":true,"bounds":{"x":0,"y":0,"width":640,"height":480}})", "c2"),
            visible_with(R"({"x":0.0,"y":0.0,"width":640,"height":480})"));
  told = held->sent();
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0].text, R"({"type":"browser-surface","action":"hide","id":")" + first + R"(","chat":"c1"})");
  const std::string second = told[1].id();
  EXPECT_NE(second, first);
  EXPECT_EQ(told[1].text, R"({"type":"browser-surface","action":"show","id":")" + second +
                              R"(","chat":"c2","bounds":{"x":0.0,"y":0.0,"width":640,"height":480}})");
  EXPECT_EQ(told[2].channel, kStateChannel);
  EXPECT_EQ(told[2].value.at("chat"), "c2");
  EXPECT_EQ(told[2].value.at("visible"), true);

  // Hiding tells the window, then the chat's state, now not visible; once.
  held->clear();
  hide_browser_surface(*service);
  told = held->sent();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].text, R"({"type":"browser-surface","action":"hide","id":")" + second + R"(","chat":"c2"})");
  EXPECT_EQ(told[1].channel, kStateChannel);
  EXPECT_EQ(told[1].value.at("visible"), false);
  held->clear();
  hide_browser_surface(*service);
  EXPECT_TRUE(held->sent().empty());
}

TEST_F(SurfaceTest, WhileLockedOnlyTheHideLeaves) {
  std::shared_ptr<SharedBrowserSession> session = add_session("c1");
  const long alone = session.use_count();
  ASSERT_EQ(layout_text(R"({"visible":true,"bounds":)" + std::string(kBaseBounds) + "}"),
            visible_with(kBaseBoundsText));
  const std::string id = shown()->first;
  held->clear();
  set_locked(*lock, true);

  bj::object show{{"type", "browser-surface"}, {"action", "show"}, {"id", id}, {"chat", "c1"}};
  emit_surface_event(*service, show);
  bj::object bounds{{"type", "browser-surface"}, {"action", "bounds"}, {"id", id}, {"chat", "c1"}};
  emit_surface_event(*service, bounds);
  bj::object frame{{"type", "browser-surface"}, {"action", "frame"}, {"id", id}, {"chat", "c1"}};
  emit_surface_event(*service, frame);
  EXPECT_TRUE(held->sent().empty());

  // A layout that would show hides instead, and its "hide" leaves.
  EXPECT_EQ(layout_text(R"({"visible":true,"bounds":)" + std::string(kBaseBounds) + "}"), kHidden);
  std::vector<Sent> told = held->surface();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].text, R"({"type":"browser-surface","action":"hide","id":")" + id + R"(","chat":"c1"})");
  EXPECT_FALSE(shown());
  // Its frame task has let the session go.
  EXPECT_TRUE(within(kWaitBound, [&] { return session.use_count() == alone; }));

  // Once unlocked, a new surface is shown.
  held->clear();
  set_locked(*lock, false);
  ASSERT_EQ(layout_text(R"({"visible":true,"bounds":)" + std::string(kBaseBounds) + "}"),
            visible_with(kBaseBoundsText));
  ASSERT_TRUE(shown());
  EXPECT_NE(shown()->first, id);

  // Hiding it while the app is locked (as the lock does) still tells the
  // window, and ends its frame task.
  held->clear();
  set_locked(*lock, true);
  const std::string again = shown()->first;
  hide_browser_surface(*service);
  EXPECT_FALSE(shown());
  told = held->surface();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].action(), "hide");
  EXPECT_EQ(told[0].id(), again);
  EXPECT_TRUE(held->states().empty());
  EXPECT_TRUE(within(kWaitBound, [&] { return session.use_count() == alone; }));
}

TEST_F(SurfaceTest, TheTasksOfSurfacesGoneAreDroppedAsANewOneIsShown) {
  add_session("c1");
  add_session("c2");
  const std::string visible = R"({"visible":true,"bounds":)" + std::string(kBaseBounds) + "}";
  const auto running = [&] {
    auto tasks = service->tasks.lock();
    return std::count_if(tasks->begin(), tasks->end(), [](browser::TaskHandle& task) { return !task.finished(); });
  };
  // Each show replaces the other chat's surface, or follows a hide.
  for (int shown = 0; shown < 24; ++shown) {
    SCOPED_TRACE(shown);
    const std::string chat = shown % 2 == 0 ? "c1" : "c2";
    activate(chat);
    if (shown % 3 == 2) {
      EXPECT_EQ(layout_text(R"({"visible":false})", chat), kHidden);
    }
    ASSERT_EQ(layout_text(visible, chat), visible_with(kBaseBoundsText));
    // The surface before it ends its task by its token.
    ASSERT_TRUE(within(kWaitBound, [&] { return running() == 1; }));
    EXPECT_LE(service->tasks.lock()->size(), 2u);
  }
}

TEST_F(SurfaceTest, TheSessionsOwnBrowserWithoutABrowserOffersNothing) {
  std::shared_ptr<SharedBrowserSession> session = add_session("c1");
  std::shared_ptr<SurfaceBrowser> browser = session_surface_browser(session);
  EXPECT_EQ(run(browser->set_viewport(800, 600, CancellationToken())), SurfaceCall::Unavailable);
  std::unique_ptr<SurfaceScreencast> started =
      run(browser->start_screencast(800, 600, kSurfaceScreencastQuality, CancellationToken()));
  EXPECT_FALSE(started);
  EXPECT_FALSE(run(browser->refresh_page_state()));
}

// The state row --------------------------------------------------------------

TEST_F(SurfaceTest, TheStateRowAnswersAfterTheSharedChecks) {
  std::vector<core::HostMethodRow> rows = browser_surface_rows(service);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "shared-browser:layout");
  EXPECT_EQ(rows[0].gates.before_ready, core::BeforeReady::WhenHidden);
  EXPECT_EQ(rows[0].match, core::NameMatch::Exact);
  EXPECT_EQ(rows[1].name, "shared-browser:state");
  EXPECT_EQ(rows[1].gates.before_ready, core::BeforeReady::No);
  EXPECT_EQ(rows[1].match, core::NameMatch::Exact);
  EXPECT_FALSE(rows[1].own_lock_refusal);

  const auto answer = [&](const core::HostMethodRow& row, std::optional<std::string> chat, std::string_view args) {
    core::HostActionContext context{
        .chat_id = std::move(chat), .project = std::nullopt, .access = std::nullopt, .scope = core::new_cancel_scope()};
    Result<core::HostActionOutcome> outcome = run(row.handler(parse(args).as_object(), std::move(context)));
    return outcome ? common::json::to_string(outcome->value) : outcome.error().display();
  };
  const core::HostMethodRow& state = rows[1];
  EXPECT_EQ(answer(state, "c1", "{}"), R"({"chat":"c1","open":false,"visible":false})");
  EXPECT_EQ(answer(state, std::nullopt, "{}"), "Choose a valid project chat first.");
  EXPECT_EQ(answer(state, "nope", "{}"), "Choose a valid project chat first.");
  EXPECT_EQ(answer(state, "agent", "{}"), "Choose a valid project chat first.");
  // A session's state object, "visible" once its surface is shown.
  add_session("c2");
  const std::string open = answer(state, "c2", "{}");
  EXPECT_EQ(parse(open).at("open"), true) << open;
  EXPECT_EQ(parse(open).at("visible"), false) << open;
  Result<CheckedBrowserChat> checked = check_shared_browser_call(*service, std::string("c2"));
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->chat_id, "c2");
  EXPECT_FALSE(checked->active);
  EXPECT_TRUE(check_shared_browser_call(*service, std::string("c1"))->active);

  // The layout row hands the request's chat on.
  add_session("c1");
  EXPECT_EQ(answer(rows[0], "c1", R"({"visible":true,"bounds":{"x":1,"y":2,"width":300,"height":200}})"),
            visible_with(R"({"x":1.0,"y":2.0,"width":300,"height":200})"));
  EXPECT_EQ(parse(answer(state, "c1", "{}")).at("visible"), true);
  EXPECT_EQ(answer(rows[0], std::nullopt, R"({"visible":true,"bounds":{"x":1,"y":2,"width":300,"height":200}})"),
            kHidden);

  // Locked, then closing: the lock's refusal, then the closing one first.
  set_locked(*lock, true);
  EXPECT_EQ(answer(state, "c1", "{}"), "Wrenhollow is locked. Unlock it to continue.");
  EXPECT_EQ(answer(state, std::nullopt, "{}"), "Wrenhollow is locked. Unlock it to continue.");
  EXPECT_EQ(answer(rows[0], "c1", R"({"visible":true,"bounds":{"x":1,"y":2,"width":300,"height":200}})"), kHidden);
  service->closing.store(true);
  EXPECT_EQ(answer(state, "c1", "{}"), "The app is closing.");
  EXPECT_FALSE(check_shared_browser_call(*service, std::nullopt));
}

TEST_F(SurfaceTest, RowsWithoutAServiceShowNothing) {
  std::vector<core::HostMethodRow> rows = browser_surface_rows(nullptr);
  ASSERT_GE(rows.size(), 2u);
  const auto answer = [&](const core::HostMethodRow& row, std::string_view args) {
    core::HostActionContext context{
        .chat_id = "c1", .project = std::nullopt, .access = std::nullopt, .scope = core::new_cancel_scope()};
    Result<core::HostActionOutcome> outcome = run(row.handler(parse(args).as_object(), std::move(context)));
    return outcome ? common::json::to_string(outcome->value) : outcome.error().display();
  };
  EXPECT_EQ(answer(rows[0], R"({"visible":true,"bounds":{"x":1,"y":2,"width":300,"height":200}})"), kHidden);
  EXPECT_EQ(answer(rows[1], "{}"), "The application core is not available.");
}

// The frame task ---------------------------------------------------------------

TEST_F(SurfaceTest, FramesCarryTheSurfaceAndTheirViewportAsFloats) {
  std::shared_ptr<SharedBrowserSession> session = add_session("c1");
  auto script = std::make_shared<Script>();
  script->first_frames = {"AAAA"};
  RunningFrames frames = start_frames(session, std::make_shared<ScriptedBrowser>(script));
  ASSERT_TRUE(within(kWaitBound, [&] { return !held->frames().empty(); }));
  const std::vector<Sent> sent = held->frames();
  EXPECT_EQ(sent[0].text, R"({"type":"browser-surface","action":"frame","id":"browser-frames","chat":"c1",)"
                          R"("data":"AAAA","viewport":{"width":800.0,"height":600.0}})");
  {
    std::lock_guard hold(script->mutex);
    ASSERT_EQ(script->screencasts.size(), 1u);
    EXPECT_EQ(script->screencasts[0].width, 800u);
    EXPECT_EQ(script->screencasts[0].height, 600u);
    EXPECT_EQ(script->screencasts[0].quality, 70);
  }
  frames.surface.cancel();
  EXPECT_TRUE(frames.ends());
  EXPECT_FALSE(script->taking(0));
}

TEST_F(SurfaceTest, TheFirstFrameGoesAtOnceAndAFloodStaysPaced) {
  std::shared_ptr<SharedBrowserSession> session = add_session("c1");
  // Two frames wait as the screencast starts: the first goes without a wait,
  // so the second follows it at once (only then is 66 ms waited out). Over
  // three runs, at least one shows it whatever else the machine does.
  Clock::duration closest = Clock::duration::max();
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto script = std::make_shared<Script>();
    std::vector<Sent> sent;
    RunningFrames frames = two_frames_sent(session, script, sent);
    closest = std::min(closest, sent[1].seen - sent[0].seen);
    frames.surface.cancel();
    ASSERT_TRUE(frames.ends());
  }
  EXPECT_LT(closest, 40ms);

  // A frame every 2 ms for a second: after the first two, one frame per
  // 66 ms (a pace counted from before its wait would let two through each time).
  held->clear();
  auto script = std::make_shared<Script>();
  RunningFrames frames = start_frames(session, std::make_shared<ScriptedBrowser>(script));
  ASSERT_TRUE(within(kWaitBound, [&] { return script->screencast_count() == 1; }));
  const Clock::time_point start = Clock::now();
  std::thread flood([&] {
    for (int n = 0; Clock::now() - start < 1s; ++n) {
      (void)script->offer("f" + std::to_string(n));
      std::this_thread::sleep_for(2ms);
    }
  });
  flood.join();
  const Clock::duration flooded = Clock::now() - start;
  frames.surface.cancel();
  ASSERT_TRUE(frames.ends());
  const std::size_t sent = held->frames().size();
  const auto periods = std::chrono::duration_cast<std::chrono::milliseconds>(flooded).count() / 66;
  EXPECT_GE(sent, 2u);
  EXPECT_LE(sent, static_cast<std::size_t>(periods + 4)) << "over " << flooded.count() << " ns";
}

TEST_F(SurfaceTest, ASizeChangeReemulatesOnceAndAMoveNotAtAll) {
  std::shared_ptr<SharedBrowserSession> session = add_session("c1");
  auto script = std::make_shared<Script>();
  RunningFrames frames = start_frames(session, std::make_shared<ScriptedBrowser>(script));
  ASSERT_TRUE(within(kWaitBound, [&] { return script->screencast_count() == 1; }));
  EXPECT_EQ(script->viewport_count(), 1u);

  // Only x and y: over a few ticks, nothing is emulated or restarted.
  {
    auto placed = frames.bounds->lock();
    placed->x = 40;
    placed->y = 90;
  }
  std::this_thread::sleep_for(4 * kSurfaceTickInterval);
  EXPECT_EQ(script->viewport_count(), 1u);
  EXPECT_EQ(script->screencast_count(), 1u);
  EXPECT_TRUE(script->taking(0));

  // 800 to 801: one emulation, the screencast restarted once at the new size.
  frames.bounds->lock()->width = 801;
  ASSERT_TRUE(within(kWaitBound, [&] { return script->screencast_count() == 2; }));
  std::this_thread::sleep_for(4 * kSurfaceTickInterval);
  {
    std::lock_guard hold(script->mutex);
    EXPECT_EQ(script->viewports,
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{800, 600}, {801, 600}}));
    ASSERT_EQ(script->screencasts.size(), 2u);
    EXPECT_EQ(script->screencasts[1].width, 801u);
    EXPECT_EQ(script->screencasts[1].height, 600u);
  }
  EXPECT_FALSE(script->taking(0));
  EXPECT_TRUE(script->taking(1));
  frames.surface.cancel();
  EXPECT_TRUE(frames.ends());
}

TEST_F(SurfaceTest, AFailedEmulationIsTriedAgainAndNoBrowserGetsNoScreencast) {
  std::shared_ptr<SharedBrowserSession> session = add_session("c1");
  for (const SurfaceCall answer : {SurfaceCall::Failed, SurfaceCall::Unavailable}) {
    SCOPED_TRACE(static_cast<int>(answer));
    auto script = std::make_shared<Script>();
    script->viewport_answer = answer;
    RunningFrames frames = start_frames(session, std::make_shared<ScriptedBrowser>(script));
    // Every tick asks again; without an applied size no screencast starts.
    ASSERT_TRUE(within(kWaitBound, [&] { return script->viewport_count() >= 3; }));
    EXPECT_EQ(script->screencast_count(), 0u);
    EXPECT_FALSE(frames.has_ended());
    {
      std::lock_guard hold(script->mutex);
      script->viewport_answer = SurfaceCall::Done;
    }
    ASSERT_TRUE(within(kWaitBound, [&] { return script->screencast_count() == 1; }));
    frames.surface.cancel();
    EXPECT_TRUE(frames.ends());
  }
}

TEST_F(SurfaceTest, ARefreshThatChangedSendsTheStateAndATabChangeRestartsTheScreencast) {
  std::shared_ptr<SharedBrowserSession> session = add_session("c1");
  auto script = std::make_shared<Script>();
  script->refresh_answers = {true};
  RunningFrames frames = start_frames(session, std::make_shared<ScriptedBrowser>(script));
  ASSERT_TRUE(within(kWaitBound, [&] { return script->refresh_count() >= 3; }));
  // Only the refresh that found something new sent the chat's state.
  const std::vector<Sent> states = held->states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].value.at("type"), "shared-browser");
  EXPECT_EQ(states[0].value.at("chat"), "c1");
  // No tab known yet: the screencast goes on.
  EXPECT_EQ(script->screencast_count(), 1u);
  EXPECT_TRUE(script->taking(0));

  // The session shows another tab: the screencast of the first is stopped
  // at the next refresh and the next tick starts one on the new tab.
  {
    std::lock_guard hold(script->mutex);
    script->tab = "t2";
  }
  session->page.lock()->tab = "t2";
  ASSERT_TRUE(within(kWaitBound, [&] { return script->screencast_count() == 2; }));
  EXPECT_FALSE(script->taking(0));
  EXPECT_TRUE(script->taking(1));
  {
    std::lock_guard hold(script->mutex);
    EXPECT_EQ(script->screencasts[1].tab, "t2");
    EXPECT_EQ(script->viewports.size(), 1u);
  }
  // The same tab again restarts nothing.
  const int refreshed = script->refresh_count();
  ASSERT_TRUE(within(kWaitBound, [&] { return script->refresh_count() >= refreshed + 2; }));
  EXPECT_EQ(script->screencast_count(), 2u);
  frames.surface.cancel();
  EXPECT_TRUE(frames.ends());
}

TEST_F(SurfaceTest, AFrameThatArrivesWhileLockedEndsTheTask) {
  std::shared_ptr<SharedBrowserSession> session = add_session("c1");
  auto script = std::make_shared<Script>();
  script->first_frames = {"before"};
  RunningFrames frames = start_frames(session, std::make_shared<ScriptedBrowser>(script));
  ASSERT_TRUE(within(kWaitBound, [&] { return held->frames().size() == 1; }));
  set_locked(*lock, true);
  // Only a frame looks at the lock: without one the task waits on.
  std::this_thread::sleep_for(2 * kSurfaceTickInterval);
  EXPECT_FALSE(frames.has_ended());
  ASSERT_TRUE(within(kWaitBound, [&] { return script->offer("after"); }));
  EXPECT_TRUE(frames.ends());
  EXPECT_EQ(held->frames().size(), 1u);
  EXPECT_FALSE(script->taking(0));
  EXPECT_EQ(script->screencast_count(), 1u);
}

TEST_F(SurfaceTest, HidingEndsTheTaskWithinItsWaitBetweenFrames) {
  std::shared_ptr<SharedBrowserSession> session = add_session("c1");
  // The second frame leaves the task waiting out its 66 ms; hiding ends it
  // there and then. Over three runs, at least one shows it whatever else
  // the machine does.
  Clock::duration quickest = Clock::duration::max();
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto script = std::make_shared<Script>();
    std::vector<Sent> sent;
    RunningFrames frames = two_frames_sent(session, script, sent);
    const Clock::time_point hidden = Clock::now();
    frames.surface.cancel();
    ASSERT_TRUE(frames.ends());
    quickest = std::min(quickest, Clock::now() - hidden);
    EXPECT_EQ(held->frames().size(), 2u);
    EXPECT_FALSE(script->taking(0));
  }
  EXPECT_LT(quickest, 30ms);
}

TEST_F(SurfaceTest, ClosingTheSessionEndsTheTask) {
  std::shared_ptr<SharedBrowserSession> session = add_session("c1");
  auto script = std::make_shared<Script>();
  script->first_frames = {"one"};
  RunningFrames frames = start_frames(session, std::make_shared<ScriptedBrowser>(script));
  ASSERT_TRUE(within(kWaitBound, [&] { return held->frames().size() == 1; }));
  session->token.cancel();
  EXPECT_TRUE(frames.ends());
  EXPECT_FALSE(script->taking(0));
  EXPECT_FALSE(frames.surface.is_cancelled());
}

TEST_F(SurfaceTest, AScreencastThatEndsIsReplacedAtTheNextTick) {
  std::shared_ptr<SharedBrowserSession> session = add_session("c1");
  auto script = std::make_shared<Script>();
  RunningFrames frames = start_frames(session, std::make_shared<ScriptedBrowser>(script));
  ASSERT_TRUE(within(kWaitBound, [&] { return script->screencast_count() == 1; }));
  script->end(0);
  ASSERT_TRUE(within(kWaitBound, [&] { return script->screencast_count() == 2; }));
  EXPECT_TRUE(script->taking(1));
  EXPECT_EQ(script->viewport_count(), 1u);
  EXPECT_TRUE(script->offer("after"));
  EXPECT_TRUE(within(kWaitBound, [&] { return held->frames().size() == 1; }));
  frames.surface.cancel();
  EXPECT_TRUE(frames.ends());
}

TEST_F(SurfaceTest, FramesAreDroppedWhenTheShellFallsBehindWhileAHideStillLeaves) {
  // A queue with one slot fewer than the room frames need: every frame is
  // dropped at once, nothing of them is kept, and the must-deliver events
  // still go.
  auto behind = std::make_shared<HeldLink>(kBestEffortSlotFloor - 1);
  ServiceFloor slow;
  slow.cell = cell;
  slow.held = behind;
  slow.build_service(data.path(), runtime.blocking_pool());
  std::shared_ptr<SharedBrowserSession> session = slow.add_session("c1");
  auto script = std::make_shared<Script>();
  RunningFrames frames;
  frames.bounds = std::make_shared<async::Guarded<SurfaceBounds>>(
      SurfaceBounds{.x = 0, .y = 0, .width = 800, .height = 600});
  frames.ended = boost::asio::co_spawn(runtime.make_strand(),
                                       run_surface_frames(slow.service, session, "browser-slow", frames.bounds,
                                                          frames.surface, std::make_shared<ScriptedBrowser>(script)),
                                       boost::asio::use_future);
  ASSERT_TRUE(within(kWaitBound, [&] { return script->screencast_count() == 1; }));
  int taken = 0;
  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < 500ms) {
    if (script->offer("frame")) ++taken;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(taken, 2);
  EXPECT_EQ(behind->waiting(), 0u);
  bj::object hide{{"type", "browser-surface"}, {"action", "hide"}, {"id", "browser-slow"}, {"chat", "c1"}};
  emit_surface_event(*slow.service, hide);
  EXPECT_EQ(behind->placements().size(), 1u);
  frames.surface.cancel();
  EXPECT_TRUE(frames.ends());
}

// Over Debian's Chromium --------------------------------------------------------

class ChromiumSurfaceTest : public browser::testing::ChromiumPagesFixture, protected ServiceFloor {
 protected:
  void SetUp() override {
    ChromiumPagesFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    build_service(data, runtime.blocking_pool());
  }
};

TEST_F(ChromiumSurfaceTest, FramesOfTheEmulatedPageArriveAndATabChangeRestartsTheScreencast) {
  const std::string first_page = open("/cast-motion.html");
  std::shared_ptr<SharedBrowserSession> session = add_session("c1");
  session->browser = std::make_shared<OpenBrowser>(std::move(controller()));
  auto notes = std::make_shared<Script>();
  auto browser = std::make_shared<NotingBrowser>(session_surface_browser(session), notes);
  RunningFrames frames;
  frames.bounds =
      std::make_shared<async::Guarded<SurfaceBounds>>(SurfaceBounds{.x = 0, .y = 0, .width = 800, .height = 600});
  frames.ended = boost::asio::co_spawn(
      runtime.make_strand(), run_surface_frames(service, session, "browser-live", frames.bounds, frames.surface, browser),
      boost::asio::use_future);

  // Frames of the page at the surface's size within 5 s.
  const auto at_size = [&](const Sent& frame) {
    return common::json::to_string(frame.value.at("viewport")) == R"({"width":800.0,"height":600.0})";
  };
  EXPECT_TRUE(within(5s, [&] {
    for (const Sent& frame : held->frames()) {
      if (at_size(frame)) return true;
    }
    return false;
  }));
  const std::vector<Sent> seen = held->frames();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].value.at("id"), "browser-live");
  EXPECT_FALSE(seen[0].value.at("data").as_string().empty());
  {
    std::lock_guard hold(notes->mutex);
    EXPECT_EQ(notes->viewports, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{800, 600}}));
    ASSERT_EQ(notes->screencasts.size(), 1u);
    EXPECT_EQ(notes->screencasts[0].tab, first_page);
  }

  // A new tab becomes the session's: the refresh finds it, the screencast
  // is restarted on it, and its frames come.
  browser::BrowserController& live = session->browser->controller;
  auto opened = run(browser::open_page(live, origin->url("/cast-motion.html?second"), {}));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(within(kWaitBound, [&] { return notes->screencast_count() == 2; }));
  {
    std::lock_guard hold(notes->mutex);
    ASSERT_EQ(notes->screencasts.size(), 2u);
    EXPECT_EQ(notes->screencasts[1].tab, *opened);
  }
  EXPECT_EQ(session->page.lock()->tab, *opened);
  held->clear();
  EXPECT_TRUE(within(kWaitBound, [&] { return !held->frames().empty(); }));

  frames.surface.cancel();
  EXPECT_TRUE(frames.ends());
  const browser::ShutdownResult closed = run(close_open_browser(session->browser));
  EXPECT_TRUE(closed) << closed.error().text();
}

}  // namespace browser_surface_test
}  // namespace brackmoor::engine::browser_unit
