/*
 * Provides what the proxy's tests run on: Python peers read over a pipe, raw loopback sockets,
 * curl through a shell, and a fixture that holds a running proxy. The timed reads fix one deadline
 * and call readable before each read, so the limit covers the whole call and not each step. The
 * fixture starts the proxy in its constructor and closes it in its destructor. close_proxy leaves
 * the handle in place, so a test can still count its permits afterwards.
 */
#include "browser/proxy/tests/support/proxy_test_support.h"

#include "common/async/timeouts.h"
#include "common/testing/source_file.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace brackmoor::browser::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no limit at all.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` is readable or `deadline` passes.
bool readable(int fd, Clock::time_point deadline) {
  // poll also reports a hang-up or an error, so true means that a read will not block, not that
  // data is there. A deadline already passed still polls once with 0 ms and finds waiting bytes.
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

}  // namespace

PeerProcess::PeerProcess(const std::vector<std::string>& arguments, bool listens) {
  const std::string script = common::testing::source_file("browser/proxy/tests/proxy_peer.py").string();
  // The Debian interpreter: scripts/setup installs the peers' packages for it.
  std::vector<std::string> argv_text = {"/usr/bin/python3", "-u", script};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  int pipe_fds[2];
  // Both ends close on exec. The copy that dup2 puts on the peer's stdout does not carry that
  // flag, so the script can still write to it.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    // The peer dies with the test, however the test ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    // Nothing of the test's own, the proxy's listener above all, stays open
    // in the peer.
    ::close_range(3, ~0u, 0);
    std::vector<char*> argv;
    for (std::string& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  out_ = pipe_fds[0];
  // A listening peer gives its port as its first line; waiting for it here means that port() is
  // set once the constructor returns.
  if (listens) {
    const auto line = next_line();
    if (!line) throw std::runtime_error("the peer did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(*line));
  }
}

PeerProcess::~PeerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

// Bytes past the newline stay in pending_ for the next call: after reading "one\ntwo" it returns
// one and keeps two. An unfinished line also stays there when the wait runs out or the output
// ends.
std::optional<std::string> PeerProcess::next_line(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (!readable(out_, deadline)) return std::nullopt;
    char buffer[4096];
    const ssize_t got = ::read(out_, buffer, sizeof buffer);
    if (got <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

RawClient::RawClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE, which would end
    // the test process.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// stall bounds each wait for room, not the whole call. cap is checked before each piece, so the
// total can pass it by less than one piece: a cap of 100 can send 65536.
std::size_t RawClient::send_until_stalled(std::chrono::milliseconds stall, std::size_t cap) {
  const std::string piece(65536, 'f');
  std::size_t sent = 0;
  while (sent < cap) {
    pollfd ready{fd_, POLLOUT, 0};
    if (::poll(&ready, 1, static_cast<int>(stall.count())) <= 0) break;
    // The socket is a blocking one, so without MSG_DONTWAIT a piece larger than the free buffer
    // would hang here and the stall would go unnoticed.
    const ssize_t wrote = ::send(fd_, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (wrote <= 0) break;
    sent += static_cast<std::size_t>(wrote);
  }
  return sent;
}

void RawClient::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

std::string RawClient::read_to_end(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  std::string out;
  char buffer[65536];
  while (readable(fd_, deadline)) {
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// Takes one byte at a time so that nothing past the blank line leaves the socket; a tunnel's first
// bytes stay there for read_exactly.
std::string RawClient::read_head(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  std::string out;
  while (out.find("\r\n\r\n") == std::string::npos && readable(fd_, deadline)) {
    char byte = 0;
    if (::recv(fd_, &byte, 1, 0) != 1) break;
    out.push_back(byte);
  }
  return out;
}

std::string RawClient::read_exactly(std::size_t count, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  std::string out;
  char buffer[65536];
  while (out.size() < count && readable(fd_, deadline)) {
    const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// Data that still arrives is read and dropped, since the end of the stream comes after it. A
// receive error counts as closed too.
bool RawClient::closed_within(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  char buffer[4096];
  while (readable(fd_, deadline)) {
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) return true;
  }
  return false;
}

CurlResult run_curl(const std::vector<std::string>& arguments) {
  std::string command = "curl -sS --max-time 60";
  for (const std::string& argument : arguments) {
    // Single quotes make the shell pass the argument on unchanged. A quote inside ends the string,
    // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    command += " '";
    for (const char c : argument) {
      if (c == '\'') {
        command += "'\\''";
      } else {
        command += c;
      }
    }
    command += "'";
  }
  command += " 2>/dev/null";
  CurlResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ProxyTest::ProxyTest() : policy(new_browser_policy(resolver)) { start_proxy(); }

ProxyTest::ProxyTest(std::shared_ptr<UrlPolicy> given) : policy(std::move(given)) { start_proxy(); }

void ProxyTest::start_proxy() {
  auto started = start_local_proxy(runtime.make_strand(), policy);
  if (!started) throw std::runtime_error(started.error().text());
  proxy.emplace(std::move(*started));
}

// A test may have reset proxy, which leaves nothing to close. After close_proxy the handle is
// still there, so it is closed a second time here.
ProxyTest::~ProxyTest() {
  if (proxy) close_proxy();
}

std::string ProxyTest::authorization_line() const {
  return "Proxy-Authorization: " + proxy->credentials().authorization + "\r\n";
}

std::string ProxyTest::curl_login() const {
  return proxy->credentials().username + ":" + proxy->credentials().password;
}

std::vector<std::string> ProxyTest::curl_proxy() const {
  return {"--proxy", "http://" + proxy->address()};
}

bool ProxyTest::close_proxy() {
  // The optional is empty when the 5 s run out, and the expected holds the close's own result;
  // true needs both. The lambda object lives until run returns, and the suspended coroutine
  // depends on its captured this.
  auto closed = run([this]() -> common::async::Task<std::optional<std::expected<void, ProxyError>>> {
    co_return co_await common::async::with_timeout(close_local_proxy(*proxy), std::chrono::seconds(5));
  }());
  return closed && *closed;
}

void ProxyTest::expect_close_ends_waiting(PeerProcess& origin, const std::string& request) {
  std::vector<std::unique_ptr<RawClient>> waiting;
  // Waiting for the origin's line after each request makes sure that all four have reached it
  // before the close starts.
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::make_unique<RawClient>(proxy->port()));
    ASSERT_TRUE(waiting.back()->send(request));
    ASSERT_TRUE(origin.next_line());
  }
  ASSERT_TRUE(close_proxy());
  EXPECT_EQ(proxy->state()->permits.available(), kProxyPermits);
  for (auto& client : waiting) EXPECT_TRUE(client->closed_within(std::chrono::seconds(5)));
}

}  // namespace brackmoor::browser::testing
