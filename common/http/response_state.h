// The state of one response: its connection, the parser, and the bytes read
// but not yet parsed. Only the client's own sources include this.
#pragma once

#include "common/async/task.h"
#include "common/http/http_client.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::common::http {

namespace detail {
class Connection;
class ConnectionPool;

/// Why reading a response's head failed, and whether no byte of an answer
/// had arrived (a reused connection may then be retried on a fresh one).
struct HeadFailure {
  /// The failure as the caller sees it.
  HttpError error;
  /// No byte of an answer arrived before the failure.
  bool nothing_received = false;
};
}  // namespace detail

struct Response::State {
  /// The state of a request written on `connection`, before its answer is read.
  State(std::unique_ptr<detail::Connection> connection, std::weak_ptr<detail::ConnectionPool> pool,
        const ClientOptions& options, bool head_request, bool reusable);
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  /// Closes the connection unless it went back to the pool.
  ~State();

  /// Reads the status line and headers, skipping interim (1xx) answers.
  async::Task<std::expected<void, detail::HeadFailure>> read_head();
  /// The next piece of the body, none at its end, or the failure.
  async::Task<std::expected<std::optional<std::string>, HttpError>> next_chunk();
  /// Closes the connection of a read that did not finish; later reads fail.
  void abandon() noexcept;

  /// The status code once the head was read.
  std::uint16_t status = 0;
  /// The headers as received.
  std::vector<Header> headers;

 private:
  void start_parser();
  void end_body();
  async::Task<std::expected<std::optional<std::string>, HttpError>> read_body_piece();
  std::unexpected<HttpError> fail(HttpError error);

  std::unique_ptr<detail::Connection> connection_;
  std::weak_ptr<detail::ConnectionPool> pool_;
  std::size_t chunk_bytes_;
  std::size_t header_bytes_;
  bool head_request_;
  bool reusable_;
  std::optional<boost::beast::http::response_parser<boost::beast::http::buffer_body>> parser_;
  boost::beast::flat_buffer buffer_;
  bool body_ended_ = false;
  std::optional<HttpError> failure_;
};

}  // namespace brackmoor::common::http
