/*
 * Opens connections to an origin and moves bytes over them, hiding whether TLS is in use. Opening
 * runs in strict order: resolve the host, try the addresses one by one, then for TLS set the name
 * to verify and shake hands. A failure at any step returns an error naming that step, while an
 * aborted connect or handshake goes through throw_if_aborted instead. The finished stream moves
 * into a Connection, whose reads and writes pick the TLS or the plain path by the variant's
 * alternative.
 */
#include "common/http/connection.h"

#include "common/async/oneshot.h"
#include "common/http/http_error_text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <poll.h>

#include <optional>
#include <string_view>
#include <vector>

namespace brackmoor::common::http::detail {

namespace connection_texts {
constexpr std::string_view kResolve = "resolve";
constexpr std::string_view kConnect = "connect";
constexpr std::string_view kTlsHandshake = "TLS handshake";
constexpr std::string_view kNoAddress = "the host has no address";
constexpr std::string_view kHostNotSet = "the host name to verify could not be set";
constexpr std::string_view kVerifyFailed = "certificate verify failed";
}  // namespace connection_texts

namespace {

using Tcp = boost::asio::ip::tcp;
constexpr auto kAsTupleAwaitable = boost::asio::as_tuple(boost::asio::use_awaitable);

using ResolveOutcome = std::pair<boost::system::error_code, std::vector<Tcp::endpoint>>;

// getaddrinfo runs on the resolver's own thread and cannot be interrupted,
// so the resolution runs detached and hands its outcome over; only the wait
// for it takes part in the caller's race, and a lost race leaves the late
// outcome to be dropped.
async::Task<ResolveOutcome> resolve_endpoints(const RequestTarget& target) {
  // An address literal needs no lookup: it is parsed in place and yields exactly one endpoint.
  if (target.ip_literal) {
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(target.host, error);
    if (error) co_return ResolveOutcome{error, {}};
    co_return ResolveOutcome{{}, {Tcp::endpoint(address, target.port)}};
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto [sender, receiver] = async::make_oneshot<ResolveOutcome>();
  auto resolver = std::make_shared<Tcp::resolver>(executor);
  // The handler owns both the resolver and the sender, so the lookup can finish after this
  // coroutine is gone. The port goes in as digits, such as "443", and numeric_service prevents a
  // lookup by service name.
  resolver->async_resolve(target.host, std::to_string(target.port), Tcp::resolver::numeric_service,
                          [resolver, sender = std::move(sender)](const boost::system::error_code& error,
                                                                 const Tcp::resolver::results_type& results) mutable {
                            std::vector<Tcp::endpoint> endpoints;
                            // Endpoints are copied out because the results are just lent to the
                            // handler. On an error the list is sent along empty.
                            for (const auto& entry : results) endpoints.push_back(entry.endpoint());
                            sender.send(ResolveOutcome{error, std::move(endpoints)});
                          });
  co_await receiver.wait_ready();
  // Waiting ends when an outcome was sent or the sender was destroyed; the receive tells the two
  // apart, being empty in the second case.
  auto outcome = receiver.try_receive();
  // The handler was destroyed unrun: the run time is shutting down.
  if (!outcome) throw_if_aborted(boost::asio::error::operation_aborted);
  co_return std::move(*outcome);
}

}  // namespace

Connection::Connection(std::string pool_key, Tcp::socket socket)
    : pool_key_(std::move(pool_key)), stream_(std::in_place_type<Tcp::socket>, std::move(socket)) {}

Connection::Connection(std::string pool_key, TlsStream stream)
    : pool_key_(std::move(pool_key)), stream_(std::in_place_type<TlsStream>, std::move(stream)) {}

Connection::~Connection() {
  boost::system::error_code ignored;
  // The overload taking an error code is used so that a failing close cannot throw out of the
  // destructor.
  socket().close(ignored);
}

// For TLS this is the TCP socket beneath the stream, so closing and polling work alike for both
// kinds.
Tcp::socket& Connection::socket() noexcept {
  if (auto* tls = std::get_if<TlsStream>(&stream_)) return tls->next_layer();
  return std::get<Tcp::socket>(stream_);
}

async::Task<IoResult> Connection::read_some(boost::asio::mutable_buffer buffer) {
  if (auto* tls = std::get_if<TlsStream>(&stream_)) {
    auto [error, bytes] = co_await tls->async_read_some(buffer, kAsTupleAwaitable);
    co_return IoResult{error, bytes};
  }
  auto [error, bytes] = co_await std::get<Tcp::socket>(stream_).async_read_some(buffer, kAsTupleAwaitable);
  co_return IoResult{error, bytes};
}

// async_write repeats partial writes until both buffers are sent or an error occurs; on an error
// the byte count tells how much went out before it. The buffers only refer to the caller's memory,
// which must stay valid until the task completes.
async::Task<IoResult> Connection::write(std::array<boost::asio::const_buffer, 2> buffers) {
  if (auto* tls = std::get_if<TlsStream>(&stream_)) {
    auto [error, bytes] = co_await boost::asio::async_write(*tls, buffers, kAsTupleAwaitable);
    co_return IoResult{error, bytes};
  }
  auto [error, bytes] = co_await boost::asio::async_write(std::get<Tcp::socket>(stream_), buffers, kAsTupleAwaitable);
  co_return IoResult{error, bytes};
}

bool Connection::idle_and_open() {
  // Bytes OpenSSL has already decrypted are no longer in the socket, so the poll below would miss
  // them.
  if (auto* tls = std::get_if<TlsStream>(&stream_); tls && SSL_pending(tls->native_handle()) > 0) return false;
  pollfd descriptor{};
  descriptor.fd = socket().native_handle();
  descriptor.events = POLLIN | POLLRDHUP;
  // A zero timeout makes this a check without waiting. Only a result of 0, no event, counts as
  // usable: data, a hangup or a socket error gives 1, and a failed poll gives -1.
  return ::poll(&descriptor, 1, 0) == 0;
}

// Both references are used across suspensions, so the target and the TLS context must outlive the
// task.
async::Task<std::expected<std::unique_ptr<Connection>, HttpError>> open_connection(const RequestTarget& target,
                                                                            boost::asio::ssl::context& tls) {
  namespace texts = connection_texts;
  const std::string failed(kRequestFailed);

  auto [resolve_error, endpoints] = co_await resolve_endpoints(target);
  if (resolve_error) co_return std::unexpected(http_error({failed, std::string(texts::kResolve)}, resolve_error));
  if (endpoints.empty()) co_return std::unexpected(http_error({failed, std::string(texts::kResolve), std::string(texts::kNoAddress)}));

  auto executor = co_await boost::asio::this_coro::executor;
  std::optional<Tcp::socket> connected;
  boost::system::error_code connect_error;
  for (const Tcp::endpoint& endpoint : endpoints) {
    // Each address gets a new socket; one whose connect failed is closed at the end of its turn.
    Tcp::socket socket(executor);
    auto [error] = co_await socket.async_connect(endpoint, kAsTupleAwaitable);
    // An abort must leave the loop here, or it would count as one more failed address and the next
    // would be tried.
    throw_if_aborted(error);
    if (!error) {
      connected.emplace(std::move(socket));
      break;
    }
    // Only the last error is kept: if the first address refuses and the second times out, the
    // caller sees the timeout.
    connect_error = error;
  }
  if (!connected) co_return std::unexpected(http_error({failed, std::string(texts::kConnect)}, connect_error));
  boost::system::error_code ignored;
  // Turns off Nagle's algorithm so small writes go out without delay. The connection works without
  // the option, so a failure is ignored.
  connected->set_option(Tcp::no_delay(true), ignored);

  if (!target.tls) co_return std::make_unique<Connection>(target.pool_key, std::move(*connected));

  Connection::TlsStream stream(std::move(*connected), tls);
  SSL* handle = stream.native_handle();
  bool host_set = false;
  if (target.ip_literal) {
    // No SNI for addresses; the certificate must name the address itself.
    host_set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), target.host.c_str()) == 1;
  } else {
    // A certificate for *.example.com still matches, but one with a partial label such as
    // w*.example.com does not. This and the names below must be set before the handshake, which
    // sends the SNI name and checks the certificate.
    SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    host_set = SSL_set_tlsext_host_name(handle, target.host.c_str()) == 1 && SSL_set1_host(handle, target.host.c_str()) == 1;
  }
  if (!host_set) {
    co_return std::unexpected(http_error({failed, std::string(texts::kTlsHandshake), std::string(texts::kHostNotSet)}));
  }
  auto [handshake_error] = co_await stream.async_handshake(boost::asio::ssl::stream_base::client, kAsTupleAwaitable);
  throw_if_aborted(handshake_error);
  if (handshake_error) {
    // When the certificate was rejected, the verify result holds the precise reason, such as an
    // expired certificate, which the handshake error alone does not give.
    const long verify = SSL_get_verify_result(handle);
    if (verify != X509_V_OK) {
      std::string reason = std::string(texts::kVerifyFailed) + " (" + X509_verify_cert_error_string(verify) + ")";
      co_return std::unexpected(http_error({failed, std::string(texts::kTlsHandshake), std::move(reason)}));
    }
    co_return std::unexpected(http_error({failed, std::string(texts::kTlsHandshake)}, handshake_error));
  }
  co_return std::make_unique<Connection>(target.pool_key, std::move(stream));
}

}  // namespace brackmoor::common::http::detail
