/*
 * Wraps IPv4 and IPv6 socket addresses and blocking TCP sockets, turning system call failures into
 * error codes. Addresses are built through `SocketAddress::from`, which checks family and length;
 * the two connect functions take such an address and hand back a `TcpConnection` owning a
 * connected, blocking socket. Calls interrupted by a signal are retried or waited out, so `EINTR`
 * does not reach callers from reads, writes or connects.
 */
#include "cloud/ftp/ftp_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace brackmoor::cloud::ftp {

// `length` may be larger than the address, as with a whole `sockaddr_storage`, but not smaller.
// Only the part that belongs to the family is copied, and `length_` becomes that exact size, which
// `connect` is later given.
std::expected<SocketAddress, std::error_code> SocketAddress::from(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  const bool v4 = address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in));
  const bool v6 = address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6));
  if (!v4 && !v6) return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  SocketAddress out;
  out.length_ = v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  std::memcpy(&out.storage_, address, out.length_);
  return out;
}

// Accepts numeric addresses only; a host name fails with `invalid_argument`, as nothing is
// resolved here. The copy into `text` provides the terminating null that `inet_pton` needs and a
// view may lack.
std::expected<SocketAddress, std::error_code> SocketAddress::parse(std::string_view ip, std::uint16_t port) {
  const std::string text(ip);
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return from(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return from(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  }
  return std::unexpected(std::make_error_code(std::errc::invalid_argument));
}

std::string SocketAddress::ip_text() const {
  // `INET6_ADDRSTRLEN` has room for the longest IPv6 text and its null, and so for IPv4 as well.
  char text[INET6_ADDRSTRLEN] = {};
  if (is_ipv6()) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, text, sizeof text);
  }
  return text;
}

std::uint16_t SocketAddress::port() const noexcept {
  if (is_ipv6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
}

// Returns 0 when the peer has ended its sending direction, which the listing reader takes as the
// end of the data. A read timeout set by `set_timeouts` comes back as an error, not as 0.
std::expected<std::size_t, std::error_code> TcpConnection::read_some(std::span<char> into) {
  for (;;) {
    const ssize_t got = ::recv(socket_.get(), into.data(), into.size(), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return std::unexpected(common::os::last_error());
  }
}

std::expected<void, std::error_code> TcpConnection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // `send` may take only part of the bytes, hence the loop; after an error some may already have
    // gone out. `MSG_NOSIGNAL` makes a connection closed by the peer an error here instead of a
    // `SIGPIPE`, which by default would end the process.
    const ssize_t sent = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::os::last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

std::expected<SocketAddress, std::error_code> TcpConnection::peer_address() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(common::os::last_error());
  }
  return SocketAddress::from(reinterpret_cast<const sockaddr*>(&address), length);
}

std::expected<SocketAddress, std::error_code> TcpConnection::local_address() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(common::os::last_error());
  }
  return SocketAddress::from(reinterpret_cast<const sockaddr*>(&address), length);
}

// Acts on the connection itself, so it also reaches the handles made by `duplicate`, whereas
// closing a descriptor lets go of that one only.
std::expected<void, std::error_code> TcpConnection::shutdown(int how) const {
  if (::shutdown(socket_.get(), how) != 0) return std::unexpected(common::os::last_error());
  return {};
}

std::expected<void, std::error_code> TcpConnection::set_timeouts(std::chrono::microseconds read,
                                                                 std::chrono::microseconds write) const {
  for (const auto& [option, limit] : {std::pair{SO_RCVTIMEO, read}, std::pair{SO_SNDTIMEO, write}}) {
    // Splits the limit into whole seconds and the rest: 1,500,000 µs becomes 1 s and 500,000 µs. A
    // limit of zero means no timeout to the system. If the second option fails, the first stays
    // set.
    timeval value{.tv_sec = static_cast<time_t>(limit.count() / 1'000'000),
                  .tv_usec = static_cast<suseconds_t>(limit.count() % 1'000'000)};
    if (::setsockopt(socket_.get(), SOL_SOCKET, option, &value, sizeof value) != 0) {
      return std::unexpected(common::os::last_error());
    }
  }
  return {};
}

// The new descriptor refers to the same socket, is closed on exec and belongs to the caller; the
// connection stays open until both are closed, unless it is shut down.
std::expected<common::os::UniqueFd, std::error_code> TcpConnection::duplicate() const {
  const int copy = ::fcntl(socket_.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(common::os::last_error());
  return common::os::UniqueFd(copy);
}

// The socket starts out non-blocking so that `connect` returns at once and the wait can be bounded
// with `poll`.
std::expected<TcpConnection, std::error_code> connect_tcp_within(const SocketAddress& address,
                                                                 std::chrono::nanoseconds timeout) {
  common::os::UniqueFd socket(
      ::socket(address.get()->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!socket) return std::unexpected(common::os::last_error());
  if (::connect(socket.get(), address.get(), address.size()) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(common::os::last_error());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of counting as expired. It is worked
      // out anew each round, so signals do not extend the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
      pollfd watched{.fd = socket.get(), .events = POLLOUT, .revents = 0};
      // One wait is capped at a minute, which keeps the value within `int`; a longer timeout just
      // takes more rounds.
      const int ready = ::poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return std::unexpected(common::os::last_error());
    }
    int failure = 0;
    socklen_t length = sizeof failure;
    // A socket also becomes writable when its connect fails, so only `SO_ERROR` tells success from
    // failure.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
      return std::unexpected(common::os::last_error());
    }
    if (failure != 0) return std::unexpected(common::os::error_of(failure));
  }
  // Back to blocking mode: otherwise `read_some` and `write_all` would fail with `EAGAIN` whenever
  // they had to wait.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(common::os::last_error());
  }
  return TcpConnection(std::move(socket));
}

// Without a deadline of its own: how long an unanswered connect lasts is up to the system. The
// socket is blocking from the start, so no mode has to be restored.
std::expected<TcpConnection, std::error_code> connect_tcp(const SocketAddress& address) {
  common::os::UniqueFd socket(::socket(address.get()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!socket) return std::unexpected(common::os::last_error());
  if (::connect(socket.get(), address.get(), address.size()) == 0) return TcpConnection(std::move(socket));
  if (errno != EINTR) return std::unexpected(common::os::last_error());
  // An interrupted connect goes on by itself: wait for its end.
  pollfd watched{.fd = socket.get(), .events = POLLOUT, .revents = 0};
  while (::poll(&watched, 1, -1) < 0) {
    if (errno != EINTR) return std::unexpected(common::os::last_error());
  }
  int failure = 0;
  socklen_t length = sizeof failure;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
    return std::unexpected(common::os::last_error());
  }
  if (failure != 0) return std::unexpected(common::os::error_of(failure));
  return TcpConnection(std::move(socket));
}

}  // namespace brackmoor::cloud::ftp
