// The page operations on the registry itself: opening an owned page at an
// address, selecting an owned page by its page id, and reading the selected
// page's request log. Each holds the state lock while it works (the request
// log is read after it is let go); each single DevTools step is raced
// against the operation's token, the token first.
#pragma once

#include "browser-controller/launch/browser_controller.h"
#include "browser-controller/launch/browser_controller_error.h"
#include "browser-controller/launch/entry_store.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"

#include <expected>
#include <string>
#include <vector>

namespace brackmoor::browser {

/// Opens a new owned page at `address` and selects it: the address checked
/// (InvalidNavigationUrl, no lock taken), the registry refreshed, then
/// Operation "owned tab limit reached" with 12 pages or "browser is closed";
/// a new tab attached, given the stored size and navigated. A tab that
/// fails any of that is closed again and nothing is added. The new page id
/// (a lower-case version-4 UUID); every page's references are stale after.
common::async::Task<std::expected<std::string, BrowserControllerError>> open_page(
    BrowserController& controller, std::string address, common::async::CancellationToken token);

/// Selects the owned page `page_id` after a refresh; Operation "unknown
/// owned tab ID" when no entry has it. Selecting another page makes every
/// page's references stale; selecting the selected one changes nothing.
common::async::Task<std::expected<void, BrowserControllerError>> select_owned_page(
    BrowserController& controller, std::string page_id, common::async::CancellationToken token);

/// A copy of the selected page's request log, oldest first (empty when the
/// page has none); Operation "no selected page is available".
common::async::Task<std::expected<std::vector<ConsoleEntry>, BrowserControllerError>> page_request_entries(
    BrowserController& controller, common::async::CancellationToken token);

}  // namespace brackmoor::browser
