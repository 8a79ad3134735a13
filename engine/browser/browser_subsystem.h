// The browser as one registration unit. It opens the process's one name
// resolver, whose pool every browser session's URL policy shares, the
// thread browsers are started from, and keeps the open browsers, which its
// shutdown closes (each browser's own proxy goes with it). Over them it
// makes the two services of browser sessions, the chats' shared browsers
// and the inspector's, which its shutdown ends first.
#pragma once

#include "app-core/core/subsystem.h"
#include "engine/unit/unit_context.h"

#include <filesystem>
#include <memory>

namespace brackmoor::browser {
class BrowserSpawner;
class HostResolver;
class PageAttachment;
}  // namespace brackmoor::browser

namespace brackmoor::engine {

class BrowserService;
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
};

/// The unit: the browser tools, the live surface's rows and the lock hook
/// that hides it, and a shutdown hook that shuts both services of
/// `sessions` down (each one whole, the shared one first), then closes
/// every browser of `services` left through its whole shutdown (nothing
/// without services).
core::Subsystem browser_subsystem(std::shared_ptr<BrowserServices> services,
                                  std::shared_ptr<SharedBrowserServices> sessions = {});

/// Removes what earlier runs left in both profile roots below `data_dir`
/// ("browser-sessions", "browser-inspector-sessions"): every real folder
/// named "brackmoor-browser-" and more, never a file, a link or what a
/// link leads to; a root that is a link is left alone. Blocks.
void sweep_browser_profile_roots(const std::filesystem::path& data_dir);

/// The unit: it provides the `BrowserServices` and, made over them from the
/// context's data folder, core cell, app lock, link and blocking pool, the
/// `SharedBrowserServices` (both empty when only the rows are wanted).
Task<Result<core::Subsystem>> open_browser_unit(const UnitContext& context);

}  // namespace brackmoor::engine
