// The browser as one registration unit. Today it opens the process's one
// name resolver, whose pool every browser session's URL policy shares; the
// sessions, their local proxies and the shutdown that closes them come to
// this unit with them.
#pragma once

#include "app-core/core/subsystem.h"
#include "engine/unit/unit_context.h"

#include <memory>

namespace brackmoor::browser {
class HostResolver;
}  // namespace brackmoor::browser

namespace brackmoor::engine {

/// What the browser unit provides to the units after it.
struct BrowserServices {
  /// The system's name lookup on its own pool (4 threads, 64 queued).
  std::shared_ptr<browser::HostResolver> resolver;
};

/// The unit's rows (none yet).
core::Subsystem browser_subsystem();

/// The unit: it provides the `BrowserServices` (empty when only the rows
/// are wanted).
Task<Result<core::Subsystem>> open_browser_unit(const UnitContext& context);

}  // namespace brackmoor::engine
