/*
 * Runs a real server on a loopback port and judges it from outside, mostly by the text a Python
 * peer process prints. The fixture starts the server with a shared handler; a test then runs the
 * peer to its end and compares the output, or keeps a peer open while it stops or destroys the
 * server. Requests parked at /hold are counted when they arrive and when they are torn down.
 * start() has to come before peer(), which takes the port from the running server. The last test
 * talks over a raw socket, as it uses up the descriptors that starting a process needs.
 */
#include "common/http/http_server.h"

#include "common/async/cancellation_token.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/http/tests/support/server_test_support.h"
#include "common/testing/source_file.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace brackmoor::common::http {
namespace {

using namespace std::chrono_literals;

// Answers by target: /echo the method and body, /limit how the body read
// went, /refuse 403 without reading, /hold waits until abandoned.
class TestHandler final : public RequestHandler {
 public:
  testing::HeldRequests holds;

  async::Task<ServerReply> handle(const RequestHead& head, RequestBody& body) override {
    ServerReply reply;
    if (head.target == "/refuse") {
      reply.status = 403;
      co_return reply;
    }
    if (head.target == "/hold") {
      // Nothing here cancels never_, so the wait ends by the coroutine being torn down, and the
      // guard inside hold() then counts the request as abandoned.
      co_await holds.hold(never_);
      co_return reply;
    }
    auto read = co_await body.read_all();
    if (!read) {
      // Indexed by the numeric value of the read error, so the names must follow the order of that
      // enum: value 1 gives timed-out.
      static constexpr const char* kNames[] = {"too-large", "timed-out", "failed"};
      reply.body = kNames[static_cast<int>(read.error())];
    } else if (head.target == "/limit") {
      reply.body = "ok " + std::to_string(read->size());
    } else {
      reply.body = head.method + ":" + *read;
      if (auto raw = head.header("x-raw")) reply.body += "[" + std::string(*raw) + "]";
    }
    co_return reply;
  }

 private:
  async::CancellationToken never_;
};

// The peer script's output; it runs while the server serves on the run
// time's threads.
class Peer {
 public:
  explicit Peer(const std::string& arguments) {
    const std::string script = common::testing::source_file("common/http/tests/server_peer.py").string();
    // The shell parses this line: the quotes keep a script path with blanks in one piece, while
    // the arguments stay unquoted so that they split into words.
    pipe_ = ::popen(("python3 '" + script + "' " + arguments).c_str(), "r");
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // pclose waits for the process, so a peer dropped without output() blocks here until its script
  // ends. After output() the pointer is null and nothing is closed twice.
  ~Peer() {
    if (pipe_) ::pclose(pipe_);
  }

  /// Everything the peer printed, once it has ended.
  std::string output() {
    std::string out;
    // A second call gets this answer too, as the first one leaves pipe_ null.
    if (!pipe_) return "not started";
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe_)) out.append(buffer, n);
    ::pclose(pipe_);
    pipe_ = nullptr;
    return out;
  }

 private:
  FILE* pipe_ = nullptr;
};

class LoopbackServer : public async::testing::AsyncTest {
 protected:
  void start(ServerOptions options) {
    auto server = Server::listen_loopback(runtime.executor(), options);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    server_->start(handler_);
  }
  void start() { start(defaults()); }

  // Each test changes only the limit it is about, so that no other one, such as a 15 second
  // deadline, ends the connection first.
  static ServerOptions defaults() { return testing::roomy_options(64); }

  std::string peer(const std::string& mode, const std::string& arguments = "") {
    return Peer(mode + " " + std::to_string(server_->port()) + " " + arguments).output();
  }

  // The fixture keeps its own reference, so the counters can still be read after server_.reset().
  std::shared_ptr<TestHandler> handler_ = std::make_shared<TestHandler>();
  // A member of the derived fixture, so it is destroyed before the base class part.
  std::unique_ptr<Server> server_;
};

TEST_F(LoopbackServer, AnswersRequestsInOrderOnOnePersistentConnection) {
  start();
  EXPECT_EQ(peer("keepalive", "3"),
            "200 - POST:body-0\n200 - POST:body-1\n200 - POST:body-2\n200 - POST:raw[a  b ]\n200 - POST:first\n"
            "200 - POST:second\n");
}

TEST_F(LoopbackServer, RefusalBeforeTheBodyClosesWithoutAReset) {
  start();
  // The second size, 2 MiB, is far over the body limit of 1000, yet the output must be the same:
  // /refuse answers without touching the body, and the peer then sees an orderly end.
  for (const char* size : {"10", "2097152"}) {
    EXPECT_EQ(peer("refuse", size), "403 close \neof\n") << size;
  }
}

// The limit is inclusive: 1000 bytes pass and 1001 do not. The status stays 200 because the
// handler puts the read error's name into an ordinary reply.
TEST_F(LoopbackServer, BodyLimitCountsAnnouncedAndChunkedBodies) {
  start();
  EXPECT_EQ(peer("limits", "1000"),
            "length 1000: 200 - ok 1000\n"
            "length 1001: 200 close too-large\n"
            "chunked 1000: 200 - ok 1000\n"
            "chunked 1001: 200 close too-large\n");
}

TEST_F(LoopbackServer, BodyDeadlineReachesTheHandler) {
  ServerOptions options = defaults();
  options.body_timeout = 300ms;
  start(options);
  EXPECT_EQ(peer("stall"), "200 close timed-out\neof\n");
}

// A client that keeps sending its body slowly gets its limit too: the limit
// that comes between two of the body's reads ends the read that follows.
TEST_F(LoopbackServer, BodyDeadlineReachesTheHandlerOfAClientThatKeepsSending) {
  ServerOptions options = defaults();
  options.body_timeout = 100ms;
  start(options);
  // Where the deadline falls among the reads varies with timing, so several rounds give it more
  // chances to land between two of them.
  for (int round = 0; round < 4; ++round) {
    EXPECT_EQ(peer("drip", "12"), "12 200 close timed-out\n") << "round " << round;
  }
}

TEST_F(LoopbackServer, HeadDeadlineEndsTheConnection) {
  ServerOptions options = defaults();
  options.head_timeout = 500ms;
  start(options);
  const std::string output = peer("trickle", "0.1");
  // A find from the back that starts at 0 can match only at the start, so this checks the prefix
  // and ignores the measured time after it.
  EXPECT_EQ(output.rfind("eof after ", 0), 0u) << output;
  EXPECT_EQ(output.find("sent whole head"), std::string::npos) << output;
}

TEST_F(LoopbackServer, ConnectionOverTheCapIsClosedUnreadUntilAPlaceFrees) {
  ServerOptions options = defaults();
  options.max_connections = 3;
  start(options);
  EXPECT_EQ(peer("cap", "3"),
            "3 served\n"
            "one more: eof\n"
            "closing one: 200 close GET: eof\n"
            "next: 200 - POST:again\n");
}

TEST_F(LoopbackServer, StopAbortsARequestInFlightAndClosesTheListener) {
  start();
  Peer holding("hold " + std::to_string(server_->port()));
  // The request has to be inside hold() before the stop, or there might be nothing in flight to
  // abort and abandoned would stay 0.
  ASSERT_TRUE(testing::HeldRequests::wait_for(handler_->holds.held, 1));
  run(server_->stop());
  // Read without polling: stop() may complete only after the held request is gone.
  EXPECT_EQ(handler_->holds.abandoned.load(), 1);
  EXPECT_EQ(holding.output(), "eof\n");
  EXPECT_EQ(peer("connect"), "refused\n");
  run(server_->stop());
}

TEST_F(LoopbackServer, DestroyingTheServerAbortsWithoutWaiting) {
  start();
  // Taken now, because server_ is null after the reset and peer() could not ask it.
  const std::string port = std::to_string(server_->port());
  Peer holding("hold " + port);
  ASSERT_TRUE(testing::HeldRequests::wait_for(handler_->holds.held, 1));
  server_.reset();
  EXPECT_EQ(holding.output(), "eof\n");
  // Destruction does not wait for the request to unwind, so the count is polled here, unlike after
  // stop().
  EXPECT_TRUE(testing::HeldRequests::wait_for(handler_->holds.abandoned, 1));
  EXPECT_EQ(Peer("connect " + port).output(), "refused\n");
}

TEST_F(LoopbackServer, AcceptingGoesOnOnceTheDescriptorTableIsNoLongerFull) {
#ifdef __SANITIZE_ADDRESS__
  // UndefinedBehaviorSanitizer's type checks probe memory through a pipe of
  // their own, and with no descriptor free they report every object as
  // invalid; the plain and the thread-sanitized builds run this test.
  GTEST_SKIP() << "needs free descriptors under AddressSanitizer and UndefinedBehaviorSanitizer";
#endif
  start();
  // The client's socket is made before the table fills; connecting needs no
  // descriptor of its own.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit low = original;
  // Keeps the number of dup calls small: a soft limit of 1048576 becomes 4096, while 1024 stays.
  // The hard limit is untouched, so the original can be restored without privileges.
  low.rlim_cur = std::min<rlim_t>(original.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(client)) >= 0;) filler.push_back(fd);
  EXPECT_EQ(errno, EMFILE);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server_->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This can succeed with no accept on the other side, as the kernel completes the handshake for a
  // listening socket and queues the connection.
  const bool connected = ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const std::string request = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nfull";
  // The results are kept and checked further down: an assertion that left the test here would
  // leave the table full and the limit lowered for the tests after it.
  const bool sent = connected && ::send(client, request.data(), request.size(), MSG_NOSIGNAL) ==
                                     static_cast<ssize_t>(request.size());
  // While no descriptor is free the server cannot take the connection, and
  // its failed accepts are tried again: no answer comes meanwhile.
  pollfd waiting{client, POLLIN, 0};
  const int early = ::poll(&waiting, 1, 200);
  for (const int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &original);
  ASSERT_TRUE(connected && sent);
  EXPECT_EQ(early, 0);

  // Bounds each recv to 30 seconds, so a missing answer fails the test instead of hanging it.
  timeval bound{30, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::string reply;
  char buffer[4096];
  while (reply.find("POST:full") == std::string::npos) {
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(client);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("POST:full"), std::string::npos) << reply;
}

}  // namespace
}  // namespace brackmoor::common::http
