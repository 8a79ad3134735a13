/*
 * Reads message heads, writes replies and ends connections on the proxy's TCP sockets. read_head
 * peeks, looks for the blank line and then takes just the bytes up to it, leaving the rest for the
 * next reader. Replies pass through write_within, which first writes what the socket accepts at
 * once and only then waits under a limit and a token. reply_and_close adds the ending: shut the
 * sending side, drain the client for a while, close.
 */
#include "browser/proxy/proxy_socket.h"

#include "browser/proxy/bounded_wait.h"
#include "browser/proxy/message_head.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>

namespace brackmoor::browser {

namespace {

namespace asio = boost::asio;
namespace async = common::async;

constexpr std::size_t kPeekBytes = 4096;
// What a refused client may still send is read and dropped, at most this
// much for at most this long.
constexpr std::size_t kLingerBytes = 1u << 20;
constexpr auto kLingerTime = std::chrono::seconds(2);

// Where the head ends when `more` follows `head`: the count of bytes of
// `more` that complete it, or none.
std::optional<std::size_t> head_end_within(std::string_view head, std::string_view more) {
  // The blank line may begin in the last three bytes already read.
  const std::size_t carried = std::min<std::size_t>(head.size(), 3);
  std::string window(head.substr(head.size() - carried));
  window.append(more);
  const std::size_t at = window.find("\r\n\r\n");
  if (at == std::string::npos) return std::nullopt;
  // Counts in `more` alone: with `head` ending in "\r\n\r" and `more` starting with "\n", the
  // match is at 0 and the result is 0 + 4 - 3 = 1.
  return at + 4 - carried;
}

async::Task<void> drop_until_end(Tcp::socket& socket) {
  std::array<char, 16'384> scratch{};
  std::size_t dropped = 0;
  while (dropped <= kLingerBytes) {
    auto read = co_await socket.async_read_some(asio::buffer(scratch), kProxyAsTuple);
    // The client's orderly end arrives as an error too (end of file), so this is also the normal
    // way out.
    if (std::get<0>(read)) co_return;
    dropped += std::get<1>(read);
  }
}

}  // namespace

async::Task<HeadRead> read_head(Tcp::socket& socket, std::string& head) {
  head.reserve(1024);
  std::array<char, kPeekBytes> peeked{};
  for (;;) {
    // Capping the peek at the room left keeps `head` from growing past kMaxHeadBytes. `head` must
    // come in shorter than that limit, or the subtraction leaves no room or wraps.
    const std::size_t room = std::min(peeked.size(), kMaxHeadBytes - head.size());
    auto peek = co_await socket.async_receive(asio::buffer(peeked.data(), room), Tcp::socket::message_peek, kProxyAsTuple);
    if (std::get<0>(peek) || std::get<1>(peek) == 0) co_return HeadRead::Ended;
    const std::string_view waiting(peeked.data(), std::get<1>(peek));
    const auto end = head_end_within(head, waiting);
    const std::size_t take = end ? *end : waiting.size();
    const std::size_t before = head.size();
    head.resize(before + take);
    // The peek left these bytes in the socket, so this read takes them out for good; without it
    // the next peek would see them again.
    auto read = co_await asio::async_read(socket, asio::buffer(head.data() + before, take), kProxyAsTuple);
    if (std::get<0>(read)) co_return HeadRead::Ended;
    // Tested before the size, so a head that ends exactly at kMaxHeadBytes is still complete.
    if (end) co_return HeadRead::Complete;
    if (head.size() >= kMaxHeadBytes) co_return HeadRead::TooLarge;
  }
}

async::Task<bool> write_all(Tcp::socket& socket, std::string_view bytes) {
  auto written = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kProxyAsTuple);
  co_return !std::get<0>(written);
}

async::Task<WaitEnd> write_within(Tcp::socket& socket, std::string_view bytes, async::CancellationToken token,
                                  std::chrono::steady_clock::duration limit, std::optional<bool>& written) {
  // What the socket takes at once goes out even while the proxy closes: a
  // refusal then (407, 503) still reaches its client.
  written.reset();
  boost::system::error_code error;
  // On a blocking socket write_some could stall the thread, so all the bytes go to the bounded
  // write below.
  if (socket.non_blocking()) {
    while (!bytes.empty()) {
      const std::size_t sent = socket.write_some(asio::buffer(bytes.data(), bytes.size()), error);
      bytes.remove_prefix(sent);
      if (error) break;
    }
  }
  if (bytes.empty()) {
    written = true;
    co_return WaitEnd::Done;
  }
  // A full send buffer is no failure: what is left of `bytes` goes on to the bounded write. Any
  // other error is final.
  if (error && error != asio::error::would_block && error != asio::error::try_again) {
    written = false;
    co_return WaitEnd::Done;
  }
  if (token.is_cancelled()) co_return WaitEnd::Cancelled;
  co_return co_await bounded(write_all(socket, bytes), written, std::move(token), limit);
}

async::Task<void> reply_and_close(Tcp::socket& socket, std::string reply, async::CancellationToken token) {
  std::optional<bool> written;
  const WaitEnd end = co_await write_within(socket, reply, token, proxy_wait_limit(), written);
  // Lingering serves only a reply that went out whole; after a failed or unfinished write the
  // socket is closed at once.
  if (end == WaitEnd::Done && written && *written) {
    boost::system::error_code ignored;
    socket.shutdown(Tcp::socket::shutdown_send, ignored);
    co_await bounded(drop_until_end(socket), token, kLingerTime);
  }
  close_socket(socket);
}

#ifdef BRACKMOOR_FAULT_INJECTION
namespace {
// Nanoseconds; 0 while no test set a limit of its own.
std::atomic<std::chrono::steady_clock::rep> wait_limit_override{0};
}  // namespace

std::chrono::steady_clock::duration proxy_wait_limit() noexcept {
  const auto ticks = wait_limit_override.load(std::memory_order_relaxed);
  // Zero stands for no override, so a scoped limit of zero gives the default as well.
  if (ticks == 0) return kProxyWaitLimit;
  return std::chrono::steady_clock::duration(ticks);
}

// The exchange keeps the raw earlier value, zero included, so nested limits unwind correctly when
// destroyed in reverse order.
ScopedProxyWaitLimit::ScopedProxyWaitLimit(std::chrono::steady_clock::duration limit) noexcept
    : previous_(std::chrono::steady_clock::duration(wait_limit_override.exchange(limit.count()))) {}

ScopedProxyWaitLimit::~ScopedProxyWaitLimit() { wait_limit_override.store(previous_.count()); }
#endif

void close_socket(Tcp::socket& socket) noexcept {
  // The overload that takes an error code does not throw on a failed close, which in a noexcept
  // function would end the process.
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace brackmoor::browser
