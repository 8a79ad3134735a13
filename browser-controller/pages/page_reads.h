// What is read of the selected page without changing it: where it stands in
// its history, the console entries kept for it, and its frame tree. Each
// holds the state lock only to find the page; the DevTools round trip and
// the copy of the console log run after the lock is let go, so a slow page
// holds up no other operation.
#pragma once

#include "browser-controller/launch/browser_controller.h"
#include "browser-controller/launch/browser_controller_error.h"
#include "browser-controller/launch/entry_store.h"
#include "browser-controller/pages/history.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace brackmoor::browser {

/// The most bytes of a page's title as read here.
inline constexpr std::size_t kNavigationTitleBytes = 256;
/// The most bytes of a page's address as read here.
inline constexpr std::size_t kNavigationUrlBytes = 2'048;

/// Where the selected page stands in its history.
struct PageNavigation {
  std::string page_id;          ///< the page's id in the registry
  std::string title;            ///< the current entry's title, at most 256 bytes; empty without one
  std::string url;              ///< the current entry's address, at most 2,048 bytes; empty without one
  bool can_go_back = false;     ///< the current index is above 0
  bool can_go_forward = false;  ///< an entry follows the current one
  friend bool operator==(const PageNavigation&, const PageNavigation&) = default;
};

/// The top frame of a frame tree.
struct TopFrame {
  std::string id;         ///< "id"
  std::string loader_id;  ///< "loaderId": new for every document the frame loads
  std::string url;        ///< "url"
};

/// `history` as the page `page_id` stands in it: the current entry's title
/// and address cut at character boundaries (both empty when the current
/// index lies outside the entries).
PageNavigation page_navigation_from_history(std::string page_id, const NavigationHistory& history);

/// The selected page's place in its history: the lock held only to find it
/// (Operation "no selected page is available"), then Page.getNavigationHistory
/// raced against `token` first and the controller's own cancellation
/// second (Cancelled), Operation with the client's text or the reader's.
common::async::Task<std::expected<PageNavigation, BrowserControllerError>> read_page_navigation(
    BrowserController& controller, common::async::CancellationToken token);

/// A copy of every console entry kept for the selected page's tab, oldest
/// first (empty when it has none); Cancelled while waiting for the lock,
/// Operation "no selected page is available". Nothing is sent to the browser.
common::async::Task<std::expected<std::vector<ConsoleEntry>, BrowserControllerError>> current_page_console_entries(
    BrowserController& controller, common::async::CancellationToken token);

/// The "frameTree" of a Page.getFrameTree result, whole: an object whose
/// "frame" is an object; anything else is Operation "malformed frame tree: "
/// with the reader's text.
std::expected<boost::json::object, BrowserControllerError> read_frame_tree_reply(const boost::json::value& reply);

/// The top frame of `tree` (as read_frame_tree gives it): its "id",
/// "loaderId" and "url" texts, or Operation "malformed frame tree: " with
/// the reader's text.
std::expected<TopFrame, BrowserControllerError> read_top_frame(const boost::json::object& tree);

/// The selected page's whole frame tree as the browser reports it (its
/// "frameTree"): the lock held only to find the page, then Page.getFrameTree
/// raced against `token`, the token first (Cancelled); a failed command is
/// Operation with the client's text. Callers take the top frame's loaderId
/// with read_top_frame.
common::async::Task<std::expected<boost::json::object, BrowserControllerError>> read_frame_tree(
    BrowserController& controller, common::async::CancellationToken token);

}  // namespace brackmoor::browser
