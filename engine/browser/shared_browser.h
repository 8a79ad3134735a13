// The chats' shared live browsers: one service of sessions per kind (the
// chats' shared browsers and the inspector's), each session a real browser
// behind its own local proxy and URL policy that the chat's model drives
// with the browser tools and the desktop shows on its live surface.
//
// Locks: the session map's, a session's page state's and its stored
// snapshot's (page state first), the surface slot's (then a surface's
// bounds or the task list) are plain locks held only for short copies,
// never across a wait. A session's operations run one at a time under its
// one-permit gate; its browser's use permits (OpenBrowser) are the
// controller's reader-writer lock, which a close takes whole. How sessions
// close and a service ends is browser_close.h.
#pragma once

#include "app-core/cancel/cancel.h"
#include "browser-controller/launch/task_handle.h"
#include "common/async/guarded.h"
#include "common/async/semaphore.h"
#include "engine/browser/browser_close.h"
#include "engine/link/desktop_link.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::browser {
class BrowserControllerError;
class UrlPolicy;
}  // namespace brackmoor::browser

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::core {
class CoreHandleCell;
class ImageHost;
}  // namespace brackmoor::core

namespace brackmoor::services {
class PrivacyLock;
}  // namespace brackmoor::services

namespace brackmoor::engine::browser_unit {

struct BrowserServices;
struct OpenBrowser;

inline constexpr std::size_t kSharedBrowserLimit = 12;
inline constexpr const char* kSharedBrowserLimitText =
    "Close a shared browser before opening another (12 chat sessions maximum).";
inline constexpr const char* kAppClosingText = "The app is closing.";
inline constexpr const char* kOpenSharedBrowserFirstText = "Open the shared browser in this chat first.";
inline constexpr const char* kBrowserProfileSetupStoppedText = "Browser profile setup stopped.";
inline constexpr const char* kBrowserProxyStartText = "The browser proxy could not start: {}";
inline constexpr const char* kSharedBrowserStartText = "The shared browser could not start: {}";
inline constexpr const char* kStoppedWhileStartingText = "The shared browser was stopped while starting.";
inline constexpr const char* kSharedBrowserClosedText = "The shared browser was closed.";
inline constexpr const char* kBrowserOperationStoppedText = "Browser operation stopped.";
inline constexpr const char* kBrowserOperationTimedOutText = "Browser operation timed out after 30 seconds.";
inline constexpr const char* kElementChangedText = "Element changed or no longer exists. Take a new snapshot.";
inline constexpr const char* kOnlyHttpPagesText = "Only HTTP(S) pages without embedded credentials are supported.";
/// The address a new session's page starts on, which the state shows as "".
inline constexpr std::string_view kBlankPage = "about:blank";

/// What the desktop and the tools are shown of a session's current page.
struct BrowserPageState {
  /// At most 2,048 bytes as read.
  std::string url{kBlankPage};
  /// At most 256 bytes as read.
  std::string title{};
  /// The controller's page id of the current page (tab); never shown.
  std::string tab{};
  /// The last failure of a navigation or page operation; empty when none.
  std::string error{};
  std::uint64_t console_count = 0;
  bool loading = false;
  bool can_go_back = false;
  bool can_go_forward = false;
};

/// The latest snapshot element actions may refer to.
struct StoredSnapshot {
  /// A new version-4 UUID, lower case.
  std::string snapshot_id{};
  /// The page the snapshot was taken on.
  std::string page_id{};
  /// The element references, in the snapshot's order.
  std::vector<std::string> references{};
  /// The observation's revision, handed back to the controller with an action.
  std::uint64_t revision = 0;
};

/// One chat's shared browser. Created whole by the start; never replaced.
struct SharedBrowserSession {
  std::string chat_id;
  std::shared_ptr<browser::UrlPolicy> policy;
  /// Its own token; every operation on the session works under a child.
  common::async::CancellationToken token;
  /// The launched browser, behind its use permits; also kept among the
  /// browser unit's open browsers under `open_id`, so the unit's shutdown
  /// closes it whatever else happens.
  std::shared_ptr<OpenBrowser> browser;
  std::string open_id;
  /// One read, navigation or element action at a time.
  common::async::Semaphore gate{1};
  common::async::Guarded<BrowserPageState> page;
  common::async::Guarded<std::optional<StoredSnapshot>> snapshot;
};

/// Where the live surface sits in the main window's page.
struct SurfaceBounds {
  /// Rounded, never negative.
  double x = 0;
  double y = 0;
  /// 160 to 8,192 and 100 to 8,192.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const SurfaceBounds&) const = default;
};

/// The live surface shown for one chat.
struct BrowserSurface {
  /// "browser-" and a new version-4 UUID.
  std::string id;
  std::string chat_id;
  /// Shared with the surface's frame task.
  std::shared_ptr<common::async::Guarded<SurfaceBounds>> bounds;
  /// Its own token, cancelled when the surface is hidden or replaced.
  common::async::CancellationToken token;
};

/// The shared browsers' settings ("browser").
struct BrowserSettings {
  /// Empty when none is set.
  std::string executable;
  /// Exact origins the browser may open without asking, in order.
  std::vector<std::string> allowed_origins;
};

/// The main window's widening for the live surface, made at most once.
struct WindowSpaceState {
  /// Held across the measurement and the resize: one expansion at a time.
  common::async::Semaphore lock{1};
  /// {"expanded": true} once an expansion ended well; read and set only
  /// under `lock`, never cleared.
  std::optional<boost::json::object> expansion;
};

/// What a service is made from.
struct BrowserServiceParts {
  /// The data folder: the profile roots are folders of it.
  std::filesystem::path data_dir{};
  std::shared_ptr<core::CoreHandleCell> core_cell{};
  std::shared_ptr<services::PrivacyLock> privacy_lock{};
  DesktopLinkPtr link{};
  common::async::BlockingPool* blocking_pool = nullptr;
  /// The browser unit's resolver, spawner, page attachment and open browsers.
  std::shared_ptr<BrowserServices> browser{};
};

/// The sessions of one kind.
class BrowserService {
 public:
  /// `inspector` picks "browser-inspector-sessions" over "browser-sessions"
  /// and keeps every "shared-browser" event back.
  static std::shared_ptr<BrowserService> create(BrowserServiceParts parts, bool inspector);

  const BrowserServiceParts parts;
  const bool inspector;
  /// <data folder>/browser-sessions or <data folder>/browser-inspector-sessions.
  const std::filesystem::path profile_root;
  /// Upgraded whenever a background task of the service starts.
  std::weak_ptr<BrowserService> self;

  /// The registry, by exact chat id.
  common::async::Guarded<std::map<std::string, std::shared_ptr<SharedBrowserSession>, std::less<>>> sessions;
  /// Starts run one at a time.
  common::async::Semaphore start_gate{1};
  /// The parent of every start's token; the shutdown cancels it.
  common::async::Guarded<common::async::CancellationToken> root_token;
  /// Set once as the shutdown begins; never cleared.
  std::atomic<bool> closing{false};
  /// The one live surface, or none.
  common::async::Guarded<std::optional<BrowserSurface>> surface;
  /// The live surfaces' frame tasks; those that ended are dropped as a new
  /// one is added.
  common::async::Guarded<std::vector<browser::TaskHandle>> tasks;
  /// The main window's widening (window_space.h).
  WindowSpaceState window_space;

 private:
  BrowserService(BrowserServiceParts parts, bool inspector);
};

/// Invalid "The app is closing." while closing (looked at first), else
/// Service "Wrenhollow is locked. Unlock it to continue." while locked.
Status ensure_app_available(const BrowserService& service);
/// Whether the app lock is engaged.
bool browser_app_locked(const BrowserService& service);

/// The chat's session, or none; the map lock only for the look-up.
std::shared_ptr<SharedBrowserSession> find_browser_session(BrowserService& service, std::string_view chat_id);
/// The same; none is Invalid "Open the shared browser in this chat first.".
Result<std::shared_ptr<SharedBrowserSession>> require_browser_session(BrowserService& service,
                                                                      std::string_view chat_id);
/// Every session, the map left empty.
std::vector<std::shared_ptr<SharedBrowserSession>> take_all_browser_sessions(BrowserService& service);

/// The settings from a copy of the "browser" value (any JSON, or none);
/// wrong types give an empty executable or no origins.
BrowserSettings browser_settings_from(const boost::json::value* setting);
/// The stored settings; "The application core is not available." without the core.
Result<BrowserSettings> read_browser_settings(const BrowserService& service);
/// The running core's images role, where captures are kept as chat images;
/// "The application core is not available." without the core or its host.
Result<core::ImageHost*> browser_image_role(const BrowserService& service);
/// A page capture (`image`, a PNG data URL) kept as one of the chat's
/// images under `scope`: the record the images role answered, without its
/// "preview". Once it is stored, a closing or locked app refuses the
/// answer; the image stays stored.
Task<Result<boost::json::value>> store_browser_capture(const BrowserService& service, std::string image,
                                                       std::string name, std::string source, std::string chat_id,
                                                       core::CancelHandle scope);
/// The chat message of a stored capture: {"id" (a new version-4 UUID),
/// "role": "assistant", "content", "at" (now, RFC 3339 with milliseconds
/// and "Z"), "attachments": [record]}.
boost::json::object browser_capture_message(std::string_view content, boost::json::value record);

/// The chat's session, started when it has none: one start at a time, at
/// most 12 sessions, the settings' executable and origins, a fresh proxy
/// and profile folder; exactly one state event for a new session.
Task<Result<std::shared_ptr<SharedBrowserSession>>> ensure_browser_session(std::shared_ptr<BrowserService> service,
                                                                           std::string chat_id,
                                                                           core::CancelHandle scope);

/// The chat of the shown live surface, or none.
std::optional<std::string> surface_chat(BrowserService& service);

/// The state object: "chat", "open", "visible", "url" ("" for exactly
/// "about:blank"), "title", "loading", "canGoBack", "canGoForward",
/// "snapshot" (id or null), "error", "consoleCount".
boost::json::object shared_browser_state_value(BrowserService& service, SharedBrowserSession& session);
/// The state object with "type": "shared-browser" last, to window "main"
/// on "brackmoor:event"; none from the inspector's service, while locked
/// or once the session's close began; a failed send is let go.
void emit_shared_browser_state(BrowserService& service, SharedBrowserSession& session);
/// {"type": "shared-browser", "chat", "open": false, "visible": false}
/// under the same rules, for a session that closed.
void emit_closed_shared_browser_state(BrowserService& service, std::string_view chat_id);
/// The desktop's "state": the chat's state object, else {"chat", "open":
/// false, "visible": false}.
boost::json::object shared_browser_state_result(BrowserService& service, std::string_view chat_id);
/// Drops the stored snapshot.
void clear_browser_snapshot(SharedBrowserSession& session);

/// A controller failure as the core reports it: Cancelled "Browser
/// operation stopped.", a stale reference "Element changed or no longer
/// exists. Take a new snapshot.", a refused address "Only HTTP(S) pages
/// without embedded credentials are supported.", else Service with its text.
CoreError browser_error_to_core(const browser::BrowserControllerError& error);

}  // namespace brackmoor::engine::browser_unit
