// The server's binding, its limits on slow and absent clients, the wait at
// the connection cap and the graceful shutdown, driven by blocking clients
// on plain sockets from the test thread while the server runs on the run
// time's threads.
#include "common/http/http_server.h"

#include "common/async/cancellation_token.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/http/tests/support/server_test_support.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <arpa/inet.h>
#include <pthread.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace brackmoor::common::http {
namespace {

using namespace std::chrono_literals;

constexpr int kBoundMs = 30'000;

// An IPv4 or IPv6 socket address from its text.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;

  static SocketAddress of(const std::string& address, std::uint16_t port) {
    SocketAddress out;
    if (address.find(':') == std::string::npos) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
      out.size = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
      out.size = sizeof *v6;
    }
    return out;
  }
  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// "address port" of a socket's own side or of its peer.
std::string endpoint_text(int fd, bool peer) {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &size)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size);
  if (got != 0) return "unknown";
  char text[INET6_ADDRSTRLEN] = {};
  std::uint16_t port = 0;
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  return std::string(text) + " " + std::to_string(port);
}

// Whether this machine can bind the address at all (a container may have
// no IPv6 loopback).
bool can_bind(const std::string& address) {
  const SocketAddress target = SocketAddress::of(address, 0);
  const int fd = ::socket(target.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool bound = ::bind(fd, target.get(), target.size) == 0;
  ::close(fd);
  return bound;
}

// A blocking client; every wait is bounded, so a server that never answers
// fails the test instead of hanging it.
class RawClient {
 public:
  /// Connects at once; `receive_buffer` (bytes), when given, is set before
  /// connecting, so the server meets a small window.
  RawClient(const std::string& address, std::uint16_t port, int receive_buffer = 0) {
    const SocketAddress target = SocketAddress::of(address, port);
    fd_ = ::socket(target.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval bound{kBoundMs / 1000, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (::connect(fd_, target.get(), target.size) != 0) {
      connect_error_ = errno;
      close();
    }
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { close(); }

  bool connected() const { return fd_ >= 0; }
  int connect_error() const { return connect_error_; }
  /// "address port" of this side, as the server sees it.
  std::string local() const { return endpoint_text(fd_, false); }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  /// One reply as "<head>\r\n\r\n<body>"; empty when the connection ended
  /// or nothing came in time.
  std::string reply() {
    while (buffered_.find("\r\n\r\n") == std::string::npos) {
      if (!receive()) return {};
    }
    const std::size_t head_end = buffered_.find("\r\n\r\n") + 4;
    const std::size_t body = content_length(std::string_view(buffered_).substr(0, head_end));
    while (buffered_.size() < head_end + body) {
      if (!receive()) return {};
    }
    std::string out = buffered_.substr(0, head_end + body);
    buffered_.erase(0, head_end + body);
    return out;
  }

  /// A GET of `target` and its reply.
  std::string get(const std::string& target) {
    if (!send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n")) return {};
    return reply();
  }

  /// True when neither a byte nor the connection's end arrives within `wait`.
  bool quiet_for(std::chrono::milliseconds wait) {
    pollfd waiting{fd_, POLLIN, 0};
    return buffered_.empty() && ::poll(&waiting, 1, static_cast<int>(wait.count())) == 0;
  }

  /// How the server ended the connection, reading and dropping what still
  /// comes: "eof", "reset" or "timeout".
  std::string end() { return drain(0ms).how; }

  struct Drained {
    std::size_t bytes = 0;
    std::string how;
  };
  /// Reads to the connection's end, pausing `pause` between reads.
  Drained drain(std::chrono::milliseconds pause) {
    Drained out{buffered_.size(), {}};
    buffered_.clear();
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        out.bytes += static_cast<std::size_t>(n);
        if (pause != 0ms) std::this_thread::sleep_for(pause);
        continue;
      }
      out.how = n == 0 ? "eof" : errno == ECONNRESET ? "reset" : "timeout";
      return out;
    }
  }

  /// Sends `bytes` one at a time, `gap` apart, until the server ends the
  /// connection; the number sent by then.
  std::size_t trickle(std::string_view bytes, std::chrono::milliseconds gap) {
    for (std::size_t sent = 0; sent < bytes.size(); ++sent) {
      if (ended()) return sent;
      if (::send(fd_, bytes.data() + sent, 1, MSG_NOSIGNAL) != 1) return sent;
      std::this_thread::sleep_for(gap);
    }
    return bytes.size();
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  /// Ends the sending half only: the client still reads.
  void shut_write() { ::shutdown(fd_, SHUT_WR); }

  /// Closes with a reset instead of an orderly end.
  void reset() {
    linger abrupt{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    close();
  }

 private:
  bool receive() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  bool ended() {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 0) == 0) return false;
    char byte = 0;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

  static std::size_t content_length(std::string_view head) {
    constexpr std::string_view kName = "\r\ncontent-length:";
    std::string lower(head);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = lower.find(kName);
    return at == std::string::npos ? 0 : std::stoul(lower.substr(at + kName.size()));
  }

  int fd_ = -1;
  int connect_error_ = 0;
  std::string buffered_;
};

std::string body_of(const std::string& reply) {
  const std::size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

// The calling thread's name.
std::string thread_name() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// Threads of this process of that name.
int threads_named(std::string_view wanted) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == wanted) ++count;
  }
  return count;
}

// Answers by target: /peer the client's address and port as the server saw
// them, /thread the name and id of the thread handling it, /big/N N bytes,
// /wait only once released (or abandoned, or told its client left),
// /read-wait as /wait once it has read the body, anything else "ok".
class LimitsHandler final : public RequestHandler {
 public:
  testing::HeldRequests holds;
  async::CancellationToken release;
  /// Waits that ended because the server told of the client's leaving.
  std::atomic<int> told{0};

  async::Task<void> wait_released(const RequestHead& head) {
    if (!head.client_left) {
      co_await holds.hold(release);
      co_return;
    }
    const async::CancellationToken either = release.linked_child(*head.client_left);
    co_await holds.hold(either);
    if (!release.is_cancelled() && head.client_left->is_cancelled()) ++told;
  }

  async::Task<ServerReply> handle(const RequestHead& head, RequestBody& body) override {
    ServerReply reply;
    if (head.target == "/read-wait") {
      auto read = co_await body.read_all();
      if (!read) co_return reply;
      co_await wait_released(head);
      reply.body = "released";
      co_return reply;
    }
    if (head.target == "/peer") {
      reply.body = head.peer_address + " " + std::to_string(head.peer_port);
    } else if (head.target.starts_with("/big/")) {
      reply.body.assign(std::stoul(head.target.substr(5)), 'x');
    } else if (head.target.starts_with("/headed/")) {
      // A status of its own, headers in a given order and a body whose
      // every byte tells its place.
      reply.status = 423;
      reply.headers = {{"X-One", "a", false}, {"set-cookie", "b=c; Path=/", false}, {"x-empty", "", false}};
      const std::size_t size = std::stoul(head.target.substr(8));
      reply.body.reserve(size);
      for (std::size_t at = 0; at < size; ++at) reply.body.push_back(static_cast<char>('a' + at % 23));
    } else if (head.target == "/wait") {
      co_await wait_released(head);
      reply.body = "released";
    } else if (head.target == "/thread") {
      reply.body = thread_name() + " " + std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
    } else {
      reply.body = "ok";
    }
    co_return reply;
  }
};

class ServerLimits : public async::testing::AsyncTest {
 protected:
  ~ServerLimits() override {
    if (server_) run(server_->stop());
  }

  static ServerOptions defaults() { return testing::roomy_options(16); }

  bool start(ServerOptions options, const std::string& address = "127.0.0.1", std::uint16_t port = 0) {
    server_.reset();
    auto server = Server::listen(runtime.executor(), address, port, options);
    if (!server) {
      ADD_FAILURE() << "listening at " << address << ":" << port << ": " << server.error().message();
      return false;
    }
    server_ = std::move(*server);
    server_->start(handler_);
    return true;
  }

  std::unique_ptr<RawClient> client(int receive_buffer = 0) {
    return std::make_unique<RawClient>(server_->local_address(), server_->port(), receive_buffer);
  }

  // Until a connection is refused: the listener is closed.
  bool wait_until_refused() {
    const auto deadline = std::chrono::steady_clock::now() + async::testing::kWaitBound;
    for (;;) {
      RawClient late(server_->local_address(), server_->port());
      if (!late.connected() && late.connect_error() == ECONNREFUSED) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  std::future<void> shutdown_in_background() {
    auto shutdown = server_->shutdown();
    return boost::asio::co_spawn(runtime.executor(), std::move(shutdown), boost::asio::use_future);
  }

  std::shared_ptr<LimitsHandler> handler_ = std::make_shared<LimitsHandler>();
  std::unique_ptr<Server> server_;
};

TEST_F(ServerLimits, ListensAtTheAddressAndPortAskedAndTellsTheHandlerItsPeer) {
  for (const std::string address : {"127.0.0.2", "::1"}) {
    SCOPED_TRACE(address);
    if (address == "::1" && !can_bind(address)) {
      std::printf("no IPv6 loopback here: %s not tried\n", address.c_str());
      continue;
    }
    ASSERT_TRUE(start(defaults(), address));
    EXPECT_EQ(server_->local_address(), address);
    const std::uint16_t port = server_->port();
    ASSERT_NE(port, 0);
    {
      RawClient peer(address, port);
      ASSERT_TRUE(peer.connected()) << std::strerror(peer.connect_error());
      EXPECT_EQ(body_of(peer.get("/peer")), peer.local());
    }
    run(server_->stop());
    // The stop closed the served connection first, so its port stays in
    // TIME_WAIT on the server's side: binding it again needs the reuse.
    ASSERT_TRUE(start(defaults(), address, port));
    EXPECT_EQ(server_->port(), port);
    RawClient again(address, port);
    EXPECT_EQ(body_of(again.get("/peer")), again.local());
    run(server_->stop());
    server_.reset();
  }
}

TEST_F(ServerLimits, ListeningFailsWithTheSystemsError) {
  ASSERT_TRUE(start(defaults()));
  const std::uint16_t taken = server_->port();
  struct Case {
    std::string address;
    std::uint16_t port;
    std::errc error;
  };
  for (const Case& c : {Case{"localhost", 0, std::errc::invalid_argument},
                        Case{"127.0.0.256", 0, std::errc::invalid_argument},
                        Case{"127.0.0.1", taken, std::errc::address_in_use}}) {
    SCOPED_TRACE(c.address + ":" + std::to_string(c.port));
    auto server = Server::listen(runtime.executor(), c.address, c.port, defaults());
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error(), c.error) << server.error().message();
  }
}

TEST_F(ServerLimits, AnyIpv6AddressLeavesIpv4ToAnotherListener) {
  if (!can_bind("::1")) GTEST_SKIP() << "no IPv6 here";
  ASSERT_TRUE(start(defaults(), "::"));
  EXPECT_EQ(server_->local_address(), "::");
  auto ipv4 = Server::listen(runtime.executor(), "0.0.0.0", server_->port(), defaults());
  ASSERT_TRUE(ipv4) << ipv4.error().message();
  EXPECT_EQ((*ipv4)->local_address(), "0.0.0.0");
  (*ipv4)->start(handler_);
  RawClient over_ipv4("127.0.0.1", server_->port());
  EXPECT_EQ(body_of(over_ipv4.get("/peer")), over_ipv4.local());
  RawClient over_ipv6("::1", server_->port());
  EXPECT_EQ(body_of(over_ipv6.get("/peer")), over_ipv6.local());
  run((*ipv4)->stop());
}

TEST_F(ServerLimits, AtTheCapTheNextClientWaitsUntilAPlaceFrees) {
  ServerOptions options = defaults();
  options.max_connections = 2;
  options.wait_at_cap = true;
  ASSERT_TRUE(start(options));
  auto first = client();
  auto second = client();
  ASSERT_EQ(body_of(first->get("/peer")), first->local());
  ASSERT_EQ(body_of(second->get("/peer")), second->local());

  // The third connects (the system's backlog takes it) and asks, but is
  // neither served nor closed while both places are held.
  auto third = client();
  ASSERT_TRUE(third->connected());
  ASSERT_TRUE(third->send("GET /peer HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(third->quiet_for(400ms));
  EXPECT_EQ(body_of(second->get("/peer")), second->local());
  EXPECT_TRUE(third->quiet_for(100ms));

  first->close();
  EXPECT_EQ(body_of(third->reply()), third->local());

  // A shutdown also ends the wait for a place: the client still queued gets
  // no reply.
  auto fourth = client();
  ASSERT_TRUE(fourth->send("GET /peer HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(fourth->quiet_for(200ms));
  run(server_->shutdown());
  EXPECT_EQ(second->end(), "eof");
  EXPECT_EQ(third->end(), "eof");
  EXPECT_TRUE(fourth->reply().empty());
}

TEST_F(ServerLimits, WriteLimitEndsAConnectionWhoseClientStoppedReading) {
  // Far more than the sockets' buffers hold, so the server's writes block
  // until the client reads.
  constexpr std::size_t kBody = 16u << 20;
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration write_timeout;
    std::chrono::milliseconds before_reading;
    std::chrono::milliseconds between_reads;
    bool whole;
  };
  for (const Case& c : {
           Case{"no limit: a late reader gets everything", {}, 1500ms, 0ms, true},
           Case{"a reader that does not come in time is dropped", 1s, 2000ms, 0ms, false},
           // Slower in all than the limit, but no write waits long.
           Case{"a slow but steady reader gets everything", 1s, 0ms, 5ms, true},
       }) {
    SCOPED_TRACE(c.name);
    ServerOptions options = defaults();
    options.write_timeout = c.write_timeout;
    ASSERT_TRUE(start(options));
    auto reader = client(64 * 1024);
    ASSERT_TRUE(reader->send("GET /big/" + std::to_string(kBody) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::this_thread::sleep_for(c.before_reading);
    const RawClient::Drained drained = reader->drain(c.between_reads);
    if (c.whole) {
      EXPECT_GT(drained.bytes, kBody);
      EXPECT_EQ(drained.how, "eof");
    } else {
      EXPECT_LT(drained.bytes, kBody);
      EXPECT_NE(drained.how, "timeout");
    }
    run(server_->stop());
    server_.reset();
  }
}

// The reply goes out byte for byte as Beast's serializer writes the same
// message, also when a slow reader takes a large one in many writes.
TEST_F(ServerLimits, AReplyIsWrittenAsBeastSerializesIt) {
  struct Case {
    const char* name;
    const char* version;
    std::size_t body;
    std::chrono::steady_clock::duration write_timeout;
  };
  for (const Case& c : {
           Case{"HTTP/1.1, no write limit", "HTTP/1.1", 6, {}},
           Case{"HTTP/1.1, a write limit", "HTTP/1.1", 6, 5s},
           Case{"HTTP/1.0", "HTTP/1.0", 0, 5s},
           Case{"a body of many writes", "HTTP/1.1", 16u << 20, 5s},
           Case{"a body of many writes, no write limit", "HTTP/1.1", 16u << 20, {}},
       }) {
    SCOPED_TRACE(c.name);
    ServerOptions options = defaults();
    options.write_timeout = c.write_timeout;
    ASSERT_TRUE(start(options));
    auto reader = client(16 * 1024);
    const std::string target = "/headed/" + std::to_string(c.body);
    ASSERT_TRUE(reader->send("GET " + target + " " + c.version + "\r\nHost: x\r\n\r\n"));
    // Let the server's writes fill the small buffers before reading.
    std::this_thread::sleep_for(50ms);
    const std::string written = reader->reply();

    boost::beast::http::response<boost::beast::http::string_body> expected;
    expected.version(std::string_view(c.version) == "HTTP/1.0" ? 10 : 11);
    expected.result(423);
    expected.insert("X-One", "a");
    expected.insert("set-cookie", "b=c; Path=/");
    expected.insert("x-empty", "");
    for (std::size_t at = 0; at < c.body; ++at) expected.body().push_back(static_cast<char>('a' + at % 23));
    expected.keep_alive(expected.version() == 11);
    expected.prepare_payload();
    std::ostringstream serialized;
    serialized << expected;
    EXPECT_EQ(written.size(), serialized.str().size());
    EXPECT_TRUE(written == serialized.str()) << written.substr(0, 200);
    run(server_->stop());
    server_.reset();
  }
}

TEST_F(ServerLimits, HeadDeadlineCoversTheWholeHeadOfATricklingClient) {
  const std::string head = "GET /peer HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(40, 'p') + "\r\n\r\n";
  for (const bool after_a_reply : {false, true}) {
    SCOPED_TRACE(after_a_reply ? "the head after a reply" : "the first head");
    ServerOptions options = defaults();
    // The limit is many gaps long, so a slow machine that starts the
    // trickle late still sends more than one byte before it passes.
    options.head_timeout = 2s;
    ASSERT_TRUE(start(options));
    auto slow = client();
    if (after_a_reply) {
      ASSERT_EQ(body_of(slow->get("/peer")), slow->local());
    }
    std::size_t sent = 0;
    std::thread trickling([&] { sent = slow->trickle(head, 200ms); });
    // Others are served while it trickles.
    std::this_thread::sleep_for(500ms);
    auto other = client();
    EXPECT_EQ(body_of(other->get("/peer")), other->local());
    trickling.join();
    EXPECT_GE(sent, 2u);
    EXPECT_LT(sent, head.size());
    run(server_->stop());
    server_.reset();
  }
}

TEST_F(ServerLimits, ShutdownClosesWaitingConnectionsAndLetsARequestInFlightFinish) {
  ASSERT_TRUE(start(defaults()));
  auto idle = client();
  ASSERT_EQ(body_of(idle->get("/peer")), idle->local());
  auto half_head = client();
  ASSERT_TRUE(half_head->send("GET /peer HTTP/1.1\r\nHo"));
  auto busy = client();
  ASSERT_TRUE(busy->send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(testing::HeldRequests::wait_for(handler_->holds.held, 1));

  std::future<void> shutdown = shutdown_in_background();
  EXPECT_EQ(idle->end(), "eof");
  EXPECT_EQ(half_head->end(), "eof");
  // The listener closes while the request is still being handled.
  ASSERT_TRUE(wait_until_refused());
  EXPECT_FALSE(async::testing::is_ready(shutdown));

  handler_->release.cancel();
  const std::string reply = busy->reply();
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  EXPECT_EQ(body_of(reply), "released");
  EXPECT_EQ(busy->end(), "eof");
  ASSERT_EQ(shutdown.wait_for(async::testing::kWaitBound), std::future_status::ready);
  shutdown.get();
  EXPECT_EQ(handler_->holds.abandoned.load(), 0);
  run(server_->stop());
  run(server_->shutdown());
}

TEST_F(ServerLimits, ConnectionThreadsServeEachConnectionWholeInTurnAndEndWithTheServer) {
  ServerOptions options = defaults();
  options.connection_threads = 2;
  ASSERT_TRUE(start(options));
  EXPECT_EQ(threads_named("http-serve"), 2);
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::string> threads;
  for (int at = 0; at < 3; ++at) {
    clients.push_back(client());
    threads.push_back(body_of(clients.back()->get("/thread")));
    EXPECT_TRUE(threads.back().starts_with("http-serve ")) << threads.back();
  }
  // A connection's later requests stay where its first went.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t at = 0; at < clients.size(); ++at) {
      EXPECT_EQ(body_of(clients[at]->get("/thread")), threads[at]) << "connection " << at;
    }
  }
  EXPECT_NE(threads[0], threads[1]);
  EXPECT_EQ(threads[0], threads[2]);

  // A request held on one of them finishes in a shutdown, and then the
  // threads are gone.
  auto busy = client();
  ASSERT_TRUE(busy->send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(testing::HeldRequests::wait_for(handler_->holds.held, 1));
  std::future<void> shutdown = shutdown_in_background();
  for (auto& idle : clients) EXPECT_EQ(idle->end(), "eof");
  ASSERT_TRUE(wait_until_refused());
  handler_->release.cancel();
  EXPECT_EQ(body_of(busy->reply()), "released");
  ASSERT_EQ(shutdown.wait_for(async::testing::kWaitBound), std::future_status::ready);
  shutdown.get();
  EXPECT_EQ(threads_named("http-serve"), 0);
  run(server_->stop());
}

TEST_F(ServerLimits, StopDuringAShutdownAbortsTheRequestLeft) {
  ASSERT_TRUE(start(defaults()));
  auto busy = client();
  ASSERT_TRUE(busy->send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(testing::HeldRequests::wait_for(handler_->holds.held, 1));
  std::future<void> shutdown = shutdown_in_background();
  ASSERT_TRUE(wait_until_refused());
  run(server_->stop());
  EXPECT_EQ(handler_->holds.abandoned.load(), 1);
  EXPECT_EQ(busy->end(), "eof");
  ASSERT_EQ(shutdown.wait_for(async::testing::kWaitBound), std::future_status::ready);
  shutdown.get();
}

TEST_F(ServerLimits, AHandlerIsToldWhenItsClientLeavesButNotForAPipelinedRequest) {
  ServerOptions options = defaults();
  options.tell_handler_when_client_leaves = true;
  ASSERT_TRUE(start(options));
  // A client that closes or resets while its request is held cancels the
  // handler's token.
  struct Leaving {
    const char* request;
    bool abrupt;
  };
  const Leaving leavers[] = {
      {"GET /wait HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"GET /wait HTTP/1.1\r\nHost: x\r\n\r\n", true},
      // The watch begins once the handler has read the body.
      {"POST /read-wait HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", false},
  };
  for (const Leaving& leaver : leavers) {
    const bool abrupt = leaver.abrupt;
    SCOPED_TRACE(std::string(leaver.request) + (abrupt ? " reset" : " close"));
    const int held = handler_->holds.held.load();
    const int told = handler_->told.load();
    auto leaving = client();
    ASSERT_TRUE(leaving->send(leaver.request));
    ASSERT_TRUE(testing::HeldRequests::wait_for(handler_->holds.held, held + 1));
    if (abrupt) {
      leaving->reset();
    } else {
      leaving->close();
    }
    EXPECT_TRUE(testing::HeldRequests::wait_for(handler_->told, told + 1));
  }
  // A second request sent behind a held one is served after it.
  auto pipelining = client();
  ASSERT_TRUE(pipelining->send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\nGET /peer HTTP/1.1\r\nHost: x\r\n\r\n"));
  const int told = handler_->told.load();
  EXPECT_TRUE(pipelining->quiet_for(200ms));
  handler_->release.cancel();
  EXPECT_EQ(body_of(pipelining->reply()), "released");
  EXPECT_EQ(body_of(pipelining->reply()), pipelining->local());
  EXPECT_EQ(handler_->told.load(), told);
  EXPECT_EQ(handler_->holds.abandoned.load(), 0);
}

// A handler that goes on after its client left: its reply is not sent, and
// the connection ends.
TEST_F(ServerLimits, AReplyToAClientThatLeftIsNotSent) {
  ServerOptions options = defaults();
  options.tell_handler_when_client_leaves = true;
  ASSERT_TRUE(start(options));
  auto leaving = client();
  ASSERT_TRUE(leaving->send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(testing::HeldRequests::wait_for(handler_->holds.held, 1));
  leaving->shut_write();
  ASSERT_TRUE(testing::HeldRequests::wait_for(handler_->told, 1));
  const auto drained = leaving->drain(0ms);
  EXPECT_EQ(drained.how, "eof");
  EXPECT_EQ(drained.bytes, 0u);
}

}  // namespace
}  // namespace brackmoor::common::http
