#include "engine/browser/browser_surface.h"

#include "app-core/core/app_core.h"
#include "app-core/core/readers.h"
#include "browser-controller/launch/browser_controller_error.h"
#include "browser-controller/launch/task_handle.h"
#include "browser-controller/pages/controller_state.h"
#include "browser-controller/pages/screencast.h"
#include "common/async/race.h"
#include "common/async/semaphore.h"
#include "common/async/timeouts.h"
#include "common/text/ids.h"
#include "engine/browser/desktop_operations.h"
#include "engine/browser/open_browsers.h"
#include "engine/browser/shared_browser_reads.h"
#include "engine/link/window_events.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cmath>
#include <expected>
#include <utility>
#include <vector>

namespace brackmoor::engine::browser_unit {

namespace {

namespace bj = boost::json;
namespace async = common::async;
using async::CancellationToken;
using browser::BrowserControllerError;
using browser::ScreencastFrame;
using browser::ScreencastSession;
using common::CoreError;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSurfaceEventType = "browser-surface";
constexpr std::string_view kHideAction = "hide";

bj::object surface_event(std::string_view action, const BrowserSurface& surface) {
  bj::object event;
  event["type"] = kSurfaceEventType;
  event["action"] = action;
  event["id"] = surface.id;
  event["chat"] = surface.chat_id;
  return event;
}

bj::object placed_surface_event(std::string_view action, const BrowserSurface& surface, const SurfaceBounds& bounds) {
  bj::object event = surface_event(action, surface);
  event["bounds"] = surface_bounds_value(bounds);
  return event;
}

bj::object shown_reply(const SurfaceBounds& bounds) {
  bj::object reply;
  reply["visible"] = true;
  reply["bounds"] = surface_bounds_value(bounds);
  return reply;
}

bj::object hidden_reply(BrowserService& service) {
  hide_browser_surface(service);
  bj::object reply;
  reply["visible"] = false;
  return reply;
}

/// "x", "y", "width" and "height" of `bounds`, each a finite JSON number;
/// none when `bounds` is no object or one of them is missing or no such number.
std::optional<std::array<double, 4>> read_bounds_numbers(const bj::value* bounds) {
  const bj::object* object = bounds != nullptr ? bounds->if_object() : nullptr;
  if (object == nullptr) return std::nullopt;
  constexpr std::array<std::string_view, 4> kNames = {"x", "y", "width", "height"};
  std::array<double, 4> numbers{};
  for (std::size_t at = 0; at < kNames.size(); ++at) {
    const bj::value* member = object->if_contains(kNames[at]);
    if (member == nullptr || !member->is_number()) return std::nullopt;
    const double number = member->to_number<double>();
    if (!std::isfinite(number)) return std::nullopt;
    numbers[at] = number;
  }
  return numbers;
}

/// A position raised to 0 and rounded; never -0.
double whole_position(double value) { return value > 0 ? std::round(value) : 0.0; }

/// A side raised to 0, held at 8,192 and rounded.
std::uint32_t whole_side(double value) {
  if (!(value > 0)) return 0;
  if (value > kMaxSurfaceSide) return kMaxSurfaceSide;
  return static_cast<std::uint32_t>(std::round(value));
}

SurfaceBounds normalised_bounds(const std::array<double, 4>& numbers) {
  return SurfaceBounds{.x = whole_position(numbers[0]),
                       .y = whole_position(numbers[1]),
                       .width = whole_side(numbers[2]),
                       .height = whole_side(numbers[3])};
}

/// The chat's session when a layout may show its surface: a chat, "visible"
/// the JSON true, the app open and unlocked, the chat the active one.
std::shared_ptr<SharedBrowserSession> showable_session(BrowserService& service, const bj::object& args,
                                                       const std::optional<std::string>& chat_id) {
  if (!chat_id) return nullptr;
  const bj::value* visible = args.if_contains("visible");
  if (visible == nullptr || !visible->is_bool() || !visible->get_bool()) return nullptr;
  if (service.closing.load(std::memory_order_acquire) || browser_app_locked(service)) return nullptr;
  if (!service.parts.core_cell) return nullptr;
  Result<std::shared_ptr<core::AppCore>> core = service.parts.core_cell->application_core();
  if (!core) return nullptr;
  Result<core::ChatProjectAccess> access = core::chat_project_access(**core, *chat_id);
  if (!access || !access->active) return nullptr;
  return find_browser_session(service, *chat_id);
}

/// The layout's decision and its events, the surface lock held from the
/// decision until the new surface is stored.
Result<bj::object> place_surface(const std::shared_ptr<BrowserService>& service, const bj::object& args,
                                 const std::optional<std::string>& chat_id,
                                 const boost::asio::any_io_executor& executor) {
  std::shared_ptr<SharedBrowserSession> session = showable_session(*service, args, chat_id);
  if (!session) return hidden_reply(*service);
  const std::optional<std::array<double, 4>> numbers = read_bounds_numbers(args.if_contains("bounds"));
  if (!numbers) return std::unexpected(CoreError::invalid(kInvalidSurfaceBoundsText));
  const SurfaceBounds bounds = normalised_bounds(*numbers);
  if (bounds.width < kMinSurfaceWidth || bounds.height < kMinSurfaceHeight) return hidden_reply(*service);
  {
    auto slot = service->surface.lock();
    if (*slot && (*slot)->chat_id == *chat_id) {
      auto placed = (*slot)->bounds->lock();
      if (*placed != bounds) {
        *placed = bounds;
        emit_surface_event(*service, placed_surface_event("bounds", **slot, bounds));
      }
      return shown_reply(bounds);
    }
    if (*slot) {
      BrowserSurface replaced = std::move(**slot);
      slot->reset();
      replaced.token.cancel();
      emit_surface_event(*service, surface_event(kHideAction, replaced));
    }
    BrowserSurface surface{.id = "browser-" + common::text::new_uuid_v4(),
                           .chat_id = *chat_id,
                           .bounds = std::make_shared<async::Guarded<SurfaceBounds>>(bounds),
                           .token = CancellationToken()};
    emit_surface_event(*service, placed_surface_event("show", surface, bounds));
    // A service being destroyed still shows the surface, without frames.
    if (std::shared_ptr<BrowserService> owner = service->self.lock()) {
      std::shared_ptr<SurfaceBrowser> browser = session_surface_browser(session);
      Task<void> frames = run_surface_frames(owner, session, surface.id, surface.bounds, surface.token,
                                             std::move(browser));
      browser::TaskHandle handle = browser::TaskHandle::spawn(executor, std::move(frames));
      // The tasks of the surfaces hidden or replaced before end by their
      // tokens: only those still running are kept for the shutdown to stop.
      auto tasks = service->tasks.lock();
      std::erase_if(*tasks, [](browser::TaskHandle& task) { return task.finished(); });
      tasks->push_back(std::move(handle));
    }
    *slot = std::move(surface);
  }
  emit_shared_browser_state(*service, *session);
  return shown_reply(bounds);
}

// The frame task -------------------------------------------------------------

struct SurfaceSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const SurfaceSize&, const SurfaceSize&) = default;
};

/// The next tick after the one due at `due`: a late tick is delayed, never
/// made up.
Clock::time_point following_tick(Clock::time_point due, Clock::time_point now) {
  const Clock::time_point next = due + kSurfaceTickInterval;
  return next > now ? next : now + kSurfaceTickInterval;
}

class SurfaceFrameTask {
 public:
  SurfaceFrameTask(std::shared_ptr<BrowserService> service, std::shared_ptr<SharedBrowserSession> session,
                   std::string surface_id, std::shared_ptr<async::Guarded<SurfaceBounds>> bounds,
                   CancellationToken surface_token, std::shared_ptr<SurfaceBrowser> browser)
      : service_(std::move(service)),
        session_(std::move(session)),
        surface_id_(std::move(surface_id)),
        bounds_(std::move(bounds)),
        surface_token_(std::move(surface_token)),
        browser_(std::move(browser)),
        ended_(surface_token_.linked_child(session_->token)) {
    const Clock::time_point start = Clock::now();
    last_frame_ = start - kSurfaceFrameInterval;
    last_refresh_ = start;
    next_tick_ = start;
  }

  /// The one select, its branches looked at in a fixed order: the
  /// surface's token, the session's, a waiting frame, the tick.
  Task<void> run() {
    for (;;) {
      if (surface_token_.is_cancelled() || session_->token.is_cancelled()) break;
      if (screencast_) {
        std::optional<ScreencastFrame> frame = screencast_->frames().try_pop();
        if (frame) {
          const bool going_on = co_await send_frame(*frame);
          if (!going_on) break;
          continue;
        }
        if (screencast_->frames().finished()) {
          co_await stop_screencast();
          continue;
        }
      }
      const Clock::time_point now = Clock::now();
      if (now >= next_tick_) {
        next_tick_ = following_tick(next_tick_, now);
        co_await tick();
        continue;
      }
      co_await wait_for_any();
    }
    co_await stop_screencast();
  }

 private:
  /// Until a token fires, a frame waits or the tick is due; which one is
  /// looked at again in the select's order.
  Task<void> wait_for_any() {
    Task<bool> ended = ended_.wait_quietly();
    Task<bool> ticked = async::sleep_for_quietly(next_tick_ - Clock::now());
    if (!screencast_) {
      (void)co_await async::first_ready(std::move(ended), std::move(ticked));
      co_return;
    }
    Task<bool> framed = screencast_->frames().wait_readable_quietly();
    (void)co_await async::first_ready(std::move(ended), std::move(framed), std::move(ticked));
  }

  /// Sends the frame lossy and waits out the rest of 66 ms since the frame
  /// before; false when the task must end (locked, or hidden meanwhile).
  Task<bool> send_frame(ScreencastFrame& frame) {
    if (browser_app_locked(*service_)) co_return false;
    if (service_->parts.link) {
      bj::object viewport;
      viewport["width"] = frame.device_width;
      viewport["height"] = frame.device_height;
      bj::object event;
      event["type"] = kSurfaceEventType;
      event["action"] = "frame";
      event["id"] = surface_id_;
      event["chat"] = session_->chat_id;
      event["data"] = std::move(frame.data);
      event["viewport"] = std::move(viewport);
      (void)emit_window_event(*service_->parts.link, kSurfaceWindow, kSurfaceChannel, bj::value(std::move(event)),
                              true);
    }
    // The next frame is taken 66 ms after this one at the earliest: the pace
    // counts from the end of the wait, so a flood gives one frame per 66 ms
    // rather than two (one at once after each wait).
    const Clock::time_point now = Clock::now();
    const Clock::duration since = now - last_frame_;
    if (since >= kSurfaceFrameInterval) {
      last_frame_ = now;
      co_return true;
    }
    last_frame_ = now + (kSurfaceFrameInterval - since);
    Task<bool> hidden = surface_token_.wait_quietly();
    Task<bool> paced = async::sleep_for_quietly(kSurfaceFrameInterval - since);
    const std::size_t first = co_await async::first_ready(std::move(hidden), std::move(paced));
    co_return first != 0;
  }

  /// The page emulated at the wanted size, a screencast at the applied
  /// size, and once a second the page state.
  Task<void> tick() {
    const SurfaceBounds placed = *bounds_->lock();
    const SurfaceSize wanted{placed.width, placed.height};
    bool reachable = true;
    if (applied_ != wanted) {
      CancellationToken call = session_->token.child();
      const SurfaceCall emulated = co_await browser_->set_viewport(wanted.width, wanted.height, call);
      if (emulated == SurfaceCall::Done) {
        applied_ = wanted;
        co_await stop_screencast();
      }
      reachable = emulated != SurfaceCall::Unavailable;
    }
    if (reachable && applied_ && !screencast_) {
      CancellationToken call = session_->token.child();
      std::unique_ptr<SurfaceScreencast> started =
          co_await browser_->start_screencast(applied_->width, applied_->height, kSurfaceScreencastQuality, call);
      screencast_ = std::move(started);
    }
    if (Clock::now() - last_refresh_ >= kSurfaceRefreshInterval) {
      last_refresh_ = Clock::now();
      co_await refresh();
    }
  }

  /// The page state brought up to date (its event when it changed), and a
  /// screencast of a tab the session no longer shows stopped: the next
  /// tick starts one on the new tab.
  Task<void> refresh() {
    const bool changed = co_await browser_->refresh_page_state();
    if (changed) emit_shared_browser_state(*service_, *session_);
    const std::string tab = session_->page.lock()->tab;
    if (!tab.empty() && screencast_ && screencast_->tab_id() != tab) co_await stop_screencast();
  }

  /// The running screencast's pump stopped, 5 s at most.
  Task<void> stop_screencast() {
    std::unique_ptr<SurfaceScreencast> running = std::move(screencast_);
    if (!running) co_return;
    co_await running->stop();
  }

  std::shared_ptr<BrowserService> service_;
  std::shared_ptr<SharedBrowserSession> session_;
  std::string surface_id_;
  std::shared_ptr<async::Guarded<SurfaceBounds>> bounds_;
  CancellationToken surface_token_;
  std::shared_ptr<SurfaceBrowser> browser_;
  /// Fires with either token: what every wait of the select races.
  CancellationToken ended_;
  Clock::time_point last_frame_;
  Clock::time_point last_refresh_;
  Clock::time_point next_tick_;
  std::optional<SurfaceSize> applied_;
  std::unique_ptr<SurfaceScreencast> screencast_;
};

// The session's browser -------------------------------------------------------

/// The page automation's screencast.
class PageScreencast final : public SurfaceScreencast {
 public:
  explicit PageScreencast(ScreencastSession session) : session_(std::move(session)) {}

  const std::string& tab_id() const override { return session_.page_id; }
  async::QueueReceiver<ScreencastFrame>& frames() override { return session_.frames; }
  Task<void> stop() override { co_await browser::stop_screencast_session(std::move(session_)); }

 private:
  ScreencastSession session_;
};

class SessionSurfaceBrowser final : public SurfaceBrowser {
 public:
  explicit SessionSurfaceBrowser(std::shared_ptr<SharedBrowserSession> session) : session_(std::move(session)) {}

  Task<SurfaceCall> set_viewport(std::uint32_t width, std::uint32_t height, CancellationToken token) override {
    std::optional<async::Permit> use = co_await hold();
    if (!use) co_return SurfaceCall::Unavailable;
    OpenBrowser& open = *session_->browser;
    const CancellationToken steps = token.linked_child(open.operations);
    Task<std::expected<void, BrowserControllerError>> call =
        browser::set_page_viewport(open.controller, width, height, steps);
    const std::optional<std::expected<void, BrowserControllerError>> done =
        co_await async::with_timeout(std::move(call), kSurfaceViewportLimit);
    co_return done && *done ? SurfaceCall::Done : SurfaceCall::Failed;
  }

  Task<std::unique_ptr<SurfaceScreencast>> start_screencast(std::uint32_t width, std::uint32_t height,
                                                            std::uint8_t quality, CancellationToken token) override {
    std::optional<async::Permit> use = co_await hold();
    if (!use) co_return nullptr;
    OpenBrowser& open = *session_->browser;
    const CancellationToken steps = token.linked_child(open.operations);
    Task<std::expected<ScreencastSession, BrowserControllerError>> call =
        browser::start_page_screencast(open.controller, width, height, quality, steps);
    std::optional<std::expected<ScreencastSession, BrowserControllerError>> started =
        co_await async::with_timeout(std::move(call), kSurfaceScreencastStartLimit);
    if (!started || !*started) co_return nullptr;
    co_return std::make_unique<PageScreencast>(std::move(**started));
  }

  Task<bool> refresh_page_state() override {
    if (!session_->browser) co_return false;
    co_return co_await engine::browser_unit::refresh_page_state(session_);
  }

 private:
  /// One use permit of the session's browser within 1 s, while it runs:
  /// its controller is read only under the permit, which its close takes whole.
  Task<std::optional<async::Permit>> hold() {
    const std::shared_ptr<OpenBrowser>& open = session_->browser;
    if (!open || open->operations.is_cancelled()) co_return std::nullopt;
    Task<async::Permit> acquire = open->use.acquire();
    std::optional<async::Permit> permit = co_await async::with_timeout(std::move(acquire), kSurfaceHoldLimit);
    if (!permit || !open->controller.owned) co_return std::nullopt;
    co_return permit;
  }

  std::shared_ptr<SharedBrowserSession> session_;
};

// The host rows ----------------------------------------------------------------

// Rows made without a service (a unit opened for its rows only) show nothing
// and know no chat.

Task<Result<core::HostActionOutcome>> layout_call(std::shared_ptr<BrowserService> service, bj::object args,
                                                  core::HostActionContext context) {
  if (!service) co_return core::HostActionOutcome{.value = bj::object{{"visible", false}}, .effects = {}};
  Result<bj::object> placed = co_await layout_browser_surface(service, std::move(args), context.chat_id);
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  co_return core::HostActionOutcome{.value = std::move(*placed), .effects = {}};
}

Task<Result<core::HostActionOutcome>> state_call(std::shared_ptr<BrowserService> service,
                                                 core::HostActionContext context) {
  if (!service) co_return std::unexpected(CoreError::invalid(core::kCoreUnavailableText));
  Result<CheckedBrowserChat> checked = check_shared_browser_call(*service, context.chat_id);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return core::HostActionOutcome{.value = shared_browser_state_result(*service, checked->chat_id), .effects = {}};
}

}  // namespace

bj::object surface_bounds_value(const SurfaceBounds& bounds) {
  bj::object value;
  value["x"] = bounds.x;
  value["y"] = bounds.y;
  value["width"] = static_cast<std::uint64_t>(bounds.width);
  value["height"] = static_cast<std::uint64_t>(bounds.height);
  return value;
}

void emit_surface_event(BrowserService& service, bj::object event) {
  if (browser_app_locked(service)) {
    const bj::value* action = event.if_contains("action");
    if (action == nullptr || !action->is_string() || action->get_string() != kHideAction) return;
  }
  if (!service.parts.link) return;
  (void)emit_window_event(*service.parts.link, kSurfaceWindow, kSurfaceChannel, bj::value(std::move(event)), false);
}

void hide_browser_surface(BrowserService& service) {
  std::optional<BrowserSurface> taken = std::exchange(*service.surface.lock(), std::nullopt);
  if (!taken) return;
  taken->token.cancel();
  emit_surface_event(service, surface_event(kHideAction, *taken));
  if (std::shared_ptr<SharedBrowserSession> session = find_browser_session(service, taken->chat_id)) {
    emit_shared_browser_state(service, *session);
  }
}

Task<Result<bj::object>> layout_browser_surface(std::shared_ptr<BrowserService> service, bj::object args,
                                                std::optional<std::string> chat_id) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  co_return place_surface(service, args, chat_id, executor);
}

std::shared_ptr<SurfaceBrowser> session_surface_browser(std::shared_ptr<SharedBrowserSession> session) {
  return std::make_shared<SessionSurfaceBrowser>(std::move(session));
}

Task<void> run_surface_frames(std::shared_ptr<BrowserService> service, std::shared_ptr<SharedBrowserSession> session,
                              std::string surface_id, std::shared_ptr<async::Guarded<SurfaceBounds>> bounds,
                              CancellationToken surface_token, std::shared_ptr<SurfaceBrowser> browser) {
  SurfaceFrameTask task(std::move(service), std::move(session), std::move(surface_id), std::move(bounds),
                        std::move(surface_token), std::move(browser));
  co_await task.run();
}

Result<CheckedBrowserChat> check_shared_browser_call(BrowserService& service,
                                                     const std::optional<std::string>& chat_id) {
  if (Status available = ensure_app_available(service); !available) return std::unexpected(std::move(available.error()));
  if (!chat_id) return std::unexpected(CoreError::invalid(core::kChooseValidProjectChatText));
  if (!service.parts.core_cell) return std::unexpected(CoreError::invalid(core::kCoreUnavailableText));
  Result<std::shared_ptr<core::AppCore>> core = service.parts.core_cell->application_core();
  if (!core) return std::unexpected(std::move(core.error()));
  Result<core::ChatProjectAccess> access = core::chat_project_access(**core, *chat_id);
  if (!access) return std::unexpected(std::move(access.error()));
  return CheckedBrowserChat{.chat_id = *chat_id, .active = access->active};
}

std::vector<core::HostMethodRow> browser_surface_rows(std::shared_ptr<BrowserService> service) {
  core::HostMethodRow layout;
  layout.name = "shared-browser:layout";
  // A layout that hides the shared browser may come before "boot-ready".
  layout.gates = core::RequestGates{.before_ready = core::BeforeReady::WhenHidden};
  // It hides the surface while the app is locked rather than being refused.
  layout.own_lock_refusal = true;
  layout.handler = [service](bj::object args, core::HostActionContext context) {
    return layout_call(service, std::move(args), std::move(context));
  };
  core::HostMethodRow state;
  state.name = "shared-browser:state";
  state.handler = [service](bj::object, core::HostActionContext context) {
    return state_call(service, std::move(context));
  };
  std::vector<core::HostMethodRow> rows;
  rows.push_back(std::move(layout));
  rows.push_back(std::move(state));
  for (core::HostMethodRow& row : shared_browser_operation_rows(service)) rows.push_back(std::move(row));
  return rows;
}

}  // namespace brackmoor::engine::browser_unit
