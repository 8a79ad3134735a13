// The release of what a launched browser leaves behind when its controller
// goes without a shutdown, or after one: the page tasks stopped, the
// browser's process group ended, its profile folder removed. Both releases
// are the launch's own drop rules; these are their names here.
#pragma once

#include "browser-controller/launch/browser_controller.h"
#include "browser-controller/launch/owned_browser.h"

namespace brackmoor::browser {

/// What a launch owns (process, profile folder, tasks, their tokens).
using BrowserProcessGuard = OwnedBrowser;

/// Releases a controller: its target watch stopped, then its page tasks
/// (their token cancelled, each aborted in the order started, none waited
/// for), then the process group killed, the leader waited for up to 5 s on
/// the blocking pool and the profile folder removed; every failure
/// ignored. The controller holds nothing afterwards.
void release_browser_process(BrowserController& controller);

}  // namespace brackmoor::browser
