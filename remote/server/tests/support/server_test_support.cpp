/*
 * Backs the remote server's tests from both ends of a connection: a router coroutine that answers
 * with a description of the request it got, and a blocking loopback client that sends raw bytes
 * and cuts replies out of the stream. A request's query picks the router's behaviour, and atomic
 * counters let a test thread watch a request arrive, wait or be dropped. On the client side, bytes
 * received beyond one reply stay buffered for the next read, so replies on one connection must be
 * read in order.
 */
#include "remote/server/tests/support/server_test_support.h"

#include "common/text/text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace brackmoor::remote::testing {

using common::async::CancellationToken;
using common::async::Task;

// Counts the request before looking at the query, so requests that throw or are held are included
// in `handled`. A missing query and an empty one both take the ordinary path.
Task<RemoteReply> RecordingRouter::handle(RemoteRequest& request) {
  ++handled;
  const std::string query = request.query.value_or("");
  if (query == "throw") throw std::runtime_error("the handler failed");
  if (query == "hold") {
    // Lives in the coroutine frame, so destroying the frame during the wait runs the destructor
    // and raises `abandoned`. Setting `released` after the wait keeps a normally resumed request
    // out of that count.
    struct Abandoned {
      std::atomic<int>& count;
      bool released = false;
      ~Abandoned() {
        if (!released) ++count;
      }
    } guard{abandoned};
    // Raised only once the guard exists, so a test that has seen `held` change can drop the
    // request and rely on `abandoned` following.
    ++held;
    co_await release_.wait();
    guard.released = true;
  }
  RemoteReply reply;
  reply.headers.push_back(common::http::Header{std::string(kRouteHeader), "seen", false});
  if (query == "big" || query == "fits") {
    reply.body.assign(kReplyBodyLimit + (query == "big" ? 1 : 0), 'x');
    co_return reply;
  }
  // A GET of /x without query, body or context gives "GET /x query=none body=0 who=- session=0"; a
  // query that is present but empty gives query=0 instead.
  reply.body = request.method + " " + request.path +
               " query=" + (request.query ? std::to_string(request.query->size()) : std::string("none")) +
               " body=" + std::to_string(request.body.size()) +
               " who=" + (request.context ? request.context->principal.name : std::string("-")) +
               " session=" + (request.context && request.context->via_session ? "1" : "0");
  co_return reply;
}

Task<std::expected<std::string, common::http::BodyError>> GivenBody::read_all() {
  ++reads;
  co_return body_;
}

std::optional<std::string> RawReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::vector<std::string> RawReply::header_names() const {
  std::vector<std::string> names;
  for (const auto& entry : headers) names.push_back(entry.first);
  return names;
}

RawConnection::RawConnection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // The bound applies to each single receive or send call, not to a whole reply, so a server that
  // trickles bytes can keep a read going longer.
  timeval bound{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) close();
}

// Leaves -1 in the source, so its destructor does not close the descriptor that now belongs to
// this object.
RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffered_(std::move(other.buffered_)) {}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Loops because one call may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
// peer into an error return instead of a SIGPIPE that would end the test process.
bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return bytes.empty();
}

std::optional<RawReply> RawConnection::read_reply() {
  const auto fill = [&] {
    char chunk[65'536];
    const ssize_t n = fd_ < 0 ? -1 : ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  const std::string head = buffered_.substr(0, end);
  // Drops the head and its four-byte terminator; what remains is the start of the body, perhaps
  // with the next reply behind it.
  buffered_.erase(0, end + 4);
  RawReply reply;
  std::size_t at = head.find("\r\n");
  const std::string status_line = head.substr(0, at);
  const std::size_t space = status_line.find(' ');
  if (space == std::string::npos) return std::nullopt;
  reply.status = std::atoi(status_line.c_str() + space + 1);
  while (at != std::string::npos) {
    // `at` rests on the CRLF before a header line, so the line starts at `at + 2`. With no further
    // CRLF, the rest of the head is the last line and the loop ends.
    const std::size_t next = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    at = next;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace_back(common::text::ascii_lowered(line.substr(0, colon)), std::move(value));
  }
  // The body is measured by Content-Length alone; without that header it counts as empty.
  const std::size_t length = std::stoul(reply.header("content-length").value_or("0"));
  while (buffered_.size() < length) {
    if (!fill()) return std::nullopt;
  }
  reply.body = buffered_.substr(0, length);
  buffered_.erase(0, length);
  return reply;
}

bool RawConnection::readable_within(std::chrono::milliseconds wait) {
  if (fd_ < 0) return true;
  pollfd entry{fd_, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(wait.count())) != 0;
}

// Leftover buffered bytes already count as something sent. A receive that times out returns -1
// with another errno than ECONNRESET, so a silent but open connection gives false.
bool RawConnection::ends_without_reply() {
  if (!buffered_.empty()) return false;
  if (fd_ < 0) return true;
  char chunk[4096];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n > 0) return false;
  return n == 0 || errno == ECONNRESET;
}

// Header lines go out unchecked, which lets a test send malformed or repeated ones. An empty body
// that is given still adds "Content-Length: 0", while no body adds nothing.
std::string raw_request(std::string_view method, std::string_view target, const std::vector<std::string>& headers,
                        std::optional<std::string_view> body) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  for (const std::string& line : headers) text.append(line).append("\r\n");
  if (body) text.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
  text.append("\r\n");
  if (body) text.append(*body);
  return text;
}

}  // namespace brackmoor::remote::testing
