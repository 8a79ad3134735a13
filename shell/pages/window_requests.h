// The engine's requests about windows, read from a host request's
// arguments: one operation on an existing window ("window-op") and the
// size and place of a new one ("window-create"). Numbers are any JSON
// number, taken as a double; anything else counts as absent.
#pragma once

#include <boost/json/fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::shell {

inline constexpr std::string_view kUnknownWindowActionText = "Unknown window action";
inline constexpr std::string_view kWindowClosedText = "Window closed";

/// The operations of "window-op", by their exact names.
enum class WindowAction {
  Show,         ///< "show"
  Hide,         ///< "hide"
  Focus,        ///< "focus"
  Restore,      ///< "restore"
  Destroy,      ///< "destroy"
  Drag,         ///< "drag"
  Title,        ///< "title"
  Bounds,       ///< "bounds"
  Reload,       ///< "reload"
  Devtools,     ///< "devtools"
  Workspaces,   ///< "workspaces"
  IgnoreMouse,  ///< "ignore-mouse"
};

/// A place and size in logical pixels.
struct WindowBounds {
  double x = 0;
  double y = 0;
  double width = 360;
  double height = 560;
  friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
};

/// One "window-op" request.
struct WindowOp {
  WindowAction action = WindowAction::Show;
  std::string title;     ///< for Title: "title", else "Wrenhollow"
  WindowBounds bounds;   ///< for Bounds: "bounds" with its defaults
  bool ignore_mouse = false;  ///< for IgnoreMouse: "value" when a boolean
  friend bool operator==(const WindowOp&, const WindowOp&) = default;
};

/// The operation the arguments name; "Unknown window action" when "op" is
/// absent, not a text or no operation's name.
std::expected<WindowOp, std::string_view> read_window_op(const boost::json::value& args);

/// The inner size and place of a window built on the engine's request.
struct WindowGeometry {
  double width = 1440;   ///< "width", else 1440
  double height = 940;   ///< "height", else 940
  /// ("x", "y") when both are numbers; otherwise the toolkit places it.
  std::optional<std::pair<double, double>> position;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

/// The geometry of "window-create".
WindowGeometry read_window_geometry(const boost::json::value& args);

/// "Unsupported native operation: " and the method's name.
std::string unsupported_host_method_text(std::string_view method);

}  // namespace brackmoor::shell
