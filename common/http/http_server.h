// A small HTTP/1.1 server on an address and port of the owner's choosing:
// the loopback address for programs the engine starts and talks to, or the
// address the remote access server is told to serve. No routing: every
// request goes to the owner's one handler, which sees the request head first
// and reads the body only when it wants it.
//
// Connections are capped (one over the cap is closed unread, or waits in the
// listen backlog until a place frees), each request head must arrive within
// its deadline, a body is read under a byte and a time limit, and a reply
// write may be bounded too. Persistent connections are kept; a request whose
// body was left unread ends its connection after the reply.
//
// Sockets belong to the run time's io_context: stop or destroy the server
// before the run time.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/http/http_client.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace brackmoor::common::http {

/// The limits of a server, all given by its owner.
struct ServerOptions {
  /// Connections served at once.
  std::size_t max_connections = 0;
  /// At the cap: false, a connection accepted beyond it is closed unread;
  /// true, nothing more is accepted until a connection ends, and clients
  /// queue in the listen backlog meanwhile.
  bool wait_at_cap = false;
  /// Time for a whole request line and headers, from when the connection
  /// waits for them (after connecting, or after the previous reply).
  std::chrono::steady_clock::duration head_timeout{};
  /// Time for a whole request body, from when the handler asks for it.
  std::chrono::steady_clock::duration body_timeout{};
  /// Most bytes of one request body.
  std::size_t body_limit = 0;
  /// Longest a reply write may stay blocked (the client not reading) before
  /// the connection ends; zero: no limit.
  std::chrono::steady_clock::duration write_timeout{};
  /// The pause after a failed accept (a full descriptor table, most often)
  /// before the next; a place held for it is given back first.
  std::chrono::steady_clock::duration accept_retry_delay = std::chrono::milliseconds(50);
  /// Once a request is in whole, a close or reset by the client before the
  /// reply cancels the head's `client_left`, and the handler's reply, when
  /// it comes, is not sent: the handler ends its own work by that token. A
  /// next request already sent (pipelined) is no sign of leaving.
  bool tell_handler_when_client_leaves = false;
  /// Threads of the server's own for its connections, each running an event
  /// loop of its own: a connection is served from accept to close on one of
  /// them, taken in turn, so its requests never hop between threads. Zero:
  /// connections run on the listener's executor. A server with threads is
  /// stopped or shut down before it is destroyed; the threads end there.
  std::size_t connection_threads = 0;
};

/// A request's line and headers, as the client sent them.
struct RequestHead {
  /// The method as sent ("POST").
  std::string method;
  /// The request target as sent ("/mcp", "/a?b", "http://host/a").
  std::string target;
  /// 10 or 11.
  unsigned version = 11;
  /// The headers in the order received, names as sent; each value is what
  /// follows the colon and its white space, nothing trimmed at the end.
  std::vector<Header> headers;
  /// The client's IP address as text: dotted for IPv4, also for an IPv4
  /// client reaching an IPv6 listener.
  std::string peer_address;
  /// The client's port.
  std::uint16_t peer_port = 0;
  /// With ServerOptions::tell_handler_when_client_leaves, the connection's
  /// token, cancelled when the client leaves while a request of it is
  /// handled; none otherwise.
  std::optional<async::CancellationToken> client_left;

  /// The first header of that name (compared without case), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

/// Why a request body could not be had.
enum class BodyError {
  /// It passed the byte limit.
  TooLarge,
  /// It did not arrive whole within the time limit.
  TimedOut,
  /// The connection failed or the body was malformed.
  Failed,
};

/// The body of the request being handled.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  /// Reads the whole body under the server's byte and time limits; an empty
  /// text when the request has none. Call it at most once.
  virtual async::Task<std::expected<std::string, BodyError>> read_all() = 0;
};

/// What the handler answers. "content-length" is set by the server.
struct ServerReply {
  std::uint16_t status = 200;
  /// Headers in the order they are sent.
  std::vector<Header> headers;
  std::string body;
};

/// The owner's side of the server. Requests on different connections are
/// handled at the same time, each on its connection's strand; requests on
/// one connection one after another. A handler abandoned at a wait (the
/// server stopped, the connection ended) sends no reply.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  /// The reply to one request; `head` and `body` live until it ends.
  virtual async::Task<ServerReply> handle(const RequestHead& head, RequestBody& body) = 0;
};

/// One listening server.
class Server {
 public:
  /// Listens on `address` (IPv4 or IPv6 text; "0.0.0.0" and "::" for every
  /// address of their family, "::" taking IPv6 clients only) at `port` (0:
  /// the system picks); accepts nothing until start. The error is the
  /// system's, of reading the address, binding or reading the port.
  static std::expected<std::unique_ptr<Server>, std::error_code> listen(const boost::asio::any_io_executor& executor,
                                                                        std::string_view address, std::uint16_t port,
                                                                        ServerOptions options);
  /// listen on 127.0.0.1 at a port the system picks.
  static std::expected<std::unique_ptr<Server>, std::error_code> listen_loopback(
      const boost::asio::any_io_executor& executor, ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  /// Aborts the accept task and every connection, without waiting for them;
  /// they end on their own strands soon after.
  ~Server();

  /// The listening port.
  std::uint16_t port() const noexcept;
  /// The IP address the listener is bound to, as text ("127.0.0.1", "::1").
  std::string local_address() const;
  /// Starts accepting; every request goes to `handler`. Call it once.
  void start(std::shared_ptr<RequestHandler> handler);
  /// Stops accepting, aborts every connection (a request being handled gets
  /// no reply) and returns once every task of the server has ended and the
  /// listener is closed. Later calls return at once, also after shutdown.
  async::Task<void> stop();
  /// Stops gracefully: accepting ends and the listener closes; connections
  /// waiting for a request head (idle between requests, or a head still
  /// arriving) are closed; a request being handled finishes and its reply
  /// goes out with "Connection: close". Returns once every connection has
  /// ended. A stop meanwhile aborts what is left; later calls of either
  /// return at once.
  async::Task<void> shutdown();
  /// The start of shutdown, without the wait: from here on every reply goes
  /// out with "Connection: close". An owner that ends its handlers itself
  /// calls this first, so that the replies of the handlers it ends close too.
  void begin_shutdown();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brackmoor::common::http
