/*
 * Widens the application's main window through the desktop shell and remembers that it was done.
 * expand_window_space takes the service's lock, and widen_main_window then sends up to two shell
 * requests in order: an "eval" that measures the window through its page, and a "window-op" that
 * sets new bounds. The page's answer arrives on the reply side of a registered evaluation, not as
 * the result of the "eval" request. A window that is already wide enough, or has no room to grow,
 * counts as success just like one that was resized.
 */
#include "engine/browser/window_space.h"

#include "common/async/race.h"
#include "common/async/semaphore.h"
#include "common/async/timeouts.h"
#include "engine/browser/shared_browser.h"
#include "engine/link/host_requests.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

namespace brackmoor::engine::browser_unit {

namespace {

namespace bj = boost::json;
namespace async = common::async;

constexpr const char* kRequestEndedText = "Native desktop request ended.";

// The page reads its own window through the shell's window calls (physical
// pixels and scale factors) and answers logical pixels. The work area is
// read from the monitor the window is on; without one the window may widen
// by the whole step.
constexpr const char* kGeometryScript = R"JS((async () => {
  const call = (name) => window.__BRACKMOOR_IPC__.invoke(name, {});
  const [scale, outer, inner, monitor] = await Promise.all([
    call("window:scale_factor"), call("window:outer_position"),
    call("window:inner_size"), call("window:current_monitor")]);
  const given = (...values) => values.find((value) => typeof value === "number" && Number.isFinite(value));
  const divisor = monitor && monitor.scaleFactor ? monitor.scaleFactor : scale;
  const work = monitor ? monitor.workArea : null;
  const leftEdge = given(work?.position?.x, monitor?.position?.x, outer.x);
  const span = given(work?.size?.width, monitor?.size?.width, inner.width + 460 * scale);
  const left = leftEdge / divisor;
  const right = left + span / divisor;
  const x = outer.x / scale;
  return {x, y: outer.y / scale, width: inner.width / scale, height: inner.height / scale,
          availableWidth: right - x};
})())JS";

// Boost.JSON keeps a whole number such as 1200 as an integer and 1200.5 as a double, so all three
// number kinds have to be accepted. A missing key arrives as a null pointer and gives an empty
// result, as does a string like "1200".
std::optional<double> finite_number(const bj::value* value) {
  if (value == nullptr) return std::nullopt;
  double number = 0;
  if (value->is_double()) {
    number = value->get_double();
  } else if (value->is_int64()) {
    number = static_cast<double>(value->get_int64());
  } else if (value->is_uint64()) {
    number = static_cast<double>(value->get_uint64());
  } else {
    return std::nullopt;
  }
  // NaN must stop here: it compares false with everything, so it would pass the minimum-extent
  // check in read_geometry.
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

struct WindowGeometry {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  // Empty when the answer holds no finite number for it. Unlike the four fields above this is no
  // error; widen_main_window then takes the current width as the limit and leaves the window
  // alone.
  std::optional<double> available_width;
};

// Needs all four of x, y, width and height as finite numbers and reports the first gap as
// unavailable geometry. Positions have no range check, so a negative x or y passes.
Result<WindowGeometry> read_geometry(const bj::value& answer) {
  const bj::object* object = answer.if_object();
  if (object == nullptr) return std::unexpected(CoreError::invalid(kWindowGeometryUnavailableText));
  std::array<double, 4> values{};
  const std::array<const char*, 4> names{"x", "y", "width", "height"};
  for (std::size_t index = 0; index < names.size(); ++index) {
    auto number = finite_number(object->if_contains(names[index]));
    if (!number) return std::unexpected(CoreError::invalid(kWindowGeometryUnavailableText));
    values[index] = *number;
  }
  // The values are filled in by position, so the order in names must stay the order of
  // WindowGeometry's members.
  WindowGeometry geometry{values[0], values[1], values[2], values[3], read_available_width(answer)};
  if (geometry.width < kMinimumWindowExtent || geometry.height < kMinimumWindowExtent) {
    return std::unexpected(CoreError::invalid(kInvalidWindowGeometryText));
  }
  return geometry;
}

// The geometry script's value in the main window, or why there is none.
Task<Result<bj::value>> measure_main_window(DesktopLinkPtr link, core::CancelHandle scope) {
  if (auto live = core::ensure_not_cancelled(scope); !live) co_return std::unexpected(live.error());
  // Registered before the request goes out, so that even a very quick answer finds its slot
  // waiting.
  auto entry = register_evaluation(*link, "main");
  if (!entry) co_return std::unexpected(entry.error());
  // The evaluation's slot leaves the pending table however the wait ends.
  PendingRequestGuard slot(link, entry->id);

  bj::object args;
  args["window"] = "main";
  args["evaluation"] = entry->id;
  args["script"] = kGeometryScript;
  // Success here only means the request went through; the script's value is still to come through
  // entry->reply.
  auto sent = co_await send_host_request(link, "eval", std::move(args), scope);
  if (!sent) co_return std::unexpected(sent.error());

  // The limit runs from the shell's taking of the request.
  auto replied = entry->reply.wait_ready_quietly();
  auto stopped = scope.wait_quietly();
  auto deadline = async::sleep_for_quietly(kGeometryReplyLimit);
  // The result is the index of the wait that ended first, in argument order: 0 for the reply, 1
  // for cancellation, 2 for the deadline. Reordering the arguments means changing the checks
  // below.
  const std::size_t first = co_await async::first_ready(std::move(replied), std::move(stopped), std::move(deadline));
  if (first == 1) co_return std::unexpected(core::cancelled_error(scope));
  if (first == 2) co_return std::unexpected(CoreError::service(kAppViewSilentText));
  // The reply side being ready does not prove that a value is there, so an empty receive is turned
  // into an error.
  auto reply = entry->reply.try_receive();
  if (!reply) co_return std::unexpected(CoreError::service(kRequestEndedText));
  co_return std::move(*reply);
}

// Measures and, when there is room to gain, widens the main window.
Task<Status> widen_main_window(DesktopLinkPtr link, core::CancelHandle scope) {
  auto measured = co_await measure_main_window(link, scope);
  if (!measured) co_return std::unexpected(measured.error());
  auto geometry = read_geometry(*measured);
  if (!geometry) co_return std::unexpected(geometry.error());
  if (geometry->width >= kWideWindowWidth) co_return Status{};

  const double available = geometry->available_width.value_or(geometry->width);
  // The outer max keeps the window from ever shrinking. At 1200 wide with 1500 available,
  // min(1660, 1500) gives 1500; with only 1100 available the min gives 1100 and the max brings it
  // back to 1200, which the next line treats as nothing to do.
  const double width = std::max(std::min(geometry->width + kWindowWideningStep, available), geometry->width);
  if (width <= geometry->width) co_return Status{};

  bj::object bounds;
  // Position and height go back as measured, so the width is the one value that differs and the
  // window grows to the right.
  bounds["x"] = geometry->x;
  bounds["y"] = geometry->y;
  bounds["width"] = width;
  bounds["height"] = geometry->height;
  bj::object args;
  args["window"] = "main";
  args["op"] = "bounds";
  args["bounds"] = std::move(bounds);
  auto resized = co_await send_host_request(link, "window-op", std::move(args), scope);
  if (!resized) co_return std::unexpected(resized.error());
  co_return Status{};
}

bj::value expanded_answer(bool expanded) { return bj::object{{"expanded", expanded}}; }

}  // namespace

std::optional<double> read_available_width(const bj::value& geometry) {
  const bj::object* object = geometry.if_object();
  return object != nullptr ? finite_number(object->if_contains("availableWidth")) : std::nullopt;
}

const char* window_geometry_script() { return kGeometryScript; }

Task<Result<bj::value>> expand_window_space(std::shared_ptr<BrowserService> service, core::CancelHandle scope,
                                            bool expanded) {
  // Answered before the lock is taken, so it does not wait behind a running expansion; it also
  // leaves a recorded one in place.
  if (!expanded) co_return expanded_answer(false);
  // The reference stays valid across the waits below because the coroutine holds its own shared
  // pointer to the service.
  WindowSpaceState& state = service->window_space;
  // Not bounded and not cancellable: a second request waits for the first
  // and then finds its expansion.
  async::Permit held = co_await state.lock.acquire();
  if (state.expansion) co_return bj::value(*state.expansion);
  DesktopLinkPtr link = service->parts.link;
  if (!link) co_return std::unexpected(CoreError::service(kDisconnectedText));
  auto widened = co_await widen_main_window(std::move(link), std::move(scope));
  if (!widened) co_return std::unexpected(widened.error());
  // Recorded also when no resize was needed, for example at 1500 wide. While it is set, later
  // calls return it without measuring, even if the window has become narrower since.
  state.expansion = bj::object{{"expanded", true}};
  co_return bj::value(*state.expansion);
}

}  // namespace brackmoor::engine::browser_unit
