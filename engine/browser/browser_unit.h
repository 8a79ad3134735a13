// The browser as one registration unit. It opens the process's one name
// resolver, whose pool every browser session's URL policy shares, the
// thread browsers are started from, and keeps the open browsers, which its
// shutdown closes (each browser's own proxy goes with it). Over them it
// makes the two services of browser sessions, the chats' shared browsers
// and the inspector's: it sweeps their profile roots at start, closes their
// browsers as the app locks or a chat goes, and ends them first at shutdown.
#pragma once

#include "app-core/core/unit.h"
#include "engine/unit/unit_context.h"

#include <memory>

namespace brackmoor::browser {
class BrowserSpawner;
class HostResolver;
class PageAttachment;
}  // namespace brackmoor::browser

namespace brackmoor::engine::app_lock_unit {
class PrivateSurfaces;
}  // namespace brackmoor::engine::app_lock_unit

namespace brackmoor::engine::browser_unit {

class BrowserService;
struct BrowserInspector;
class OpenBrowsers;

/// What the browser unit provides to the units after it.
struct BrowserServices {
  /// The system's name lookup on its own pool (4 threads, 64 queued).
  std::shared_ptr<browser::HostResolver> resolver{};
  /// The browsers open in the process.
  std::shared_ptr<OpenBrowsers> browsers{};
  /// The long-lived thread every browser is started from.
  std::shared_ptr<browser::BrowserSpawner> spawner{};
  /// What a launch does with its first page beyond opening it.
  std::shared_ptr<browser::PageAttachment> attachment{};
};

/// The services of browser sessions the browser unit provides to the units
/// after it.
struct SharedBrowserServices {
  /// The chats' shared browsers ("browser-sessions").
  std::shared_ptr<BrowserService> shared{};
  /// The inspector's sessions ("browser-inspector-sessions").
  std::shared_ptr<BrowserService> inspector{};
  /// The inspector's service with its tab registry, for its tools and the preview.
  std::shared_ptr<BrowserInspector> inspection{};
};

/// The unit: the browser tools, the live surface's rows and the internal
/// rows "core:close-browsers" (every browser of both services closed,
/// answering true) and "core:shared-browser-hide" (the surface hidden,
/// answering true), and its hooks over `sessions`:
/// - started: both profile roots swept of what earlier runs left;
/// - lock: every browser of both services closed, before the services
///   after it hear of the lock;
/// - release_chat: the chat's browser closed in both services;
/// - shutdown: both services shut down (the shared one first), then every
///   browser of `services` left closed (nothing without services).
/// `surfaces`, when given, hides the live surface with the other private
/// surfaces as the app locks.
core::Unit make_browser_unit(std::shared_ptr<BrowserServices> services,
                                  std::shared_ptr<SharedBrowserServices> sessions = {},
                                  std::shared_ptr<app_lock_unit::PrivateSurfaces> surfaces = {});

/// The unit: it provides the `BrowserServices` and, made over them from the
/// context's data folder, core cell, app lock, link and blocking pool, the
/// `SharedBrowserServices` (both empty when only the rows are wanted); its
/// surface joins the app lock's private surfaces when the app lock's unit
/// opened before it.
Task<Result<core::Unit>> open_browser_unit(const UnitContext& context);

}  // namespace brackmoor::engine::browser_unit
