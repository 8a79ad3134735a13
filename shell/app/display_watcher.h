// Keeps the engine informed about the displays and, while a pet window is
// on screen, about the mouse pointer: a step every 50 ms on the
// user-interface thread sends the display layout when it changed (checked
// at most every 5 s, always at the first step of an engine start) and the
// pointer's position while a pet window is visible, as "screen" lines.
#pragma once

#include <boost/json/fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace brackmoor::shell {

struct Bridge;

/// The "screen" line of a pointer position in logical pixels; a coordinate
/// that is not finite is null.
boost::json::value cursor_notice(double x, double y);

/// The pointer's position in logical pixels of the default display (GTK 3
/// applies the whole-number scale itself, so nothing is divided again), or
/// none when it cannot be read. On the user-interface thread.
std::optional<std::pair<double, double>> read_pointer_position();

/// Starts the watcher for the process's life; on the user-interface thread.
/// `pet_visible` tells whether a pet window is on screen now.
void start_display_watcher(std::shared_ptr<Bridge> bridge, std::function<bool()> pet_visible);

}  // namespace brackmoor::shell
