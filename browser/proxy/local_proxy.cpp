/*
 * Starts and stops a loopback proxy whose accept loop, run_proxy_listener, runs as one task on the
 * caller's executor. Starting opens the socket, fills an Impl and hands the loop a context built
 * from the same credentials, token and state. Closing cancels that token, waits for the loop and
 * then drains the tunnel tasks held in the state. The token thus links both ends: the loop leaves
 * on it, and destroying Impl cancels it too.
 */
#include "browser/proxy/local_proxy.h"

#include "browser/proxy/listener.h"
#include "browser/proxy/request_context.h"
#include "common/async/guarded.h"
#include "common/async/task_set.h"

#include <boost/asio/ip/address_v4.hpp>

namespace brackmoor::browser {

namespace async = common::async;

struct ProxyHandle::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // The token first: the tasks see it before the accept task is abandoned.
  ~Impl() { token.cancel(); }

  std::uint16_t port = 0;
  std::shared_ptr<const ProxyCredentials> credentials;
  async::CancellationToken token;
  std::shared_ptr<ProxyState> state;
  // The accept task's slot; a close takes the task out.
  async::Guarded<std::optional<async::TaskSet<void>>> accept_slot;
};

ProxyHandle::ProxyHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProxyHandle::ProxyHandle(ProxyHandle&& other) noexcept = default;
ProxyHandle& ProxyHandle::operator=(ProxyHandle&& other) noexcept = default;
ProxyHandle::~ProxyHandle() = default;

// The accessors dereference impl_ unchecked, so none may be called on a handle that has been moved
// from.
std::uint16_t ProxyHandle::port() const { return impl_->port; }
std::string ProxyHandle::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }
const ProxyCredentials& ProxyHandle::credentials() const { return *impl_->credentials; }
const std::shared_ptr<ProxyState>& ProxyHandle::state() const { return impl_->state; }
const async::CancellationToken& ProxyHandle::token() const { return impl_->token; }

std::expected<ProxyHandle, ProxyError> start_local_proxy(const boost::asio::any_io_executor& executor,
                                                         std::shared_ptr<const UrlPolicy> policy) {
  const auto listener_error = [](const boost::system::error_code& error) {
    return std::unexpected(ProxyError{ProxyError::Kind::Listener, std::error_code(error.value(), std::system_category())});
  };
  Tcp::acceptor listener(executor);
  const Tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 0);
  boost::system::error_code error;
  listener.open(endpoint.protocol(), error);
  // Each step runs only if the one before succeeded, so error keeps the first failure.
  if (!error) listener.bind(endpoint, error);
  if (!error) listener.listen(boost::asio::socket_base::max_listen_connections, error);
  if (error) return listener_error(error);
  // The bind asked for port 0, so the real port is known only by asking the socket.
  const Tcp::endpoint local = listener.local_endpoint(error);
  if (error) return listener_error(error);

  auto impl = std::make_unique<ProxyHandle::Impl>();
  impl->port = local.port();
  impl->credentials = std::make_shared<const ProxyCredentials>(generate_proxy_credentials());
  impl->state = new_proxy_state(executor);
  // Shared pointers keep credentials and state alive for tasks that outlast the handle.
  ProxyRequestContext context{impl->credentials, std::move(policy), impl->token, impl->state, ProxyLimits{}};
  {
    const auto slot = impl->accept_slot.lock();
    slot->emplace(executor);
    (*slot)->spawn(run_proxy_listener(std::move(listener), std::move(context)));
  }
  return ProxyHandle(std::move(impl));
}

async::Task<std::expected<void, ProxyError>> close_local_proxy(ProxyHandle& handle) {
  ProxyHandle::Impl& impl = *handle.impl_;
  // Must precede the wait below, since the accept loop would otherwise keep running.
  impl.token.cancel();
  std::optional<async::TaskSet<void>> accept;
  // The lock lasts for this statement only, so it is not held across the co_await; a later close
  // swaps out an empty slot and skips the wait.
  accept.swap(*impl.accept_slot.lock());
  if (accept) {
    const auto outcome = co_await accept->next();
    if (outcome && outcome->kind != async::TaskOutcomeKind::Value) {
      co_return std::unexpected(ProxyError{ProxyError::Kind::Task, {}});
    }
  }
  co_await impl.state->tasks->abort_and_drain();
  co_return std::expected<void, ProxyError>();
}

}  // namespace brackmoor::browser
