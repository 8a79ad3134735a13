// The models' shared-browser tools: "browser_navigate" opens a page in the
// chat's shared browser, "browser_snapshot" reads it and "browser_action"
// clicks, fills, presses a key or scrolls on an element of the last
// snapshot. The element action is also the desktop's "click", "fill",
// "press" and "scroll". Clicking, filling and pressing change what the user
// sees, so they are refused in read-only chats and asked about unless the
// chat has full access; the question is put before the session's gate is
// taken, and the action's own arguments are checked only after it.
#pragma once

#include "app-core/core/unit.h"
#include "app-core/core/tool_provider.h"
#include "engine/browser/shared_browser.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::engine::browser_unit {

inline constexpr const char* kBrowserNavigateTool = "browser_navigate";
inline constexpr const char* kBrowserSnapshotTool = "browser_snapshot";
inline constexpr const char* kBrowserActionTool = "browser_action";

inline constexpr const char* kParentChatBrowserText = "Browser control belongs to the parent chat.";
inline constexpr const char* kUnknownBrowserToolText = "Unknown browser tool.";
inline constexpr const char* kSupplyHttpUrlText = "Supply an HTTP(S) URL.";
inline constexpr const char* kUnknownSnapshotKindText = "Unknown browser snapshot kind.";
inline constexpr const char* kUnknownBrowserOperationText = "Unknown shared browser operation.";
inline constexpr const char* kSwitchToChatText = "Switch to this chat before interacting with its shared browser.";
inline constexpr const char* kReadOnlyBrowserText = "This chat has read-only browser access.";
inline constexpr const char* kBrowserDeclinedText = "User declined browser action.";
inline constexpr const char* kStaleSnapshotText = "Stale browser snapshot. Take a new snapshot before acting.";
inline constexpr const char* kUseCurrentRefText = "Use an element ref from the current snapshot.";
inline constexpr const char* kFieldTextLimitText = "Field text must be at most 20,000 characters.";
inline constexpr const char* kUnsupportedBrowserKeyText = "Unsupported browser key.";
/// A family made without a service (a unit opened for its rows only).
inline constexpr const char* kBrowserToolsUnavailableText = "This native tool is not available.";

/// The longest fill text an action takes, in characters; the controller
/// further holds the value to its own byte limit.
inline constexpr std::size_t kMaxFieldTextChars = 20'000;
/// How long one element action may take.
inline constexpr std::chrono::seconds kElementActionLimit{30};
/// A scroll's distances when the call names none.
inline constexpr double kDefaultScrollX = 0;
inline constexpr double kDefaultScrollY = 600;

/// The three definitions, navigate, snapshot and action, built once; every
/// call answers a fresh copy.
bj::array browser_tool_definitions();

/// The family over the chats' shared browsers.
class BrowserToolProvider final : public core::ToolProvider {
 public:
  explicit BrowserToolProvider(std::shared_ptr<BrowserService> service) : service_(std::move(service)) {}

  /// The three definitions; none in an internal chat's turn, and none
  /// without a service.
  bj::array definitions(const core::ToolScope& scope) override;
  /// run_browser_tool on the shared service.
  Task<Result<core::ToolOutcome>> call(std::string name, bj::value arguments, core::ToolCallContext context) override;

 private:
  std::shared_ptr<BrowserService> service_;
};

/// One call of a browser tool for the context's chat: refused from an
/// internal chat, when stopped, while the app closes or is locked and for a
/// chat that is no valid project chat, then navigated (the session started
/// when the chat has none, and "open-shared-browser" sent), read (a
/// screenshot also goes to the turn as a "browser-image" event and answers
/// the image) or acted on (the access and the active chat checked and the
/// user asked, see the header's comment).
Task<Result<core::ToolOutcome>> run_browser_tool(std::shared_ptr<BrowserService> service, std::string name,
                                                 bj::value arguments, core::ToolCallContext context);

/// {"type": "browser-image", "image"} to the call's turn, which shows a
/// page capture a tool answered with; nothing when the call has no events.
void emit_browser_image(const core::ToolCallContext& context, const std::string& image);

/// One element action ("click", "fill", "press" or "scroll") on the
/// session, under its gate: checked against the stored snapshot ("snapshotId"
/// and "ref" of `arguments`), the text and key of `arguments`, then the
/// snapshot spent and the controller's action run within `limit`. Whatever
/// it gives, the page state is refreshed and the state event sent. Answers
/// the state object with "acted" and "requiresNewSnapshot": true.
Task<Result<bj::object>> run_shared_browser_action(std::shared_ptr<BrowserService> service,
                                                   std::shared_ptr<SharedBrowserSession> session, std::string action,
                                                   bj::object arguments, core::CancelHandle scope,
                                                   std::chrono::steady_clock::duration limit = kElementActionLimit);

/// What an element action hands the controller once its own arguments
/// passed.
struct ElementActionRequest {
  /// The stored snapshot's page and revision.
  std::string page_id;
  std::uint64_t revision = 0;
  /// The stored reference "ref" names; none for a scroll of the whole page.
  std::optional<std::string> reference;
  /// A fill's text.
  std::string text;
  /// A press's key, "Space" as the space character.
  std::string key;
  /// A scroll's distances ("deltaX", else "x", else 0; "deltaY", else "y",
  /// else 600), clamped by the controller.
  double delta_x = 0;
  double delta_y = 0;
};

/// An element action's own checks against the session's stored snapshot:
/// "snapshotId" the stored one's, "ref" an element of it (a scroll may name
/// none), a fill's "text" at most 20,000 characters, a press's "key" one of
/// the 14 names.
Result<ElementActionRequest> check_element_action(SharedBrowserSession& session, std::string_view action,
                                                  const bj::object& arguments);

/// The 1-based element a snapshot reference names: "e" and one or more
/// ASCII digits, at most `count`; nothing otherwise.
std::optional<std::size_t> snapshot_reference_number(std::string_view ref, std::size_t count);

/// The member `name` when it is a JSON number, else `fallback_name` when
/// that is, else `default_value`.
double read_number_argument(const bj::object& arguments, std::string_view name, std::string_view fallback_name,
                            double default_value);

/// The tool family for the browser unit: the three tools offered in chats
/// of every access (the tools refuse and ask by their own rules) but not in
/// internal chats, served by a BrowserToolProvider over `service` (which
/// offers nothing and refuses every call when `service` is empty).
core::ToolFamilyRow browser_tool_family(std::shared_ptr<BrowserService> service);

}  // namespace brackmoor::engine::browser_unit
