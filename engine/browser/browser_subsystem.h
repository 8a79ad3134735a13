// The browser as one registration unit. It opens the process's one name
// resolver, whose pool every browser session's URL policy shares, and keeps
// the open local proxies, which its shutdown closes.
#pragma once

#include "app-core/core/subsystem.h"
#include "engine/unit/unit_context.h"

#include <filesystem>
#include <memory>

namespace brackmoor::browser {
class HostResolver;
}  // namespace brackmoor::browser

namespace brackmoor::engine {

class OpenProxies;

/// What the browser unit provides to the units after it.
struct BrowserServices {
  /// The system's name lookup on its own pool (4 threads, 64 queued).
  std::shared_ptr<browser::HostResolver> resolver;
  /// The local proxies open in the process.
  std::shared_ptr<OpenProxies> proxies;
};

/// The unit: no rows yet, and a shutdown hook that closes every proxy in
/// `proxies` within 5 s (none when it is empty).
core::Subsystem browser_subsystem(std::shared_ptr<OpenProxies> proxies);

/// Removes what earlier runs left in both profile roots below `data_dir`
/// ("browser-sessions", "browser-inspector-sessions"): every real folder
/// named "brackmoor-browser-" and more, never a file, a link or what a
/// link leads to; a root that is a link is left alone. Blocks.
void sweep_browser_profile_roots(const std::filesystem::path& data_dir);

/// The unit: it provides the `BrowserServices` (empty when only the rows
/// are wanted).
Task<Result<core::Subsystem>> open_browser_unit(const UnitContext& context);

}  // namespace brackmoor::engine
