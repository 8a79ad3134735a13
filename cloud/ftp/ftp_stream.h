// The byte streams under the FTP client: a blocking TCP connection, and the
// interface that the control connection reads and writes through (plain
// TCP, or TLS over it).
#pragma once

#include "common/os/files.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace brackmoor::cloud::ftp {

/// An IPv4 or IPv6 address with its port.
class SocketAddress {
 public:
  SocketAddress() = default;
  /// Copies an address of family AF_INET or AF_INET6.
  static std::expected<SocketAddress, std::error_code> from(const sockaddr* address, socklen_t length);
  /// An IPv4 or IPv6 literal ("127.0.0.1", "::1") with `port`.
  static std::expected<SocketAddress, std::error_code> parse(std::string_view ip, std::uint16_t port);

  bool is_ipv6() const noexcept { return storage_.ss_family == AF_INET6; }
  /// The address in its usual text form, without the port.
  std::string ip_text() const;
  std::uint16_t port() const noexcept;
  const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t size() const noexcept { return length_; }

 private:
  sockaddr_storage storage_{};
  socklen_t length_ = 0;
};

/// What a connection is read and written through. Reads return the bytes
/// read, 0 at the end of the stream.
class FtpStream {
 public:
  virtual ~FtpStream() = default;
  virtual std::expected<std::size_t, std::error_code> read_some(std::span<char> into) = 0;
  /// Writes every byte, going on after partial writes.
  virtual std::expected<void, std::error_code> write_all(std::string_view bytes) = 0;
};

/// A connected, blocking TCP socket; closed when it goes.
class TcpConnection final : public FtpStream {
 public:
  explicit TcpConnection(common::os::UniqueFd socket) : socket_(std::move(socket)) {}
  TcpConnection(TcpConnection&&) noexcept = default;
  TcpConnection& operator=(TcpConnection&&) noexcept = default;

  std::expected<std::size_t, std::error_code> read_some(std::span<char> into) override;
  std::expected<void, std::error_code> write_all(std::string_view bytes) override;

  std::expected<SocketAddress, std::error_code> peer_address() const;
  std::expected<SocketAddress, std::error_code> local_address() const;
  /// shutdown(2) of one direction or both (SHUT_RD, SHUT_WR, SHUT_RDWR).
  std::expected<void, std::error_code> shutdown(int how) const;
  /// The read and write time-outs of the socket (SO_RCVTIMEO, SO_SNDTIMEO).
  std::expected<void, std::error_code> set_timeouts(std::chrono::microseconds read,
                                                    std::chrono::microseconds write) const;
  /// A second handle on the same connection.
  std::expected<common::os::UniqueFd, std::error_code> duplicate() const;
  int fd() const noexcept { return socket_.get(); }

 private:
  common::os::UniqueFd socket_;
};

/// A blocking TCP connection to `address`, with no time limit of its own.
std::expected<TcpConnection, std::error_code> connect_tcp(const SocketAddress& address);
/// The same within `timeout` (timed_out after it); the socket blocks again
/// once connected.
std::expected<TcpConnection, std::error_code> connect_tcp_within(const SocketAddress& address,
                                                                 std::chrono::nanoseconds timeout);

}  // namespace brackmoor::cloud::ftp
