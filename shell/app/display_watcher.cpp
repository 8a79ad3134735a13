/*
 * A GLib timeout on the user-interface thread drives the work here: each step locks the bridge,
 * compares its generation with the remembered one and goes no further while the engine has no
 * input. Past that, the step sends a changed monitor layout and then, if the visibility callback
 * says so, the pointer's position. What is remembered between steps sits in one heap-held Watch
 * that the timeout source owns.
 */
#include "shell/app/display_watcher.h"

#include <gtk/gtk.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cmath>
#include <mutex>

#include "shell/link/app_messages.h"
#include "shell/link/bridge.h"
#include "shell/link/host_request_handler.h"

namespace brackmoor::shell {

namespace display_watcher_detail {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

constexpr guint kStepMilliseconds = 50;
constexpr auto kLayoutPeriod = std::chrono::seconds(5);

bool engine_connected(Bridge& bridge) { return static_cast<bool>(*bridge.engine_input.lock()); }

// What the watcher remembers of the current engine start; a new start
// (another generation) begins afresh.
struct Watch {
  // Weak, so that the timer does not keep the bridge alive; once it has expired, the step removes
  // its own source.
  std::weak_ptr<Bridge> bridge;
  std::function<bool()> pet_visible;
  std::uint64_t generation = 0;
  std::optional<Clock::time_point> last_check;
  bj::value last_layout;  // null until a layout was read
};

void send_layout_when_due(Bridge& bridge, Watch& watch) {
  const auto now = Clock::now();
  if (watch.last_check && now - *watch.last_check < kLayoutPeriod) return;
  // Set before the comparison, so an unchanged layout also waits out the period: read at 0 s, it
  // is read again at the first step from 5 s on.
  watch.last_check = now;
  bj::value layout = bridge.handler->read_display_layout();
  if (layout == watch.last_layout) return;
  watch.last_layout = layout;
  // A failed write is ignored; the layout counts as sent.
  (void)send_app_message(bridge, bj::object{{"type", "screen"}, {"monitors", std::move(layout)}});
}

gboolean step(gpointer data) {
  auto& watch = *static_cast<Watch*>(data);
  auto bridge = watch.bridge.lock();
  if (!bridge) return G_SOURCE_REMOVE;
  const std::uint64_t generation = bridge->generation.load();
  if (generation != watch.generation) {
    watch.generation = generation;
    watch.last_check.reset();
    watch.last_layout = nullptr;
  }
  // Asked before the layout is looked at, so that steps without a connection do not use up the
  // first check of an engine start.
  if (!engine_connected(*bridge)) return G_SOURCE_CONTINUE;
  send_layout_when_due(*bridge, watch);
  if (!watch.pet_visible || !watch.pet_visible()) return G_SOURCE_CONTINUE;
  if (auto pointer = read_pointer_position())
    (void)send_app_message(*bridge, cursor_notice(pointer->first, pointer->second));
  return G_SOURCE_CONTINUE;
}

}  // namespace display_watcher_detail

boost::json::value cursor_notice(double x, double y) {
  namespace bj = boost::json;
  // JSON has no NaN or infinity: a pointer at (NaN, 12.5) gives x null and y 12.5.
  auto coordinate = [](double value) { return std::isfinite(value) ? bj::value(value) : bj::value(nullptr); };
  return bj::object{{"type", "screen"}, {"cursor", bj::object{{"x", coordinate(x)}, {"y", coordinate(y)}}}};
}

std::optional<std::pair<double, double>> read_pointer_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::nullopt;
  GdkScreen* screen = nullptr;
  double x = 0;
  double y = 0;
  gdk_device_get_position_double(pointer, &screen, &x, &y);
  if (screen == nullptr) return std::nullopt;
  return std::pair(x, y);
}

void start_display_watcher(std::shared_ptr<Bridge> bridge, std::function<bool()> pet_visible) {
  using namespace display_watcher_detail;
  auto* watch = new Watch{bridge, std::move(pet_visible), bridge->generation.load(), std::nullopt, nullptr};
  // The source deletes the Watch through its destroy callback once the step returns
  // G_SOURCE_REMOVE, so nothing else may delete it.
  g_timeout_add_full(G_PRIORITY_DEFAULT, kStepMilliseconds, step, watch,
                     [](gpointer data) { delete static_cast<Watch*>(data); });
}

}  // namespace brackmoor::shell
