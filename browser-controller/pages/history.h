// A page's session history as the browser keeps it (Page.getNavigationHistory,
// read strictly), and the one-step moves back and forward in the selected
// page's history. A page whose last navigation never finished is replaced
// by a fresh tab first; its history is lost with it, which a move reports.
#pragma once

#include "browser-controller/devtools/devtools_session.h"
#include "browser-controller/launch/browser_controller.h"
#include "browser-controller/launch/browser_controller_error.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace brackmoor::browser {

/// One entry of a page's session history.
struct NavigationHistoryEntry {
  std::int64_t id = 0;  ///< "id", what Page.navigateToHistoryEntry takes
  std::string url;      ///< "url"
  std::string title;    ///< "title"
};

/// A page's session history, oldest entry first.
struct NavigationHistory {
  std::int64_t current_index = 0;               ///< "currentIndex"; may lie outside `entries`
  std::vector<NavigationHistoryEntry> entries;  ///< "entries"
};

/// A move in the history.
enum class HistoryStep : int { Back = -1, Forward = 1 };

/// The text a move fails with when the page had to be replaced first.
inline constexpr const char* kHistoryResetText = "navigation history was reset after a stopped page load";

/// The result of Page.getNavigationHistory: an object with "currentIndex"
/// (an integer) and "entries", a list of objects each with "id" (an
/// integer), "url" and "title" (texts); other members are passed over.
/// Anything else is Operation "malformed navigation history: " with the
/// reader's text ("missing field `entries`", "invalid type: ...").
std::expected<NavigationHistory, BrowserControllerError> read_navigation_history(const boost::json::value& reply);

/// Page.getNavigationHistory on `page`, raced against `token` (examined
/// first): the history, Cancelled, Operation with the client's text, or the
/// reader's failure.
common::async::Task<std::expected<NavigationHistory, BrowserControllerError>> read_history_unless_cancelled(
    DevToolsSession page, common::async::CancellationToken token);

/// The entry `step` leads to from the current one: none when there is no
/// such entry (the ends of the history are quiet); InvalidNavigationUrl when
/// its address is neither "about:blank" nor one a page may show
/// (is_allowed_page_url).
std::expected<const NavigationHistoryEntry*, BrowserControllerError> history_step_target(
    const NavigationHistory& history, HistoryStep step);

/// One step in the selected page's history, under the state lock from
/// start to end: the registry refreshed, the selected page replaced when its
/// last navigation never finished (then the fresh tab is sent to the
/// address the lost one showed and the move fails with Operation
/// "navigation history was reset after a stopped page load", or with that
/// navigation's error); else Operation "no selected page is available", the
/// history read, nothing sent past either end, InvalidNavigationUrl for an
/// entry no page may show, the page's references made stale and the page
/// moved there (navigate_to_history_entry), ending once it got there. The
/// unfinished-navigation mark is neither set nor cleared by the move. Every
/// DevTools step is raced against `token`, the token first (Cancelled).
common::async::Task<std::expected<void, BrowserControllerError>> navigate_history(
    BrowserController& controller, common::async::CancellationToken token, HistoryStep step);

/// navigate_history one step back.
common::async::Task<std::expected<void, BrowserControllerError>> go_back(BrowserController& controller,
                                                                         common::async::CancellationToken token);

/// navigate_history one step forward.
common::async::Task<std::expected<void, BrowserControllerError>> go_forward(BrowserController& controller,
                                                                            common::async::CancellationToken token);

}  // namespace brackmoor::browser
