/*
 * Keeps the open browsers in a locked map and shuts them down once they have left it. Entries are
 * shared pointers, so an operation that found a browser keeps the object alive after a close has
 * taken it out. The map's lock is never held across an await.
 */
#include "engine/browser/open_browsers.h"

#include "browser-controller/launch/browser_shutdown.h"
#include "common/async/task_set.h"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace brackmoor::engine::browser_unit {
namespace {

common::async::Task<void> close_quietly(std::shared_ptr<OpenBrowser> open) {
  const browser::ShutdownResult closed = co_await close_open_browser(std::move(open));
  (void)closed;  // every step ran; what failed is past mending now
}

}  // namespace

void OpenBrowsers::add(std::string id, browser::BrowserController controller) {
  auto open = std::make_shared<OpenBrowser>(std::move(controller));
  browsers_.lock()->insert_or_assign(std::move(id), std::move(open));
}

std::shared_ptr<OpenBrowser> OpenBrowsers::find(std::string_view id) {
  const auto browsers = browsers_.lock();
  const auto found = browsers->find(id);
  return found == browsers->end() ? nullptr : found->second;
}

std::shared_ptr<OpenBrowser> OpenBrowsers::take(std::string_view id) {
  const auto browsers = browsers_.lock();
  const auto found = browsers->find(id);
  if (found == browsers->end()) return nullptr;
  // Look-up, move and erase happen under one lock, so of two takers of the same id only one gets
  // the browser.
  std::shared_ptr<OpenBrowser> open = std::move(found->second);
  browsers->erase(found);
  return open;
}

std::vector<std::shared_ptr<OpenBrowser>> OpenBrowsers::take_all() {
  std::vector<std::shared_ptr<OpenBrowser>> taken;
  const auto browsers = browsers_.lock();
  // The moves leave null pointers in the map, which nobody can find because the lock is held until
  // after the clear.
  for (auto& [id, open] : *browsers) taken.push_back(std::move(open));
  browsers->clear();
  return taken;
}

common::async::Task<browser::ShutdownResult> close_open_browser(std::shared_ptr<OpenBrowser> open) {
  open->operations.cancel();
  // With 3 operations under way 61 permits are free, so this waits for those 3; cancelling first
  // keeps that wait short. `all` is held until the shutdown has ended.
  common::async::Permit all = co_await open->use.acquire(kBrowserUsePermits);
  browser::ShutdownResult closed = co_await browser::close_browser_session(std::move(open->controller));
  co_return closed;
}

common::async::Task<void> close_all_browsers(OpenBrowsers& browsers) {
  std::vector<std::shared_ptr<OpenBrowser>> taken = browsers.take_all();
  if (taken.empty()) co_return;
  common::async::TaskSet<void> closes(co_await boost::asio::this_coro::executor);
  for (auto& open : taken) closes.spawn(close_quietly(std::move(open)));
  co_await closes.join_all();
}

}  // namespace brackmoor::engine::browser_unit
