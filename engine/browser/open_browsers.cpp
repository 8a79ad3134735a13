#include "engine/browser/open_browsers.h"

#include "browser-controller/launch/browser_shutdown.h"
#include "common/async/task_set.h"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace brackmoor::engine {
namespace {

common::async::Task<void> close_one(browser::BrowserController controller) {
  const browser::ShutdownResult closed = co_await browser::close_browser_session(std::move(controller));
  (void)closed;  // every step ran; what failed is past mending now
}

}  // namespace

void OpenBrowsers::add(std::string id, browser::BrowserController controller) {
  std::scoped_lock lock(mutex_);
  browsers_.insert_or_assign(std::move(id), std::move(controller));
}

std::shared_ptr<browser::SharedBrowser> OpenBrowsers::connection(std::string_view id) {
  std::scoped_lock lock(mutex_);
  const auto found = browsers_.find(id);
  if (found == browsers_.end() || !found->second.owned) return nullptr;
  return found->second.owned->browser;
}

std::optional<browser::BrowserController> OpenBrowsers::take(std::string_view id) {
  std::scoped_lock lock(mutex_);
  const auto found = browsers_.find(id);
  if (found == browsers_.end()) return std::nullopt;
  std::optional<browser::BrowserController> controller(std::move(found->second));
  browsers_.erase(found);
  return controller;
}

std::vector<browser::BrowserController> OpenBrowsers::take_all() {
  std::vector<browser::BrowserController> controllers;
  std::scoped_lock lock(mutex_);
  for (auto& [id, controller] : browsers_) controllers.push_back(std::move(controller));
  browsers_.clear();
  return controllers;
}

common::async::Task<void> close_all_browsers(OpenBrowsers& browsers) {
  std::vector<browser::BrowserController> controllers = browsers.take_all();
  if (controllers.empty()) co_return;
  common::async::TaskSet<void> closes(co_await boost::asio::this_coro::executor);
  for (auto& controller : controllers) closes.spawn(close_one(std::move(controller)));
  co_await closes.join_all();
}

}  // namespace brackmoor::engine
