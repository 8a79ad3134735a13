// The selected page sent to a new address, or loaded once more. Each holds
// the state lock from start to end, the whole wait for the page included,
// so no other page operation of the controller runs meanwhile. A page whose
// last navigation never finished is replaced by a fresh tab under the same
// page id before anything else is done with it.
#pragma once

#include "browser-controller/devtools/devtools_session.h"
#include "browser-controller/launch/browser_controller.h"
#include "browser-controller/launch/browser_controller_error.h"
#include "browser-controller/pages/controller_state.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace brackmoor::browser {

/// The selected page as a navigation, a reload or a history step starts
/// with it.
struct NavigablePage {
  /// The state lock, held until this goes.
  ControllerStateGuard guard;
  /// The selected page's entry in the registry the lock guards.
  PageEntry* entry = nullptr;
  /// What the tab showed that was just replaced for an unfinished
  /// navigation, when it was an http(s) address.
  std::optional<std::string> lost_address;
};

/// Takes the state lock (Cancelled when `token` fires first), refreshes the
/// registry, replaces the selected page's tab when its last navigation
/// never finished (ensure_selected_page) and finds the selected page
/// (Operation "no selected page is available"); any failure lets the lock go.
common::async::Task<std::expected<NavigablePage, BrowserControllerError>> take_navigable_page(
    BrowserController& controller, common::async::CancellationToken token);

/// How long a reload or a move in the history waits for the page to get
/// there at most.
inline constexpr std::chrono::seconds kPageArrivalWait{30};

/// Sends the selected page to `address`: the address checked first
/// (InvalidNavigationUrl, no lock taken); then under the state lock the
/// registry refreshed, a page left unfinished replaced by a fresh tab (the
/// address it showed is not used here), Operation "no selected page is
/// available", and wait_for_navigation: the page's references made stale,
/// Page.navigate raced against `token` until the new document has loaded.
/// A navigation given up has the page's loading stopped and leaves the page
/// marked, so the next navigation, reload or history step starts on a
/// fresh tab.
common::async::Task<std::expected<void, BrowserControllerError>> navigate_page(
    BrowserController& controller, std::string address, common::async::CancellationToken token);

/// Loads the selected page once more, under the state lock: the registry
/// refreshed; a page left unfinished is replaced by a fresh tab, which is
/// then sent to the address the lost one showed (wait_for_navigation), or
/// reloaded when that address is not known; otherwise the page's references
/// are made stale and Page.reload is sent, then its new document's load
/// awaited (reload_and_wait). Operation "no selected page is available";
/// Cancelled when `token` fires first at any step.
common::async::Task<std::expected<void, BrowserControllerError>> reload_page(BrowserController& controller,
                                                                             common::async::CancellationToken token);

/// Page.reload on `page` (no parameters) and the wait until the page got
/// there, at most 30 s: the top frame's new document committed and loaded
/// (its "load" lifecycle event under the new loader). Before the command
/// the page's lifecycle events are turned on and its top frame read
/// (Page.getFrameTree). Each step is raced against `token`, the token first
/// (Cancelled). A failed command, a page that went or a wait past its limit
/// is Operation with the client's text; a frame tree the browser gives
/// malformed is Operation "malformed frame tree: ...". Sets or clears no
/// unfinished-navigation mark.
common::async::Task<std::expected<void, BrowserControllerError>> reload_and_wait(
    DevToolsSession page, common::async::CancellationToken token);

/// Page.navigateToHistoryEntry on `page` with `entry_id`, and the wait until
/// the page got there, at most 30 s: a move within the top frame's
/// document, a page the browser kept and shows again (its back-forward
/// cache), or else a new document, once loaded. Until then the page's own
/// history cannot be read ("Not attached to an active page" while the
/// browser swaps the frame's document). Races and failures as
/// reload_and_wait's; no mark either.
common::async::Task<std::expected<void, BrowserControllerError>> navigate_to_history_entry(
    DevToolsSession page, std::int64_t entry_id, common::async::CancellationToken token);

}  // namespace brackmoor::browser
