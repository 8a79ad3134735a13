#include "remote/server/remote_server.h"

#include "common/errors/internal_failure.h"
#include "common/http/http_server.h"
#include "remote/server/host_rules.h"
#include "remote/server/replies.h"
#include "remote/server/request_guard.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <utility>

namespace brackmoor::remote {

namespace {

namespace http = common::http;
using common::async::Task;

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
constexpr std::size_t kMostConnectionThreads = 4;

// The connections are served on threads of the server's own, one event
// loop each, as many as the cores up to four: the reads of different
// clients run side by side rather than one after another on the engine's
// one thread, and a connection's requests stay on their thread.
std::size_t connection_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostConnectionThreads);
}

// Splits the request target into the request's scheme, path and query: the
// origin form "/path?query", or the absolute form
// "scheme://authority/path?query" whose authority the Host rule does not
// read. Any other form ("*") is all path.
void split_target(std::string_view target, RemoteRequest& request) {
  if (!target.starts_with('/')) {
    if (const std::size_t separator = target.find("://"); separator != std::string_view::npos) {
      request.scheme = std::string(target.substr(0, separator));
      const std::string_view rest = target.substr(separator + 3);
      const std::size_t path = rest.find_first_of("/?");
      target = path == std::string_view::npos ? std::string_view() : rest.substr(path);
    }
  }
  const std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (request.path.empty()) request.path = "/";
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
}

// The field value without the white space that may follow it.
std::string field_value(std::string_view value) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return std::string(value);
}

// The peer as the guard reads it. A link-local IPv6 peer comes with its
// interface ("fe80::1%eth0"), which is no part of the address; a peer that
// cannot be read at all stands as the broadcast address, which no local
// network rule lets through.
IpAddress peer_of(std::string_view text) {
  if (const auto address = IpAddress::parse(text.substr(0, text.find('%')))) return *address;
  IpAddress unreadable;
  unreadable.bytes[0] = unreadable.bytes[1] = unreadable.bytes[2] = unreadable.bytes[3] = 0xFF;
  return unreadable;
}

RemoteRequest request_of(const http::RequestHead& head) {
  RemoteRequest request;
  request.method = head.method;
  split_target(head.target, request);
  request.headers.reserve(head.headers.size());
  for (const http::Header& header : head.headers) {
    request.headers.push_back(http::Header{header.name, field_value(header.value), header.sensitive});
  }
  request.peer = peer_of(head.peer_address);
  request.client_left = head.client_left;
  return request;
}

bool is_abandonment(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    return error.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Every request of the listener goes through the guard to the router. A
// failure that escapes answers internal_error; an abandoned request (its
// connection ended, the server stopped) answers nothing.
class GuardedHandler final : public http::RequestHandler {
 public:
  GuardedHandler(std::shared_ptr<const RemoteServerState> state, std::shared_ptr<RemoteRouter> router)
      : state_(std::move(state)), router_(std::move(router)) {}

  Task<http::ServerReply> handle(const http::RequestHead& head, http::RequestBody& body) override {
    RemoteRequest request = request_of(head);
    std::optional<RemoteReply> reply;
    std::exception_ptr failure;
    try {
      reply.emplace(co_await request_guard(*state_, *router_, request, body));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (is_abandonment(failure)) std::rethrow_exception(failure);
      common::report_exception(failure);
      reply.emplace(error_reply(errors::internal_error));
    }
    co_return http::ServerReply{reply->status, std::move(reply->headers), std::move(reply->body)};
  }

 private:
  std::shared_ptr<const RemoteServerState> state_;
  std::shared_ptr<RemoteRouter> router_;
};

}  // namespace

struct RemoteServer::Impl {
  std::shared_ptr<const RemoteServerState> state;
  std::unique_ptr<http::Server> http;
  IpAddress bound_address;
  std::uint16_t port = 0;
  std::atomic<bool> stopped{false};
};

RemoteServer::RemoteServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RemoteServer::~RemoteServer() {
  // Whatever still holds a request's token sees the server gone; the
  // listener's own destruction aborts its connections.
  impl_->state->server_token.cancel();
}

common::Result<std::shared_ptr<RemoteServer>> RemoteServer::start(const boost::asio::any_io_executor& executor,
                                                                  RemoteServerConfig config,
                                                                  const RouterFactory& build_router) {
  http::ServerOptions options;
  options.max_connections = kMaxConnections;
  options.wait_at_cap = true;
  options.head_timeout = config.timings.head_timeout;
  options.body_timeout = config.timings.body_timeout;
  options.body_limit = kRequestBodyLimit;
  options.write_timeout = config.timings.write_timeout;
  options.accept_retry_delay = kAcceptRetryDelay;
  // A client gone before its reply ends its request as a stop does: a
  // mutation it owned then answers its repeats "outcome_unknown".
  options.tell_handler_when_client_leaves = true;
  options.connection_threads = connection_threads();
  auto listener = http::Server::listen(executor, config.bind_address.text(), config.port, options);
  if (!listener) return std::unexpected(common::CoreError::invalid(listener.error().message()));

  auto impl = std::make_unique<Impl>();
  impl->http = std::move(*listener);
  impl->port = impl->http->port();
  impl->bound_address = IpAddress::parse(impl->http->local_address()).value_or(config.bind_address);

  auto state = std::make_shared<RemoteServerState>();
  state->timings = config.timings;
  state->backend = std::move(config.backend);
  state->auth = std::move(config.auth);
  state->request_permits = std::make_shared<common::async::Semaphore>(kRequestPermits);
  state->lan = config.lan;
  // The unspecified addresses (0.0.0.0, ::) name no host a client reaches
  // the server by: a server bound to one answers no Host of its own.
  const auto accept_address = [&](const IpAddress& address, std::uint16_t port) {
    if (address == IpAddress{} || address == IpAddress{.v6 = true}) return;
    if (auto host = normalize_authority(format_socket_address(address, port))) {
      state->accepted_hosts.insert(std::move(*host));
    }
  };
  accept_address(impl->bound_address, impl->port);
  if (config.port != 0) accept_address(config.bind_address, config.port);
  for (const std::string& name : config.lan_hosts) {
    if (auto host = normalize_authority(name)) state->accepted_hosts.insert(std::move(*host));
  }
  impl->state = state;

  auto router = build_router(state);
  impl->http->start(std::make_shared<GuardedHandler>(state, std::move(router)));
  return std::shared_ptr<RemoteServer>(new RemoteServer(std::move(impl)));
}

const IpAddress& RemoteServer::bound_address() const noexcept { return impl_->bound_address; }

std::uint16_t RemoteServer::port() const noexcept { return impl_->port; }

std::string RemoteServer::url() const {
  return "http://" + format_socket_address(impl_->bound_address, impl_->port) + "/";
}

const std::shared_ptr<const RemoteServerState>& RemoteServer::state() const noexcept { return impl_->state; }

RemoteAuthState& RemoteServer::auth() const noexcept { return *impl_->state->auth; }

Task<void> RemoteServer::stop() {
  if (impl_->stopped.exchange(true)) co_return;
  // The listener closes first, so that the requests waiting on the engine,
  // which then answer shutting_down at once, close their connections; it
  // then finishes what is in flight and closes idle connections.
  impl_->http->begin_shutdown();
  impl_->state->server_token.cancel();
  co_await impl_->http->shutdown();
}

}  // namespace brackmoor::remote
