// The C++ wrapper of the fake model server: it starts the server, the server
// answers as scripted, and the record comes back as requests and violations.
#include "tests/fakes/fake_model_server.h"

#include "common/os/child.h"
#include "common/os/tests/temp_dir.h"
#include "common/testing/json_text.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>

namespace brackmoor::testing {
namespace {

namespace asio = boost::asio;

// Sends `request` to the fake over plain TCP and returns all it answers up
// to the end of the connection (a receive time-out only guards a hang).
std::string exchange(std::uint16_t port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A failed socket only marks the test as failed; connect on the invalid descriptor then fails
  // too, and the caller gets an empty answer.
  EXPECT_GE(fd, 0);
  timeval bound{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // The request has to go out in one send: a partial one counts as failure and skips the reading.
  // MSG_NOSIGNAL turns a connection the peer has closed into an error return, where SIGPIPE would
  // end the whole test process.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::array<char, 4096> buffer;
    // recv gives 0 when the peer closes and -1 on an error or the time-out; both end the loop and
    // keep what has arrived. An answer that leaves the connection open would therefore hold the
    // test for the full 30 seconds, which is why the script asks for "close".
    for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
      answer.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

boost::json::value script_of(std::string_view text) { return common::testing::parse(text); }

TEST(FakeModelServer, AnswersAsScriptedAndRecordsTheRequest) {
  // The event has 12 bytes, so these sizes cut it into "data: {", "}" and the first CR, and the
  // remaining 3 bytes (LF, CR, LF) become the last chunk.
  const std::array<std::size_t, 3> sizes{7, 1, 1};
  auto script = script_of(R"({"steps": [{
      "expect": {"method": "POST", "path": "/v1/chat/completions",
                 "headers": {"authorization": "Bearer k"}, "absentHeaders": ["x-api-key"]},
      "reply": {"headers": {"content-type": "text/event-stream"}, "close": true}}]})");
  // The chunks are added after parsing because fake_chunks builds them as JSON values; the script
  // stays non-const for this.
  script.at("steps").at(0).at("reply").as_object()["chunks"] = fake_chunks("data: {}\r\n\r\n", sizes);
  auto fake = FakeModelServer::start(script);
  ASSERT_TRUE(fake) << fake.error();
  EXPECT_EQ(fake->base_url(), "http://127.0.0.1:" + std::to_string(fake->port()));

  const std::string answer = exchange(fake->port(),
                                      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                      "Authorization: Bearer k\r\nContent-Length: 13\r\n\r\n{\"model\":\"m\"}");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  // Each scripted piece is one HTTP chunk: the CR and the LF travel apart.
  EXPECT_TRUE(answer.ends_with("\r\n\r\n7\r\ndata: {\r\n1\r\n}\r\n1\r\n\r\r\n3\r\n\n\r\n\r\n0\r\n\r\n")) << answer;

  const auto requests = fake->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  // The script spells this name in lower case, the request capitalised and the lookup in capitals,
  // so the case must not matter in either comparison.
  EXPECT_EQ(requests[0].header("AUTHORIZATION"), "Bearer k");
  EXPECT_EQ(requests[0].headers.front(), (std::pair<std::string, std::string>{"Host", "127.0.0.1"}));
  EXPECT_EQ(requests[0].body, R"({"model":"m"})");
  // Steps count from 0, and an empty optional would not equal 0, so this also shows that a step
  // answered.
  EXPECT_EQ(requests[0].step, 0u);
  EXPECT_FALSE(requests[0].violation);
  // Unused steps join the violations only once the server has stopped; asking earlier could miss
  // them.
  fake->stop();
  EXPECT_TRUE(fake->violations().empty());
}

TEST(FakeModelServer, UnexpectedRequestsAndUnusedStepsAreViolations) {
  FakeServerOptions options;
  // With the default, the destructor would fail this test for the very violations it expects.
  options.fail_on_violations = false;
  auto fake = FakeModelServer::start(
      script_of(R"({"steps": [{"expect": {"method": "GET", "path": "/api/ps"}, "reply": {"json": {}}}]})"), options);
  ASSERT_TRUE(fake) << fake.error();

  const std::string answer = exchange(fake->port(), "GET /api/tags HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 599 ")) << answer;
  fake->stop();
  // A refused request does not use up its step, so the one wrong path yields two entries: the
  // mismatch, then step 0 left over at the stop.
  EXPECT_EQ(fake->violations(),
            (std::vector<std::string>{"step 0: expected path /api/ps, got /api/tags", "unused step 0"}));
  ASSERT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(fake->requests()[0].violation, fake->violations()[0]);
}

TEST(FakeModelServer, ViolationsFailTheTestByDefault) {
  const auto script = script_of(R"({"steps": [{"expect": {"method": "GET", "path": "/"}, "reply": {}}]})");
  // The fake lives inside the braces so that its destructor runs within the macro's statement,
  // where the failure is caught and compared. Had the server not started, no failure would arise
  // and the macro itself would fail.
  EXPECT_NONFATAL_FAILURE({ auto fake = FakeModelServer::start(script); }, "fake model server: unused step 0");
}

TEST(FakeModelServer, ABadScriptIsRefusedAtStart) {
  // The step's "expect" has no path. The script process exits over it, and start hands its exit
  // code back in the error text.
  auto fake = FakeModelServer::start(script_of(R"({"steps": [{"expect": {"method": "GET"}, "reply": {}}]})"));
  ASSERT_FALSE(fake);
  EXPECT_EQ(fake.error(), "the fake model server did not start (exit code 2)");
}

TEST(FakeModelServer, ServesTlsWithTheTestCertificates) {
  common::os::testing::TempDir certs;
  ASSERT_TRUE(make_test_certs(certs.path()));
  const auto script = script_of(
      R"({"steps": [{"expect": {"method": "GET", "path": "/models"}, "reply": {"body": "ok", "close": true}}]})");

  // Both rounds share the script and the CA file; only the certificate the server presents
  // differs, so it alone decides the outcome.
  for (const std::string certificate : {"server", "untrusted"}) {
    SCOPED_TRACE(certificate);
    FakeServerOptions options;
    options.tls_dir = certs.path();
    options.certificate = certificate;
    // The untrusted round leaves its step unused on purpose, which would otherwise fail the test
    // on destruction.
    options.fail_on_violations = false;
    auto fake = FakeModelServer::start(script, options);
    ASSERT_TRUE(fake) << fake.error();
    EXPECT_EQ(fake->base_url(), "https://127.0.0.1:" + std::to_string(fake->port()));

    // openssl's client checks the chain and the address as a model client would.
    asio::io_context io;
    common::os::SpawnOptions spawn;
    spawn.program = "openssl";
    // -verify_return_error ends the handshake on a bad certificate, where s_client would by
    // default carry on. -quiet keeps session details out of stdout, so the answer holds only the
    // server's bytes, and makes the client ignore the end of its input, so closing stdin does not
    // cut the answer short.
    spawn.args = {"s_client",
                  "-connect",
                  "127.0.0.1:" + std::to_string(fake->port()),
                  "-CAfile",
                  (certs.path() / "ca.pem").string(),
                  "-verify_ip",
                  "127.0.0.1",
                  "-verify_return_error",
                  "-quiet"};
    spawn.stdin_mode = common::os::Stdio::Pipe;
    spawn.stdout_mode = common::os::Stdio::Pipe;
    auto client = common::os::Child::spawn(io.get_executor(), spawn);
    ASSERT_TRUE(client) << client.error().message();
    {
      auto in = client->take_stdin();
      boost::system::error_code ignored;
      // The client may already have quit over the untrusted certificate, so a failed write is no
      // error here; the checks on the answer decide.
      asio::write(*in, asio::buffer(std::string_view("GET /models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")), ignored);
    }
    auto out = client->take_stdout();
    std::string answer;
    boost::system::error_code error;
    // The read runs until the client closes its stdout, and asio reports that end as an error too,
    // so the code says nothing about success.
    asio::read(*out, asio::dynamic_buffer(answer), error);
    fake->stop();
    if (certificate == "server") {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
      EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
      EXPECT_EQ(fake->requests().size(), 1u);
      EXPECT_TRUE(fake->violations().empty());
    } else {
      // The handshake fails before any HTTP is sent, so nothing is recorded and the unused step is
      // the only violation.
      EXPECT_EQ(answer, "");
      EXPECT_TRUE(fake->requests().empty());
      EXPECT_EQ(fake->violations(), std::vector<std::string>{"unused step 0"});
    }
  }
}

}  // namespace
}  // namespace brackmoor::testing
