#include "browser-controller/pages/navigation.h"

#include "browser-controller/devtools/event_stream.h"
#include "browser-controller/pages/controller_state.h"
#include "browser-controller/pages/navigation_url.h"
#include "browser-controller/pages/navigation_wait.h"
#include "browser-controller/pages/page_reads.h"
#include "browser-controller/pages/page_registry.h"
#include "browser-controller/pages/wait_steps.h"
#include "common/async/timeouts.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

namespace brackmoor::browser {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::Task;
using Error = BrowserControllerError;

namespace {

std::string_view event_text(const bj::object& event, std::string_view key) {
  const bj::value* value = event.if_contains(key);
  const bj::string* text = value != nullptr ? value->if_string() : nullptr;
  return text != nullptr ? std::string_view(text->data(), text->size()) : std::string_view();
}

/// Why a page's event stream ended: the connection's end, or the page gone.
DevToolsError stream_end(const DevToolsSession& page) {
  std::optional<DevToolsError> ended = page.client().ended();
  return ended ? std::move(*ended) : DevToolsError{DevToolsError::Kind::Detached, {}};
}

/// `wait` within the page's arrival limit: past it, the client's time-out.
Task<DevToolsDone> within_arrival_limit(Task<DevToolsDone> wait) {
  std::optional<DevToolsDone> arrived = co_await common::async::with_timeout(std::move(wait), kPageArrivalWait);
  if (!arrived) co_return std::unexpected(DevToolsError{DevToolsError::Kind::TimedOut, {}});
  co_return std::move(*arrived);
}

/// The page's events an arrival is told by, subscribed before the command
/// that moves the page is sent, so that none can slip past.
struct ArrivalEvents {
  EventStream lifecycle;        ///< Page.lifecycleEvent
  EventStream navigated;        ///< Page.frameNavigated
  EventStream within_document;  ///< Page.navigatedWithinDocument
};

ArrivalEvents subscribe_arrival(const DevToolsSession& page) {
  return ArrivalEvents{.lifecycle = page.subscribe("Page.lifecycleEvent"),
                       .navigated = page.subscribe("Page.frameNavigated"),
                       .within_document = page.subscribe("Page.navigatedWithinDocument")};
}

/// Turns the lifecycle events on (asking again is harmless) and reads the
/// top frame as it is before the move.
Task<std::expected<TopFrame, Error>> prepare_arrival(const DevToolsSession& page, const CancellationToken& token) {
  bj::object enable;
  enable["enabled"] = true;
  std::string enable_method = "Page.setLifecycleEventsEnabled";
  std::expected<bj::value, Error> enabled =
      co_await command_unless_cancelled(page, std::move(enable_method), std::move(enable), token);
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  std::string tree_method = "Page.getFrameTree";
  std::expected<bj::value, Error> reply = co_await command_unless_cancelled(page, std::move(tree_method), {}, token);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  std::expected<bj::object, Error> tree = read_frame_tree_reply(*reply);
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  co_return read_top_frame(*tree);
}

/// Waits until the page has got where a reload or a move in the history
/// sends it: a move within the top frame's document, a page shown again
/// from the back-forward cache (loaded long since), or a new document in
/// the top frame, once that has loaded (its "load" lifecycle event, which
/// may come before or after the commit is told).
Task<DevToolsDone> wait_for_arrival(DevToolsSession page, ArrivalEvents& events, TopFrame before) {
  std::optional<std::string> new_loader;
  std::set<std::string, std::less<>> loaded;  // the loaders whose load came, in whatever order
  for (;;) {
    while (std::optional<bj::object> moved = events.within_document.try_next()) {
      if (event_text(*moved, "frameId") == before.id) co_return DevToolsDone();
    }
    while (std::optional<bj::object> navigated = events.navigated.try_next()) {
      const bj::value* frame_value = navigated->if_contains("frame");
      const bj::object* frame = frame_value != nullptr ? frame_value->if_object() : nullptr;
      if (frame == nullptr || frame->contains("parentId")) continue;  // a frame inside the page
      if (event_text(*navigated, "type") == "BackForwardCacheRestore") co_return DevToolsDone();
      new_loader = std::string(event_text(*frame, "loaderId"));
    }
    while (std::optional<bj::object> event = events.lifecycle.try_next()) {
      if (event_text(*event, "name") == "load" && event_text(*event, "frameId") == before.id) {
        loaded.emplace(event_text(*event, "loaderId"));
      }
    }
    if (new_loader && loaded.contains(*new_loader)) co_return DevToolsDone();
    if (events.within_document.finished() || events.navigated.finished() || events.lifecycle.finished()) {
      co_return std::unexpected(stream_end(page));
    }
    const std::size_t woken = co_await common::async::first_ready(events.within_document.wait_ready_quietly(),
                                                                  events.navigated.wait_ready_quietly(),
                                                                  events.lifecycle.wait_ready_quietly());
    (void)woken;  // every turn looks at all three again
  }
}

/// `method` sent to `page` with `params`, then `arrival` awaited within its
/// limit, each raced against `token`.
Task<std::expected<void, Error>> send_and_arrive(const DevToolsSession& page, std::string method, bj::object params,
                                                 Task<DevToolsDone> arrival, CancellationToken token) {
  std::expected<bj::value, Error> sent =
      co_await command_unless_cancelled(page, std::move(method), std::move(params), token);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  Task<DevToolsDone> bounded = within_arrival_limit(std::move(arrival));
  std::expected<DevToolsDone, Error> arrived = co_await unless_cancelled(std::move(token), std::move(bounded));
  if (!arrived) co_return std::unexpected(std::move(arrived.error()));
  if (!*arrived) co_return std::unexpected(devtools_failure(arrived->error()));
  co_return std::expected<void, Error>();
}

}  // namespace

Task<std::expected<NavigablePage, Error>> take_navigable_page(BrowserController& controller, CancellationToken token) {
  std::expected<ControllerStateGuard, Error> guard = co_await lock_controller_state(controller, token);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  ControllerState& state = **guard;
  if (std::expected<void, Error> refreshed = co_await refresh_pages(controller, state, token); !refreshed) {
    co_return std::unexpected(std::move(refreshed.error()));
  }
  std::expected<std::optional<std::string>, Error> lost = co_await ensure_selected_page(controller, state, token);
  if (!lost) co_return std::unexpected(std::move(lost.error()));
  std::expected<PageEntry*, Error> selected = selected_page_entry(state);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  co_return NavigablePage{.guard = std::move(*guard), .entry = *selected, .lost_address = std::move(*lost)};
}

Task<std::expected<void, Error>> navigate_page(BrowserController& controller, std::string address,
                                               CancellationToken token) {
  if (std::expected<void, Error> checked = check_navigation_url(address); !checked) co_return checked;
  std::expected<NavigablePage, Error> taken = co_await take_navigable_page(controller, token);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  // What a replaced tab showed is no concern of a navigation elsewhere.
  std::expected<void, Error> navigated =
      co_await wait_for_navigation(*taken->entry, std::move(address), std::move(token));
  co_return navigated;
}

Task<std::expected<void, Error>> reload_page(BrowserController& controller, CancellationToken token) {
  std::expected<NavigablePage, Error> taken = co_await take_navigable_page(controller, token);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  PageEntry& entry = *taken->entry;
  if (taken->lost_address) {
    // The page that was lost is opened again in the fresh tab.
    std::expected<void, Error> reopened =
        co_await wait_for_navigation(entry, std::move(*taken->lost_address), std::move(token));
    co_return reopened;
  }
  invalidate_page_references(entry);
  std::expected<void, Error> reloaded = co_await reload_and_wait(entry.page, std::move(token));
  co_return reloaded;
}

Task<std::expected<void, Error>> reload_and_wait(DevToolsSession page, CancellationToken token) {
  ArrivalEvents events = subscribe_arrival(page);
  std::expected<TopFrame, Error> before = co_await prepare_arrival(page, token);
  if (!before) co_return std::unexpected(std::move(before.error()));
  Task<DevToolsDone> arrival = wait_for_arrival(page, events, std::move(*before));
  std::string method = "Page.reload";
  std::expected<void, Error> reloaded =
      co_await send_and_arrive(page, std::move(method), {}, std::move(arrival), std::move(token));
  co_return reloaded;
}

Task<std::expected<void, Error>> navigate_to_history_entry(DevToolsSession page, std::int64_t entry_id,
                                                           CancellationToken token) {
  ArrivalEvents events = subscribe_arrival(page);
  std::expected<TopFrame, Error> before = co_await prepare_arrival(page, token);
  if (!before) co_return std::unexpected(std::move(before.error()));
  Task<DevToolsDone> arrival = wait_for_arrival(page, events, std::move(*before));
  bj::object params;
  params["entryId"] = entry_id;
  std::string method = "Page.navigateToHistoryEntry";
  std::expected<void, Error> moved =
      co_await send_and_arrive(page, std::move(method), std::move(params), std::move(arrival), std::move(token));
  co_return moved;
}

}  // namespace brackmoor::browser
