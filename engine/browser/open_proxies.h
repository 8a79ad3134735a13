// The local proxies open in the process, by id. Whoever opens one hands it
// here; closing takes it out first, so no two closes ever race on one
// proxy, and the browser unit's shutdown closes whatever is left.
#pragma once

#include "browser/proxy/local_proxy.h"
#include "common/async/task.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::engine {

/// How long closing one proxy may take before its caller goes on.
inline constexpr std::chrono::seconds kProxyCloseLimit{5};

class OpenProxies {
 public:
  /// Keeps `handle` under `id`.
  void add(std::string id, browser::ProxyHandle handle);
  /// Takes the proxy under `id` out; nothing when none is open under it.
  std::optional<browser::ProxyHandle> take(std::string_view id);
  /// Takes every proxy out.
  std::vector<browser::ProxyHandle> take_all();

 private:
  std::mutex mutex_;
  std::map<std::string, browser::ProxyHandle, std::less<>> proxies_;
};

/// Closes `handle` within `limit`: false when the limit passed first (the
/// handle's token is cancelled either way, so its tasks still end).
common::async::Task<bool> close_proxy_within(browser::ProxyHandle handle,
                                             std::chrono::steady_clock::duration limit = kProxyCloseLimit);

/// Closes every open proxy at once, all within one `limit`.
common::async::Task<void> close_all_proxies(OpenProxies& proxies,
                                            std::chrono::steady_clock::duration limit = kProxyCloseLimit);

}  // namespace brackmoor::engine
