// The registry kept true to the browser, with the state lock held: pages
// that went are let go, pages that moved to an address no page may show are
// closed, popups the target watch admitted are taken in, every other page
// is closed, and there is always one page and a selected one. The title and
// address of each page come from the browser's target list; nothing runs in
// a page for it, so a page that never answers holds nothing up.
#pragma once

#include "browser-controller/launch/browser_controller.h"
#include "browser-controller/launch/browser_controller_error.h"
#include "browser-controller/pages/controller_state.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"

#include <expected>
#include <optional>
#include <string>

namespace brackmoor::browser {

/// Brings `state` (whose lock the caller holds) up to date with the
/// browser's pages. Operation "browser is closed" without a browser;
/// Cancelled; Operation with the client's text; or an attach's error.
common::async::Task<std::expected<void, BrowserControllerError>> refresh_pages(BrowserController& controller,
                                                                               ControllerState& state,
                                                                               common::async::CancellationToken token);

/// Takes the state lock (lock_controller_state) and brings the registry up
/// to date (refresh_pages), both raced against `token`: the guard, or
/// Cancelled, Operation "browser is closed" for a released controller, or
/// the refresh's error.
common::async::Task<std::expected<ControllerStateGuard, BrowserControllerError>> lock_refreshed_state(
    BrowserController& controller, common::async::CancellationToken token);

/// With the state lock held: a new tab at "about:blank" (Operation "browser
/// is closed" without a browser), attached and given the stored size, each
/// step raced against `token`; a tab that fails attach or size is closed
/// again (the close's outcome ignored) and the step's error returned.
common::async::Task<std::expected<DevToolsSession, BrowserControllerError>> open_controlled_page(
    BrowserController& controller, const ControllerState& state, common::async::CancellationToken token);

/// With the state lock held: when the selected entry carries the
/// unfinished-navigation mark, its tab is replaced by a fresh, attached one
/// at "about:blank" under the same page id (references stale, mutation
/// revision 0, mark cleared, owned targets updated, the old tab closed).
/// Yields the old tab's last address when it was an http(s) one (not
/// "about:blank"); nothing when no swap was needed or the address is not
/// known.
common::async::Task<std::expected<std::optional<std::string>, BrowserControllerError>> ensure_selected_page(
    BrowserController& controller, ControllerState& state, common::async::CancellationToken token);

}  // namespace brackmoor::browser
