// The desktop's own work on a chat's shared browser: every "shared-browser:"
// name the front end sends ("open", "navigate", "back", "snapshot", "click",
// "screenshot", "input", "close", ...). The operation name is the method's
// rest after "shared-browser:"; the checks every operation shares come
// first (closing, locked, a chat, the chat's project), then each name its
// own: the session it needs, the active chat for element actions, and the
// part that carries it out. Back, forward and reload run here under the
// session's gate; direct input skips the gate, the refresh and the event and
// gives up after 3 s; a screenshot becomes one of the chat's images and an
// assistant message.
#pragma once

#include "app-core/core/core_effect.h"
#include "app-core/core/unit.h"
#include "browser-controller/pages/key_chords.h"
#include "engine/browser/shared_browser.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::engine::browser_unit {

inline constexpr std::string_view kSharedBrowserPrefix = "shared-browser:";

inline constexpr const char* kEnterHttpAddressText = "Enter an HTTP(S) address.";
inline constexpr const char* kDirectInputUnavailableText = "Direct browser input is unavailable.";
inline constexpr const char* kUnknownBrowserInputText = "Unknown browser input.";
inline constexpr const char* kInvalidBrowserKeyText = "Invalid browser key.";
inline constexpr const char* kInvalidBrowserTextText = "Invalid browser text.";
inline constexpr const char* kSharedBrowserBusyText = "The shared browser is busy. Try again shortly.";
/// The screenshot's chat message, and its image's name when the page has no title.
inline constexpr const char* kSharedBrowserCaptureText = "Shared browser capture";
inline constexpr const char* kSharedBrowserScreenshotName = "Shared browser screenshot";

/// How long one direct input may take once the browser is had.
inline constexpr std::chrono::seconds kDirectInputLimit{3};
/// A direct text input's length in characters, and a key chord's in bytes.
inline constexpr std::size_t kMaxDirectTextChars = 20'000;
inline constexpr std::size_t kMaxDirectKeyBytes = 40;

/// The operation a method names: the rest after "shared-browser:" when the
/// method begins with it (15 bytes or more), else the whole method.
std::string_view shared_browser_operation_name(std::string_view method);

/// The "input" argument as one live-view input: "type" "move", "click"
/// ("button" "right" else left; a double click only for the integer 2 as
/// "clickCount"), "scroll" ("deltaX", "deltaY"), "text" (1 to 20,000
/// characters, else Invalid "Invalid browser text.") or "key" (1 to 40
/// bytes, else Invalid "Invalid browser key."); "x" and "y" (and the
/// deltas) any JSON number, else 0; any other type, or none, Invalid
/// "Unknown browser input.". An absent or non-object `input` reads as empty.
Result<browser::SurfaceInput> read_surface_input(const boost::json::value* input);

/// One desktop operation on the context's chat ("chatId" of the call) for
/// `method`, cancelled with the context's scope. Answers the operation's
/// value, and for "screenshot" the one chat effect that appends the capture
/// message.
Task<Result<core::HostActionOutcome>> shared_browser_operation(std::shared_ptr<BrowserService> service,
                                                               std::string method, boost::json::object args,
                                                               core::HostActionContext context);

/// The host rows of the operations: one exact row per operation name this
/// file serves beside "layout" and "state", and the "shared-browser:" prefix
/// row for every other name (each answered "Unknown shared browser
/// operation." once the shared checks pass). Without a service every row
/// answers "The application core is not available.".
std::vector<core::HostMethodRow> shared_browser_operation_rows(std::shared_ptr<BrowserService> service);

}  // namespace brackmoor::engine::browser_unit
