// What every connection of a proxy is handed: the login, the policy, a
// child of the shutdown token, the shared state and the limits.
#pragma once

#include "browser/proxy/credentials.h"
#include "browser/proxy/proxy_state.h"
#include "common/async/cancellation_token.h"

#include <memory>

namespace brackmoor::browser {

class UrlPolicy;

/// Shared, read-only handles; a connection passes clones to its tasks.
struct ProxyRequestContext {
  /// The proxy's login.
  std::shared_ptr<const ProxyCredentials> credentials;
  /// The session's policy, the same object the session holds.
  std::shared_ptr<const UrlPolicy> policy;
  /// Cancelled when the proxy closes.
  common::async::CancellationToken token;
  /// The permits and the tunnel registry.
  std::shared_ptr<ProxyState> state;
  /// The byte limits.
  ProxyLimits limits;
};

}  // namespace brackmoor::browser
