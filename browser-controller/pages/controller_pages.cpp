/*
 * Adds, selects and looks up owned pages, with the registry changed only while the state lock is
 * held. Opening and selecting share one pattern: lock, refresh the registry, check, do the
 * browser's part, and only then change the selection and make references stale. A failure in the
 * browser therefore leaves the earlier selection standing. The owned-target set has its own lock,
 * which is taken inside the state lock.
 */
#include "browser-controller/pages/controller_pages.h"

#include "browser-controller/pages/controller_state.h"
#include "browser-controller/pages/navigation_url.h"
#include "browser-controller/pages/navigation_wait.h"
#include "browser-controller/pages/page_registry.h"
#include "browser-controller/pages/wait_steps.h"

#include <utility>

namespace brackmoor::browser {

using common::async::CancellationToken;
using common::async::Task;
using Error = BrowserControllerError;

Task<std::expected<std::string, Error>> open_page(BrowserController& controller, std::string address,
                                                  CancellationToken token) {
  // Checked before the lock, so a bad address neither waits for other operations nor touches the
  // registry.
  if (std::expected<void, Error> checked = check_navigation_url(address); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  std::expected<ControllerStateGuard, Error> guard = co_await lock_controller_state(controller, token);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  ControllerState& state = **guard;
  if (std::expected<void, Error> refreshed = co_await refresh_pages(controller, state, token); !refreshed) {
    co_return std::unexpected(std::move(refreshed.error()));
  }
  // Counted after the refresh and under the lock, so two concurrent opens cannot both take the
  // last place. With 11 entries the open goes on and makes 12; with 12 it ends here.
  if (state.pages.size() >= kOwnedPageLimit) co_return std::unexpected(Error::operation("owned tab limit reached"));
  OwnedBrowser& owned = *controller.owned;
  if (!owned.browser) co_return std::unexpected(Error::operation("browser is closed"));

  std::expected<DevToolsSession, Error> page = co_await open_controlled_page(controller, state, token);
  if (!page) co_return std::unexpected(std::move(page.error()));

  PageEntry entry = build_page_entry(*page);
  // The target is entered as owned before navigation starts, so a failed navigation has to take it
  // out again as well as close the tab.
  co_await add_owned_target(*owned.known_targets, entry.target_id);
  if (std::expected<void, Error> navigated = co_await wait_for_navigation(entry, address, token); !navigated) {
    co_await close_page_quietly(owned.browser, entry.page);
    co_await remove_owned_target(*owned.known_targets, entry.target_id);
    co_return std::unexpected(std::move(navigated.error()));
  }

  // The id is copied out because the entry is moved into the list below. The URL is stored before
  // that move for the same reason, as it needs the entry's target id.
  std::string page_id = entry.id;
  state.target_urls.insert_or_assign(entry.target_id, std::move(address));
  state.pages.push_back(std::move(entry));
  state.selected_page_id = page_id;
  // This runs after the new entry joins the list, so its revision goes up along with the others.
  invalidate_all_references(state);
  co_return page_id;
}

Task<std::expected<void, Error>> select_owned_page(BrowserController& controller, std::string page_id,
                                                   CancellationToken token) {
  std::expected<ControllerStateGuard, Error> guard = co_await lock_controller_state(controller, token);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  ControllerState& state = **guard;
  if (std::expected<void, Error> refreshed = co_await refresh_pages(controller, state, token); !refreshed) {
    co_return refreshed;
  }
  const PageEntry* entry = find_page_entry(state, page_id);
  if (entry == nullptr) co_return std::unexpected(Error::operation("unknown owned tab ID"));
  // Returning here keeps the references already handed out for this page usable.
  if (state.selected_page_id == page_id) co_return std::expected<void, Error>();
  // The page comes to the front: one left behind another gets its input late.
  if (!controller.owned || !controller.owned->browser) co_return std::unexpected(Error::operation("browser is closed"));
  if (std::expected<void, Error> front = co_await activate_target_unless_cancelled(controller.owned->browser,
                                                                                  entry->target_id, token);
      !front) {
    co_return front;
  }
  // Reached only once the tab has been activated; a failed or cancelled activation keeps the old
  // selection and its references.
  state.selected_page_id = std::move(page_id);
  invalidate_all_references(state);
  co_return std::expected<void, Error>();
}

Task<std::expected<std::vector<ConsoleEntry>, Error>> page_request_entries(BrowserController& controller,
                                                                          CancellationToken token) {
  // The id is copied so that nothing points into the registry once the inner block ends and the
  // lock is released.
  std::string target_id;
  {
    std::expected<ControllerStateGuard, Error> guard = co_await lock_controller_state(controller, token);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    std::expected<PageEntry*, Error> selected = selected_page_entry(**guard);
    if (!selected) co_return std::unexpected(std::move(selected.error()));
    target_id = (*selected)->target_id;
  }
  co_return controller.owned->request_log->entries(target_id);
}

}  // namespace brackmoor::browser
