#include "browser-controller/pages/page_registry.h"

#include "browser-controller/pages/console_log.h"
#include "browser-controller/pages/navigation_url.h"
#include "browser-controller/pages/page_attach.h"
#include "browser-controller/pages/target_watch.h"
#include "browser-controller/pages/wait_steps.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <map>
#include <utility>

namespace brackmoor::browser {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::Task;
using Error = BrowserControllerError;

namespace {

constexpr const char* kBlankPage = "about:blank";

bool tracks_target(const ControllerState& state, const std::string& target_id) {
  for (const PageEntry& entry : state.pages) {
    if (entry.target_id == target_id) return true;
  }
  return false;
}

/// A page about to enter the registry: attached and given the stored size.
Task<std::expected<PageEntry, Error>> take_in_page(BrowserController& controller, const ControllerState& state,
                                                   DevToolsSession page, const CancellationToken& token) {
  std::expected<void, Error> attached = co_await attach_page_listeners(controller, page, token);
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  std::expected<void, Error> sized = co_await apply_stored_viewport(state.live_view_viewport, page, token);
  if (!sized) co_return std::unexpected(std::move(sized.error()));
  co_return build_page_entry(page);
}

/// Steps 1 to 3 of the walk over the registry: each entry whose target went
/// is let go, each on an address no page may show is closed and let go, and
/// each whose address changed has its references made stale. True when an
/// entry left.
Task<bool> drop_gone_pages(ControllerState& state, const std::vector<TargetInfo>& live,
                           const std::shared_ptr<SharedBrowser>& browser) {
  std::map<std::string, const TargetInfo*> by_target;
  for (const TargetInfo& info : live) by_target.emplace(info.target_id, &info);
  bool removed = false;
  for (std::size_t at = 0; at < state.pages.size();) {
    PageEntry& entry = state.pages[at];
    const auto found = by_target.find(entry.target_id);
    if (found != by_target.end()) {
      std::string url = cut_entry_text(found->second->url, kPageUrlBytes);
      entry.title = cut_entry_text(found->second->title, kPageTitleBytes);
      // An address the browser does not tell yet changes nothing.
      if (url.empty()) {
        ++at;
        continue;
      }
      if (is_allowed_page_url(url)) {
        const auto known = state.target_urls.find(entry.target_id);
        if (known == state.target_urls.end() || !same_page_address(known->second, url)) {
          state.target_urls.insert_or_assign(entry.target_id, url);
          invalidate_page_references(entry);
        }
        entry.url = std::move(url);
        ++at;
        continue;
      }
      std::string refused = entry.target_id;
      co_await close_target_quietly(browser, refused);
    }
    state.target_urls.erase(state.pages[at].target_id);
    state.pages.erase(state.pages.begin() + static_cast<std::ptrdiff_t>(at));
    removed = true;
  }
  co_return removed;
}

/// After entries left: the selected one stays when it is still there, else
/// the entry now at its place, else the last; every reference goes stale.
void reselect_after_removal(ControllerState& state, const std::string& remembered, std::size_t position) {
  if (find_page_entry(state, remembered) == nullptr) {
    if (state.pages.empty()) {
      state.selected_page_id.clear();
    } else {
      state.selected_page_id = state.pages[std::min(position, state.pages.size() - 1)].id;
    }
  }
  invalidate_all_references(state);
}

}  // namespace

Task<std::expected<void, Error>> refresh_pages(BrowserController& controller, ControllerState& state,
                                               CancellationToken token) {
  OwnedBrowser& owned = *controller.owned;
  if (!owned.browser) co_return std::unexpected(Error::operation("browser is closed"));
  const std::shared_ptr<SharedBrowser> browser = owned.browser;
  std::expected<std::vector<TargetInfo>, Error> live = co_await list_pages_unless_cancelled(browser, token);
  if (!live) co_return std::unexpected(std::move(live.error()));

  const std::string remembered = state.selected_page_id;
  std::size_t position = 0;
  for (std::size_t at = 0; at < state.pages.size(); ++at) {
    if (state.pages[at].id == remembered) {
      position = at;
      break;
    }
  }
  if (co_await drop_gone_pages(state, *live, browser)) reselect_after_removal(state, remembered, position);

  // A page that was not ours a moment ago (a popup above all) may have come
  // to the front, leaving the selected page hidden behind it, where its
  // timers wait and nothing is drawn: the selected page is brought back.
  bool front_taken = false;
  for (const TargetInfo& info : *live) {
    if (tracks_target(state, info.target_id)) continue;
    front_taken = true;
    // Only a popup of a page of ours, admitted by the target watch, while
    // there is room; every other page is closed.
    const bool popup = info.opener_id && tracks_target(state, *info.opener_id) && state.pages.size() < kOwnedPageLimit;
    if (popup) {
      const bool admitted = co_await is_owned_target(*owned.known_targets, info.target_id);
      if (!admitted) continue;  // the watch has not seen it yet
    }
    std::string url = cut_entry_text(info.url, kPageUrlBytes);
    if (!popup || (!url.empty() && !is_allowed_page_url(url))) {
      co_await close_target_quietly(browser, info.target_id);
      continue;
    }
    std::expected<DevToolsSession, Error> page = co_await attach_page_unless_cancelled(browser, info.target_id, token);
    if (!page) co_return std::unexpected(std::move(page.error()));
    std::expected<PageEntry, Error> entry = co_await take_in_page(controller, state, *page, token);
    if (!entry) {
      // Interception may be on already: a page left so would hold its requests.
      co_await close_page_quietly(browser, *page);
      co_return std::unexpected(std::move(entry.error()));
    }
    entry->title = cut_entry_text(info.title, kPageTitleBytes);
    entry->url = std::move(url);
    // No address accepted yet: the first refresh that reads one makes the
    // popup's references stale once.
    state.target_urls.insert_or_assign(entry->target_id, std::string());
    state.pages.push_back(std::move(*entry));
  }

  if (state.pages.empty()) {
    std::expected<DevToolsSession, Error> page = co_await open_blank_page_unless_cancelled(browser, token);
    if (!page) co_return std::unexpected(std::move(page.error()));
    std::expected<PageEntry, Error> entry = co_await take_in_page(controller, state, *page, token);
    if (!entry) {
      co_await close_page_quietly(browser, *page);
      co_return std::unexpected(std::move(entry.error()));
    }
    co_await add_owned_target(*owned.known_targets, entry->target_id);
    entry->url = kBlankPage;
    state.target_urls.insert_or_assign(entry->target_id, kBlankPage);
    state.pages.push_back(std::move(*entry));
  }

  if (find_page_entry(state, state.selected_page_id) == nullptr) {
    state.selected_page_id = state.pages.front().id;
    invalidate_all_references(state);
  }
  // A page that cannot come forward still serves, only more slowly: what
  // the operation does next tells whether the browser is still there.
  if (front_taken || state.selected_page_id != remembered) {
    const PageEntry* selected = find_page_entry(state, state.selected_page_id);
    (void)co_await activate_target_unless_cancelled(browser, selected->target_id, token);
  }
  co_return std::expected<void, Error>();
}

Task<std::expected<ControllerStateGuard, Error>> lock_refreshed_state(BrowserController& controller,
                                                                      CancellationToken token) {
  std::expected<ControllerStateGuard, Error> guard = co_await lock_controller_state(controller, token);
  if (!guard) co_return guard;
  if (!controller.owned) co_return std::unexpected(Error::operation("browser is closed"));
  std::expected<void, Error> refreshed = co_await refresh_pages(controller, **guard, std::move(token));
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  co_return guard;
}

Task<std::expected<DevToolsSession, Error>> open_controlled_page(BrowserController& controller,
                                                                const ControllerState& state,
                                                                CancellationToken token) {
  if (!controller.owned->browser) co_return std::unexpected(Error::operation("browser is closed"));
  std::expected<DevToolsSession, Error> page = co_await open_blank_page_unless_cancelled(controller.owned->browser, token);
  if (!page) co_return page;
  std::expected<void, Error> ready = co_await attach_page_listeners(controller, *page, token);
  if (ready) ready = co_await apply_stored_viewport(state.live_view_viewport, *page, token);
  if (!ready) {
    co_await close_page_quietly(controller.owned->browser, *page);
    co_return std::unexpected(std::move(ready.error()));
  }
  co_return page;
}

namespace {

/// The address the page's history shows now, when it is an http(s) one.
Task<std::expected<std::optional<std::string>, Error>> last_web_address(const DevToolsSession& page,
                                                                       const CancellationToken& token) {
  std::string method = "Page.getNavigationHistory";
  std::expected<bj::value, Error> history = co_await command_unless_cancelled(page, std::move(method), {}, token);
  if (!history) {
    if (history.error().kind() == BrowserControllerErrorKind::Cancelled) co_return std::unexpected(std::move(history.error()));
    co_return std::optional<std::string>();  // not known
  }
  const bj::object* answer = history->if_object();
  const bj::value* index = answer != nullptr ? answer->if_contains("currentIndex") : nullptr;
  const bj::value* entries = answer != nullptr ? answer->if_contains("entries") : nullptr;
  if (index == nullptr || !index->is_int64() || entries == nullptr || !entries->is_array()) {
    co_return std::optional<std::string>();
  }
  const std::int64_t current = index->get_int64();
  const bj::array& list = entries->get_array();
  if (current < 0 || static_cast<std::size_t>(current) >= list.size()) co_return std::optional<std::string>();
  const bj::object* entry = list[static_cast<std::size_t>(current)].if_object();
  const bj::value* url = entry != nullptr ? entry->if_contains("url") : nullptr;
  if (url == nullptr || !url->is_string()) co_return std::optional<std::string>();
  std::string address(url->get_string());
  if (address == kBlankPage || !is_allowed_page_url(address)) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(address));
}

}  // namespace

Task<std::expected<std::optional<std::string>, Error>> ensure_selected_page(BrowserController& controller,
                                                                            ControllerState& state,
                                                                            CancellationToken token) {
  std::expected<PageEntry*, Error> selected = selected_page_entry(state);
  if (!selected || !(*selected)->navigation_pending) co_return std::optional<std::string>();
  std::expected<std::optional<std::string>, Error> last = co_await last_web_address((*selected)->page, token);
  if (!last) co_return last;

  std::expected<DevToolsSession, Error> page = co_await open_controlled_page(controller, state, token);
  if (!page) co_return std::unexpected(std::move(page.error()));
  OwnedBrowser& owned = *controller.owned;
  const std::shared_ptr<SharedBrowser> browser = owned.browser;
  co_await add_owned_target(*owned.known_targets, page->target_id());

  // The lock was held throughout: the entry is where it was.
  PageEntry& entry = **selected;
  std::string old_target = std::exchange(entry.target_id, page->target_id());
  entry.page = *page;
  invalidate_page_references(entry);
  entry.mutation_revision = 0;
  entry.navigation_pending = false;
  entry.title.clear();
  entry.url = kBlankPage;
  state.target_urls.erase(old_target);
  state.target_urls.insert_or_assign(entry.target_id, kBlankPage);
  co_await remove_owned_target(*owned.known_targets, old_target);
  co_await close_target_quietly(browser, std::move(old_target));
  co_return last;
}

}  // namespace brackmoor::browser
