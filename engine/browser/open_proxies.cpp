#include "engine/browser/open_proxies.h"

#include "common/async/timeouts.h"

#include <utility>

namespace brackmoor::engine {
namespace {

/// Closes the proxies: every token is cancelled first, so they all stop
/// together, then each close is awaited. The frame owns them, so a
/// timed-out close drops them.
common::async::Task<void> close_each(std::vector<browser::ProxyHandle> handles) {
  for (const auto& handle : handles) handle.token().cancel();
  for (auto& handle : handles) {
    auto closed = co_await browser::close_local_proxy(handle);
    (void)closed;  // an abnormal end of the accept task still left the proxy closed
  }
}

}  // namespace

void OpenProxies::add(std::string id, browser::ProxyHandle handle) {
  std::scoped_lock lock(mutex_);
  proxies_.insert_or_assign(std::move(id), std::move(handle));
}

std::optional<browser::ProxyHandle> OpenProxies::take(std::string_view id) {
  std::scoped_lock lock(mutex_);
  const auto found = proxies_.find(id);
  if (found == proxies_.end()) return std::nullopt;
  auto handle = std::move(found->second);
  proxies_.erase(found);
  return handle;
}

std::vector<browser::ProxyHandle> OpenProxies::take_all() {
  std::vector<browser::ProxyHandle> handles;
  std::scoped_lock lock(mutex_);
  for (auto& [id, handle] : proxies_) handles.push_back(std::move(handle));
  proxies_.clear();
  return handles;
}

common::async::Task<bool> close_proxy_within(browser::ProxyHandle handle, std::chrono::steady_clock::duration limit) {
  std::vector<browser::ProxyHandle> one;
  one.push_back(std::move(handle));
  const bool closed = co_await common::async::with_timeout(close_each(std::move(one)), limit);
  co_return closed;
}

common::async::Task<void> close_all_proxies(OpenProxies& proxies, std::chrono::steady_clock::duration limit) {
  const bool closed = co_await common::async::with_timeout(close_each(proxies.take_all()), limit);
  (void)closed;  // past the limit the tokens are cancelled and the app goes on closing
}

}  // namespace brackmoor::engine
