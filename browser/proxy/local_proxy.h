// One browser session's local proxy: it listens on 127.0.0.1 at a port the
// system picks, answers only clients that present its fresh login, judges
// every request by the session's policy and stops with close_local_proxy.
#pragma once

#include "browser/proxy/credentials.h"
#include "browser/proxy/proxy_error.h"
#include "browser/proxy/proxy_state.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace boost::asio {
class any_io_executor;
}  // namespace boost::asio

namespace brackmoor::browser {

class UrlPolicy;

/// The running proxy of one session. Dropping it without closing cancels
/// its token first, so its tasks stop on their own.
class ProxyHandle {
 public:
  ProxyHandle(ProxyHandle&& other) noexcept;
  ProxyHandle& operator=(ProxyHandle&& other) noexcept;
  ProxyHandle(const ProxyHandle&) = delete;
  ProxyHandle& operator=(const ProxyHandle&) = delete;
  /// Cancels the token, then lets the tasks end on their own.
  ~ProxyHandle();

  /// The listening port on 127.0.0.1.
  std::uint16_t port() const;
  /// "127.0.0.1:" and the port: the address a browser is pointed at.
  std::string address() const;
  /// The proxy's login.
  const ProxyCredentials& credentials() const;
  /// The permits and the tunnel registry.
  const std::shared_ptr<ProxyState>& state() const;
  /// Cancelled when the proxy closes.
  const common::async::CancellationToken& token() const;

  struct Impl;

 private:
  friend std::expected<ProxyHandle, ProxyError> start_local_proxy(const boost::asio::any_io_executor& executor,
                                                                  std::shared_ptr<const UrlPolicy> policy);
  friend common::async::Task<std::expected<void, ProxyError>> close_local_proxy(ProxyHandle& handle);
  explicit ProxyHandle(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Binds 127.0.0.1 at port 0, makes fresh credentials and a new state and
/// starts the accept task on `executor`; the listener error when binding or
/// reading the port fails (nothing is left running then).
std::expected<ProxyHandle, ProxyError> start_local_proxy(const boost::asio::any_io_executor& executor,
                                                         std::shared_ptr<const UrlPolicy> policy);

/// Cancels the token, waits for the accept task (which ends every
/// connection), then aborts every tunnel task and waits for each. "proxy
/// task failed" when the accept task ended abnormally; a second close
/// succeeds at once. Callers bound it with their own 5 s limit.
common::async::Task<std::expected<void, ProxyError>> close_local_proxy(ProxyHandle& handle);

}  // namespace brackmoor::browser
