// Room for the live surface beside a chat: the main window measured through
// a script evaluated in its page and widened once through the shell's
// "window-op", by at most 460 logical pixels and no further than the work
// area of its monitor allows.
#pragma once

#include "app-core/cancel/cancel.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace brackmoor::engine::browser_unit {

class BrowserService;

inline constexpr const char* kAppViewSilentText = "The app view did not respond.";
inline constexpr const char* kWindowGeometryUnavailableText = "Native window geometry unavailable.";
inline constexpr const char* kInvalidWindowGeometryText = "Invalid native window geometry.";
/// A window at least this wide (logical pixels) is left as it is.
inline constexpr double kWideWindowWidth = 1440;
/// How much wider the window is made at most.
inline constexpr double kWindowWideningStep = 460;
/// Narrower or lower windows are not measured right.
inline constexpr double kMinimumWindowExtent = 100;
/// How long the page may take to answer the geometry script.
inline constexpr std::chrono::seconds kGeometryReplyLimit{30};

/// The desktop's "window-space": {"expanded": false} at once for a false
/// flag (nothing measured, nothing sent); otherwise, under the service's
/// window-space lock held across the shell requests, {"expanded": true}
/// at once when the window was already widened, else the main window
/// measured and, below 1,440 wide, widened to max(min(width + 460,
/// available), width) with one "window-op" "bounds", the expansion then
/// recorded. Every failure records nothing, so the next call measures again.
common::async::Task<common::Result<boost::json::value>> expand_window_space(std::shared_ptr<BrowserService> service,
                                                                            core::CancelHandle scope,
                                                                            bool expanded);

/// "availableWidth" of a geometry answer when it is a finite JSON number.
std::optional<double> read_available_width(const boost::json::value& geometry);

/// The script the main window's page evaluates: it answers {"x", "y",
/// "width", "height", "availableWidth"} in logical pixels from the shell's
/// window reads of its own window and that window's current monitor.
const char* window_geometry_script();

}  // namespace brackmoor::engine::browser_unit
