/*
 * Keeps the controller's set of owned targets in step with the browser's target events. One
 * coroutine polls three event streams, reduces each created or changed event to a plain record and
 * awaits one handler at a time. The handlers share KnownTargets with other tasks and touch it only
 * under its lock, which they release before awaiting the close of a page.
 */
#include "browser-controller/pages/target_watch.h"

#include "browser-controller/pages/console_log.h"
#include "browser-controller/pages/navigation_url.h"
#include "browser-controller/pages/wait_steps.h"
#include "common/async/race.h"
#include "common/json/json.h"

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <utility>

namespace brackmoor::browser {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::Task;

namespace {

/// What a target event tells of its target.
struct SeenTarget {
  std::string target_id;
  std::string type;
  std::string url;
  std::optional<std::string> opener_id;
  TargetDetails details;
};

// An event without a targetInfo object gives an empty record; its empty type fails the "page" test
// in watch_targets, so it is dropped there.
SeenTarget seen_target(const bj::object& event) {
  const bj::value* info_value = event.if_contains("targetInfo");
  const bj::object* info = info_value != nullptr ? info_value->if_object() : nullptr;
  SeenTarget seen;
  if (info == nullptr) return seen;
  seen.target_id = std::string(common::json::text_member(*info, "targetId"));
  seen.type = std::string(common::json::text_member(*info, "type"));
  seen.url = std::string(common::json::text_member(*info, "url"));
  // Stays unset when the member is missing, which target_created takes to mean that no page opened
  // the target.
  if (const std::optional<std::string_view> opener = common::json::string_member(*info, "openerId")) {
    seen.opener_id.emplace(*opener);
  }
  // Only the kept copies are cut; seen.url stays whole, because acceptable_address has to judge
  // the full address.
  seen.details = TargetDetails{.title = cut_entry_text(common::json::text_member(*info, "title"), kPageTitleBytes),
                               .url = cut_entry_text(seen.url, kPageUrlBytes)};
  return seen;
}

/// An address a popup may start on: none yet, or one a page may show.
bool acceptable_address(const std::string& url) { return url.empty() || is_allowed_page_url(url); }

Task<void> target_created(SeenTarget seen, const std::shared_ptr<SharedBrowser>& browser, KnownTargets& known) {
  bool close = false;
  {
    auto permit = co_await known.lock.acquire();
    if (known.ids.contains(seen.target_id)) co_return;
    // A target no page of ours opened: the controller's own new tab, which
    // it enters itself, or a stranger the next registry refresh closes.
    if (!seen.opener_id) co_return;
    // The count and the insert happen under one permit, so two tasks cannot both take the last
    // place. With 11 ids a popup is admitted as the twelfth; with 12 it is closed.
    if (!known.ids.contains(*seen.opener_id) || known.ids.size() >= kOwnedTargetLimit ||
        !acceptable_address(seen.url)) {
      close = true;
    } else {
      known.ids.insert(seen.target_id);
      known.details.insert_or_assign(seen.target_id, std::move(seen.details));
    }
  }
  if (close) co_await close_target_quietly(browser, std::move(seen.target_id));
}

Task<void> target_changed(SeenTarget seen, const std::shared_ptr<SharedBrowser>& browser, KnownTargets& known) {
  bool close = false;
  {
    auto permit = co_await known.lock.acquire();
    if (!known.ids.contains(seen.target_id)) co_return;
    // The id stays in the set even when the page is about to be closed; target_destroyed erases it
    // once the browser reports the end.
    known.details.insert_or_assign(seen.target_id, std::move(seen.details));
    close = !acceptable_address(seen.url);
  }
  if (close) co_await close_target_quietly(browser, std::move(seen.target_id));
}

Task<void> target_destroyed(const bj::object& event, KnownTargets& known) {
  // This event carries the id at its top level, not inside targetInfo. Erasing an id that was
  // never owned changes nothing, so no type check is needed.
  const std::string target_id(common::json::text_member(event, "targetId"));
  auto permit = co_await known.lock.acquire();
  known.ids.erase(target_id);
  known.details.erase(target_id);
}

Task<void> discover_targets(const std::shared_ptr<SharedBrowser>& browser) {
  auto permit = co_await browser->lock.acquire();
  DevToolsDone discovering = co_await browser->client.set_discover_targets(true);
  (void)discovering;  // without it no target event comes, and the refresh still closes strangers
}

}  // namespace

// The streams and shared pointers are taken by value so that they live in the coroutine's frame;
// the handlers borrow references to them while they are awaited.
Task<void> watch_targets(TargetEventStreams events, std::shared_ptr<SharedBrowser> browser,
                         std::shared_ptr<KnownTargets> known_targets, CancellationToken token) {
  if (token.is_cancelled()) co_return;
  co_await discover_targets(browser);
  for (;;) {
    if (token.is_cancelled()) co_return;
    if (std::optional<bj::object> created = events.created.try_next()) {
      SeenTarget seen = seen_target(*created);
      if (seen.type == "page") co_await target_created(std::move(seen), browser, *known_targets);
      // Starting over after each event looks at the token again and serves waiting created events
      // first. A change handled before its popup was admitted would be ignored as not owned.
      continue;
    }
    if (events.created.finished()) co_return;
    if (std::optional<bj::object> changed = events.info_changed.try_next()) {
      SeenTarget seen = seen_target(*changed);
      if (seen.type == "page") co_await target_changed(std::move(seen), browser, *known_targets);
      continue;
    }
    if (events.info_changed.finished()) co_return;
    if (std::optional<bj::object> destroyed = events.destroyed.try_next()) {
      co_await target_destroyed(*destroyed, *known_targets);
      continue;
    }
    if (events.destroyed.finished()) co_return;
    const std::size_t woken = co_await common::async::first_ready(
        token.wait_quietly(), events.created.wait_ready_quietly(),
        either_stream_ready(events.info_changed, events.destroyed));
    (void)woken;  // every turn looks at all of them again, in priority
  }
}

}  // namespace brackmoor::browser
