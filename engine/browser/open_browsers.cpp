#include "engine/browser/open_browsers.h"

#include "browser-controller/launch/browser_shutdown.h"
#include "common/async/task_set.h"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace brackmoor::engine {
namespace {

common::async::Task<void> close_quietly(std::shared_ptr<OpenBrowser> open) {
  const browser::ShutdownResult closed = co_await close_open_browser(std::move(open));
  (void)closed;  // every step ran; what failed is past mending now
}

}  // namespace

void OpenBrowsers::add(std::string id, browser::BrowserController controller) {
  auto open = std::make_shared<OpenBrowser>(std::move(controller));
  std::scoped_lock lock(mutex_);
  browsers_.insert_or_assign(std::move(id), std::move(open));
}

std::shared_ptr<OpenBrowser> OpenBrowsers::find(std::string_view id) {
  std::scoped_lock lock(mutex_);
  const auto found = browsers_.find(id);
  return found == browsers_.end() ? nullptr : found->second;
}

std::shared_ptr<OpenBrowser> OpenBrowsers::take(std::string_view id) {
  std::scoped_lock lock(mutex_);
  const auto found = browsers_.find(id);
  if (found == browsers_.end()) return nullptr;
  std::shared_ptr<OpenBrowser> open = std::move(found->second);
  browsers_.erase(found);
  return open;
}

std::vector<std::shared_ptr<OpenBrowser>> OpenBrowsers::take_all() {
  std::vector<std::shared_ptr<OpenBrowser>> taken;
  std::scoped_lock lock(mutex_);
  for (auto& [id, open] : browsers_) taken.push_back(std::move(open));
  browsers_.clear();
  return taken;
}

common::async::Task<browser::ShutdownResult> close_open_browser(std::shared_ptr<OpenBrowser> open) {
  open->operations.cancel();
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

}  // namespace brackmoor::engine
