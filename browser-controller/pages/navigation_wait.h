// The navigation of one owned page to an address, the page's references made
// stale first; a navigation that does not finish leaves the page marked as
// unfinished, and one given up has its loading stopped.
#pragma once

#include "browser-controller/launch/browser_controller_error.h"
#include "browser-controller/pages/controller_state.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"

#include <expected>
#include <string>

namespace brackmoor::browser {

/// Checks `address` (check_navigation_url: InvalidNavigationUrl before
/// anything else), makes the entry's references stale, sets its
/// unfinished-navigation mark and navigates its page (Page.navigate, until
/// the new document has loaded), raced against `token`, holding a
/// StopLoadingGuard on the page. Success clears the mark. A navigation the
/// browser or the client fails is Operation with the client's text; the
/// token is Cancelled, and so is a wait given up: then the guard fires. The
/// mark stays set after any failure.
common::async::Task<std::expected<void, BrowserControllerError>> wait_for_navigation(
    PageEntry& entry, std::string address, common::async::CancellationToken token);

}  // namespace brackmoor::browser
