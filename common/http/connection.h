// One open connection to an origin, plain TCP or TLS over TCP, and how it
// is opened: resolve, connect to each address in turn, handshake.
#pragma once

#include "common/async/task.h"
#include "common/http/http_client.h"
#include "common/http/request_target.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace brackmoor::common::http::detail {

/// An I/O result: the error, if any, and the bytes moved.
using IoResult = std::pair<boost::system::error_code, std::size_t>;

/// A connected stream. Used by one task at a time; closed when destroyed.
class Connection {
 public:
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  /// A plain connection over `socket`.
  Connection(std::string pool_key, boost::asio::ip::tcp::socket socket);
  /// A TLS connection whose handshake has finished.
  Connection(std::string pool_key, TlsStream stream);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  /// Closes the socket (without a TLS close notification: the client never
  /// needs the server to read one).
  ~Connection();

  /// The pool key of the origin it is connected to.
  const std::string& pool_key() const noexcept { return pool_key_; }
  /// Reads what has arrived, at most `buffer`'s size; waits for at least one byte.
  async::Task<IoResult> read_some(boost::asio::mutable_buffer buffer);
  /// Writes both buffers in full.
  async::Task<IoResult> write(std::array<boost::asio::const_buffer, 2> buffers);
  /// Whether an idle connection can carry another request: nothing is
  /// readable on it (neither the server's close nor stray bytes).
  bool idle_and_open();

 private:
  boost::asio::ip::tcp::socket& socket() noexcept;

  std::string pool_key_;
  std::variant<boost::asio::ip::tcp::socket, TlsStream> stream_;
};

/// Opens a connection to `target` (TLS with SNI and host-name verification
/// for https); the error's causes begin with "request failed" and the step.
async::Task<std::expected<std::unique_ptr<Connection>, HttpError>> open_connection(const RequestTarget& target,
                                                                            boost::asio::ssl::context& tls);

}  // namespace brackmoor::common::http::detail
