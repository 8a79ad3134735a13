/*
 * Serves scripted HTTP replies on loopback: one acceptor thread takes connections and gives each
 * its own worker, which handles at most one request. A worker reads the head, records it, checks
 * its form and credential, then writes a fixed error reply or what the callback returns. Requests,
 * violations and counters are shared under one mutex, and a condition variable wakes waiting
 * tests. A byte in the stop pipe ends the blocking polls, which lets the destructor join its
 * threads.
 */
#include "platform/loopback/tests/support/scripted_local_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace brackmoor::platform::testing {
namespace {

constexpr std::size_t kMaxHead = 65'536;

// Waits until `fd` is readable or the stop pipe is; false on stop.
bool readable(int fd, int stop) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  // The stop pipe wins when both are ready. An error or hang-up on `fd` also yields true, so the
  // caller's next accept or recv reports it.
  return (fds[1].revents & POLLIN) == 0;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // by default end the whole test process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Text after the last CRLF is dropped, so a complete head ends in an empty element: "a\r\n\r\n"
// gives "a" and "".
std::vector<std::string> split_lines(const std::string& head) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const auto end = head.find("\r\n", start);
    if (end == std::string::npos) break;
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace

ScriptedReply json_reply(const std::string& body) { return status_reply("200 OK", body); }

ScriptedReply status_reply(const std::string& status, const std::string& body) {
  ScriptedReply reply;
  reply.pieces.push_back("HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
  return reply;
}

ScriptedLocalService::ScriptedLocalService(std::uint16_t port, Answer answer, std::optional<std::string> bearer)
    : port_(port), answer_(std::move(answer)), bearer_(std::move(bearer)) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  // The port is fixed, so bind must succeed while connections of an earlier instance are still in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port_) + ": " + std::strerror(errno));
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedLocalService::~ScriptedLocalService() {
  // The byte is never read, so it keeps the pipe readable for every thread that polls it. The
  // acceptor is joined first as it alone adds to `workers_`; the descriptors close only once no
  // thread can poll them.
  const char stop = 's';
  (void)!::write(stop_pipe_[1], &stop, 1);
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listener_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void ScriptedLocalService::accept_loop() {
  while (readable(listener_, stop_pipe_[0])) {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    workers_.emplace_back([this, connection] {
      serve(connection);
      ::close(connection);
    });
  }
}

void ScriptedLocalService::serve(int connection) {
  ReceivedRequest request;
  std::string received;
  char area[4096];
  // The search covers the whole buffer each time, so a terminator split between two reads is
  // found. The size is tested before a read, so the buffer can pass kMaxHead by up to 4095 bytes.
  while (received.find("\r\n\r\n") == std::string::npos && received.size() < kMaxHead) {
    if (!readable(connection, stop_pipe_[0])) return;
    const ssize_t count = ::recv(connection, area, sizeof area, 0);
    if (count <= 0) break;
    received.append(area, static_cast<std::size_t>(count));
  }
  const auto end = received.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (!received.empty()) note_violation("a request without the end of its head: " + received);
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    changed_.notify_all();
    return;
  }
  request.head = received.substr(0, end + 4);
  if (received.size() > end + 4) note_violation("bytes after the request head");

  // The one form the client sends: the request line, Host, Accept,
  // Connection and an optional Authorization, in that order.
  const auto lines = split_lines(request.head);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_);
  bool well_formed = lines.size() >= 5 && lines[0].starts_with("GET ") && lines[0].ends_with(" HTTP/1.1") &&
                     lines[1] == host && lines[2] == "Accept: application/json" && lines[3] == "Connection: close";
  if (well_formed) {
    // Drops the 4 characters of "GET " and the 9 of " HTTP/1.1": "GET /v1 HTTP/1.1" has 16,
    // leaving the 3 of "/v1".
    request.path = lines[0].substr(4, lines[0].size() - 4 - 9);
    std::size_t next = 4;
    if (lines[next].starts_with("Authorization: ")) request.authorization = lines[next++].substr(15);
    // The empty line must come last: five lines in all without Authorization, six with it. A
    // further header fails here.
    well_formed = next + 1 == lines.size() && lines[next].empty();
  }
  // Noted before the request is recorded, so a test woken by wait_requests already sees the
  // violations of the requests it counted.
  if (!well_formed) note_violation("a request of another form: " + request.head);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    changed_.notify_all();
  }

  ScriptedReply reply;
  if (!well_formed) {
    reply = status_reply("400 Bad Request", "{}");
  } else if (bearer_ && request.authorization != "Bearer " + *bearer_) {
    reply = status_reply("401 Unauthorized", "{\"error\":\"unauthorized\"}");
  } else {
    // Called without the mutex, so the callback may use this object's accessors, and several
    // workers may run it at the same time.
    reply = answer_(request);
  }
  bool open = true;
  for (const auto& piece : reply.pieces) {
    if (open) open = write_all(connection, piece);
  }
  {
    std::lock_guard lock(mutex_);
    ++replies_sent_;
    changed_.notify_all();
  }
  if (!reply.flood.empty()) {
    while (open) {
      pollfd fds[2] = {{connection, POLLOUT, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) break;
      open = write_all(connection, reply.flood);
    }
  }
  if (reply.end == ScriptedReply::End::KeepOpen) {
    // Until the client closes its side.
    while (readable(connection, stop_pipe_[0])) {
      if (::recv(connection, area, sizeof area, 0) <= 0) break;
    }
  } else if (reply.end == ScriptedReply::End::Reset) {
    // With a zero linger time, the close that follows serve sends a reset instead of an orderly
    // end.
    const linger abort{1, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
}

// Takes the mutex itself, so callers must not hold it.
void ScriptedLocalService::note_violation(std::string text) {
  std::lock_guard lock(mutex_);
  violations_.push_back(std::move(text));
}

std::vector<ReceivedRequest> ScriptedLocalService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t ScriptedLocalService::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<std::string> ScriptedLocalService::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

bool ScriptedLocalService::wait_requests(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= count; });
}

std::size_t ScriptedLocalService::replies_sent() const {
  std::lock_guard lock(mutex_);
  return replies_sent_;
}

bool ScriptedLocalService::wait_replies_sent(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return replies_sent_ >= count; });
}

}  // namespace brackmoor::platform::testing
