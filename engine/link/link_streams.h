// The engine's standard streams as asynchronous byte streams. Pipes, sockets
// and terminals are driven by the reactor; a regular file or /dev/null (which
// the reactor cannot watch, and which never block) is read and written on the
// blocking pool.
#pragma once

#include "common/async/blocking_pool.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

namespace brackmoor::engine {

class FdStream {
 public:
  /// Takes `fd` (the stream owns it from now on).
  FdStream(boost::asio::any_io_executor executor, common::async::BlockingPool& blocking, int fd);
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;
  ~FdStream();

  /// Whether the reactor drives the stream (a pipe, socket or terminal, set
  /// non-blocking); the others are read and written on the blocking pool.
  bool reactive() const noexcept { return reactive_.has_value(); }

  /// Reads some bytes; 0 at the end of input. Throws system_error on failure
  /// (operation_aborted when abandoned).
  boost::asio::awaitable<std::size_t> read_some(char* data, std::size_t size);
  /// Writes every byte. Throws system_error on failure; a write that takes
  /// no bytes counts as a failure.
  boost::asio::awaitable<void> write_all(std::string_view bytes);

  /// One read or write attempt that never waits: would_block when the
  /// stream has nothing to give or no room now. Lets the link skip a race
  /// against its cancellation whenever the stream is ready.
  std::size_t read_now(char* data, std::size_t size, boost::system::error_code& error);
  std::size_t write_now(std::string_view bytes, boost::system::error_code& error);
  /// The same for parts in turn, in one write of them all.
  std::size_t write_now(std::span<const std::string_view> parts, boost::system::error_code& error);
  /// Completes once a reactor-driven stream has room for a write again
  /// (at once for the others). Throws operation_aborted when abandoned.
  boost::asio::awaitable<void> wait_writable();

 private:
  std::optional<boost::asio::posix::stream_descriptor> reactive_;
  common::async::BlockingPool& blocking_;
  int fd_ = -1;
};

}  // namespace brackmoor::engine
