/*
 * Builds, replaces and tears down a session's controller, and lends out its page state under a
 * lock. Destruction and move assignment both go through drop_browser_controller, which returns at
 * once when owned is null, so dropping twice or dropping a moved-from controller does nothing.
 */
#include "browser-controller/launch/browser_controller.h"

#include "common/async/race.h"

#include <utility>

namespace brackmoor::browser {

namespace async = common::async;

BrowserController::BrowserController(std::unique_ptr<OwnedBrowser> owned_browser, PageState page_state)
    : owned(std::move(owned_browser)), pages(std::make_unique<PageStateSlot>()) {
  // The slot lives on the heap, so moving the controller does not move the state that a
  // PageStateGuard points to.
  pages->state = std::move(page_state);
}

BrowserController& BrowserController::operator=(BrowserController&& other) noexcept {
  if (this != &other) {
    // Ends the watch task of the browser held so far before its pointer is replaced.
    drop_browser_controller(*this);
    owned = std::move(other.owned);
    pages = std::move(other.pages);
  }
  return *this;
}

BrowserController::~BrowserController() { drop_browser_controller(*this); }

void drop_browser_controller(BrowserController& controller) {
  if (!controller.owned) return;
  OwnedBrowser& owned = *controller.owned;
  // The token and task live inside owned, so they are cancelled and aborted before owned is reset.
  if (owned.target_watch_token) owned.target_watch_token->cancel();
  owned.target_watch_token.reset();
  if (owned.target_watch_task) owned.target_watch_task->abort();
  owned.target_watch_task.reset();
  controller.owned.reset();
  controller.pages.reset();
}

async::Task<std::expected<PageStateGuard, BrowserControllerError>> lock_page_state(BrowserController& controller,
                                                                                   async::CancellationToken cancel) {
  if (cancel.is_cancelled()) co_return std::unexpected(BrowserControllerError::cancelled());
  // The controller must still have its pages: after a move or a drop this pointer is null.
  PageStateSlot& slot = *controller.pages;
  std::optional<async::Permit> permit =
      co_await async::detail::first_or_stop(slot.lock.acquire(), cancel.wait_quietly());
  // The token first: a lock granted as it fired still counts as cancelled.
  if (!permit || cancel.is_cancelled()) co_return std::unexpected(BrowserControllerError::cancelled());
  co_return PageStateGuard{std::move(*permit), &slot.state};
}

}  // namespace brackmoor::browser
