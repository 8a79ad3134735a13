// The proxy's sockets: how it reads a message head without taking a byte
// past it, writes an answer it makes itself and ends a connection.
#pragma once

#include "browser/proxy/bounded_wait.h"

#include "common/async/cancellation_token.h"
#include "common/async/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace brackmoor::browser {

/// The proxy's TCP types.
using Tcp = boost::asio::ip::tcp;

/// Completion that hands back the error instead of throwing it.
inline constexpr auto kProxyAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

/// The limit of every wait of the proxy that has no other.
inline constexpr std::chrono::seconds kProxyWaitLimit{30};

#ifdef BRACKMOOR_FAULT_INJECTION
/// The limit of every wait of the proxy that has no other: kProxyWaitLimit,
/// or what a ScopedProxyWaitLimit set.
std::chrono::steady_clock::duration proxy_wait_limit() noexcept;

/// Shortens the limit of every proxy of the process while it lives, so a
/// test can run a 30 s wait many times over (tests only).
class ScopedProxyWaitLimit {
 public:
  explicit ScopedProxyWaitLimit(std::chrono::steady_clock::duration limit) noexcept;
  ~ScopedProxyWaitLimit();
  ScopedProxyWaitLimit(const ScopedProxyWaitLimit&) = delete;
  ScopedProxyWaitLimit& operator=(const ScopedProxyWaitLimit&) = delete;

 private:
  std::chrono::steady_clock::duration previous_;
};
#else
/// The limit of every wait of the proxy that has no other.
constexpr std::chrono::steady_clock::duration proxy_wait_limit() noexcept { return kProxyWaitLimit; }
#endif

/// How reading a head ended.
enum class HeadRead {
  Complete,  ///< the head is whole, through its blank line
  TooLarge,  ///< kMaxHeadBytes arrived without the blank line
  Ended,     ///< the stream ended or failed first
};

/// Reads one message head into `head`. It looks at the waiting bytes
/// without taking them and takes only those up to the blank line, so what
/// follows the head (a body, tunnelled bytes) stays in the socket.
common::async::Task<HeadRead> read_head(Tcp::socket& socket, std::string& head);

/// Writes all of `bytes`; false when the write failed.
common::async::Task<bool> write_all(Tcp::socket& socket, std::string_view bytes);

/// As `bounded(write_all(...))`: writes all of `bytes` within `limit`, or
/// until `token` fires; `written` holds whether the write succeeded when it
/// ended in time. What the socket takes at once is written without a wait
/// or a timer (the socket is in non-blocking mode): a head or a small
/// answer to a connection that keeps up costs no trip through the
/// scheduler.
common::async::Task<WaitEnd> write_within(Tcp::socket& socket, std::string_view bytes,
                                          common::async::CancellationToken token,
                                          std::chrono::steady_clock::duration limit, std::optional<bool>& written);

/// Writes `reply` within 30 s (or until `token` fires), shuts the sending
/// side and reads what the client still sends for a short while, so that
/// closing does not reset the connection before the client has read the
/// reply; the socket is closed afterwards.
common::async::Task<void> reply_and_close(Tcp::socket& socket, std::string reply,
                                          common::async::CancellationToken token);

/// Closes the socket now, ignoring errors.
void close_socket(Tcp::socket& socket) noexcept;

}  // namespace brackmoor::browser
