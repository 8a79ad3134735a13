// The proxy over loopback: authentication, the admission order, the routes'
// refusals, forwarding and the header hygiene, with a python origin that
// reports every request it receives.
#include "browser/proxy/tests/support/proxy_test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace brackmoor::browser::testing {
namespace {

using namespace std::chrono_literals;

class ProxyAdmission : public ProxyTest {
 protected:
  ProxyAdmission() {
    origin_url = "http://127.0.0.1:" + std::to_string(origin.port());
    EXPECT_TRUE(policy->allow_configured_origin(origin_url));
  }

  // The head of the proxy's answer to `request`, and whether it then closed.
  std::string answer_to(const std::string& request) {
    RawClient client(proxy->port());
    EXPECT_TRUE(client.connected());
    client.send(request);
    return client.read_to_end();
  }

  // Whether the origin reported a request within a short while.
  bool origin_saw_something() { return origin.next_line(300ms).has_value(); }

  PeerProcess origin{{"origin"}};
  std::string origin_url;
};

TEST_F(ProxyAdmission, RefusalsInTheirOrderAndNothingReachesTheOrigin) {
  const std::string host = "127.0.0.1:" + std::to_string(origin.port());
  const std::string auth = authorization_line();
  const std::string get = "GET " + origin_url + "/echo HTTP/1.1\r\nHost: " + host + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"no credentials", get + "\r\n", "HTTP/1.1 407 Proxy Authentication Required"},
      {"two lengths without credentials", get + "Content-Length: 1\r\nContent-Length: 1\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required"},
      {"wrong password", get + "Proxy-Authorization: Basic YnJhY2ttb29yOndyb25n\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required"},
      {"two lengths", get + auth + "Content-Length: 1\r\nContent-Length: 1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"length and chunked", get + auth + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"plus sign", get + auth + "Content-Length: +1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"space in the length", get + auth + "Content-Length: 1 0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"one byte over the limit", get + auth + "Content-Length: 67108865\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
      {"upgrade h2c", get + auth + "Connection: Upgrade\r\nUpgrade: h2c\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"host mismatch", "GET " + origin_url + "/echo HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + auth + "\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"no host", "GET " + origin_url + "/echo HTTP/1.1\r\n" + auth + "\r\n", "HTTP/1.1 400 Bad Request"},
      {"origin form", "GET /echo HTTP/1.1\r\nHost: " + host + "\r\n" + auth + "\r\n", "HTTP/1.1 400 Bad Request"},
      {"https without CONNECT", "GET https://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n" + auth + "\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"credentials in the authority",
       "GET http://u:p@" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n" + auth + "\r\n", "HTTP/1.1 400 Bad Request"},
      {"connect without a port", "CONNECT 127.0.0.1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"connect to port 0", "CONNECT 127.0.0.1:0 HTTP/1.1\r\nHost: 127.0.0.1:0\r\n" + auth + "\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"connect with user information", "CONNECT u@" + host + " HTTP/1.1\r\nHost: " + host + "\r\n" + auth + "\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"connect with a malformed port", "CONNECT " + host + ".1 HTTP/1.1\r\nHost: " + host + ".1\r\n" + auth + "\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"connect not granted", "CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n" + auth + "\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"connect with another host", "CONNECT " + host + " HTTP/1.1\r\nHost: 127.0.0.2\r\n" + auth + "\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"not granted", "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n" + auth + "\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"websocket with a body", "GET ws://" + host + "/ws101 HTTP/1.1\r\nHost: " + host + "\r\n" + auth +
                                    "Connection: Upgrade\r\nUpgrade: websocket\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.1 400 Bad Request"},
      {"secure websocket in absolute form", "GET wss://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n" + auth +
                                                "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"malformed head", "GET " + origin_url + "/ HTTP/1.1\r\nHost : x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"head past 32,768 bytes", get + auth + "X-Long: " + std::string(32'768, 'a') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = answer_to(c.request);
    EXPECT_EQ(status_line(answer), c.status);
    // Every refusal closes with an empty body.
    EXPECT_NE(answer.find("\r\nconnection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\ncontent-length: 0\r\n\r\n")) << answer;
  }
  EXPECT_FALSE(origin_saw_something());
}

TEST_F(ProxyAdmission, TheChallengeIsExact) {
  const std::string answer = answer_to("GET " + origin_url + "/echo HTTP/1.1\r\nHost: 127.0.0.1:" +
                                       std::to_string(origin.port()) + "\r\n\r\n");
  EXPECT_EQ(answer,
            "HTTP/1.1 407 Proxy Authentication Required\r\nconnection: close\r\n"
            "proxy-authenticate: Basic realm=\"Wrenhollow Native Browser\"\r\ncontent-length: 0\r\n\r\n");
  const CurlResult curl = run_curl({"--proxy", "http://" + proxy->address(), "-o", "/dev/null", "-w",
                                    "%{http_code}", origin_url + "/echo"});
  EXPECT_EQ(curl.output, "407");
  EXPECT_FALSE(origin_saw_something());
}

TEST_F(ProxyAdmission, TheExactLimitIsAdmittedAndStreamedWhole) {
  RawClient client(proxy->port());
  const std::string host = "127.0.0.1:" + std::to_string(origin.port());
  ASSERT_TRUE(client.send("POST " + origin_url + "/upload HTTP/1.1\r\nHost: " + host + "\r\n" +
                          authorization_line() + "Content-Length: 67108864\r\n\r\n"));
  const std::string piece(1 << 20, 'z');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(client.send(piece));
  const std::string answer = client.read_to_end();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_TRUE(answer.ends_with("\r\n\r\n67108864")) << answer.substr(0, 200);
}

// Bodies pass byte for byte both ways, of a known length and chunked, in
// pieces that do not fall on the proxy's own: the origin sends back what it
// received, and its answer arrives with some of the body behind its head.
TEST_F(ProxyAdmission, BodiesPassByteForByteBothWays) {
  std::string body(5'000'003, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  const std::string host = "127.0.0.1:" + std::to_string(origin.port());
  struct Case {
    const char* name;
    std::string framing;
    std::string sent;
  };
  std::string chunks;
  for (std::size_t at = 0; at < body.size(); at += 100'001) {
    const std::string piece = body.substr(at, 100'001);
    chunks += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
  }
  chunks += "0\r\n\r\n";
  const Case cases[] = {
      {"length", "Content-Length: " + std::to_string(body.size()) + "\r\n", body},
      {"chunked", "Transfer-Encoding: chunked\r\n", chunks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(proxy->port());
    ASSERT_TRUE(client.send("POST " + origin_url + "/mirror HTTP/1.1\r\nHost: " + host + "\r\n" +
                            authorization_line() + c.framing + "\r\n"));
    for (std::size_t at = 0; at < c.sent.size(); at += 77'777) ASSERT_TRUE(client.send(c.sent.substr(at, 77'777)));
    const std::string answer = client.read_to_end();
    ASSERT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    const std::size_t head_end = answer.find("\r\n\r\n") + 4;
    std::string received = answer.substr(head_end);
    if (answer.substr(0, head_end).find("transfer-encoding: chunked") != std::string::npos) {
      // Undo the proxy's chunks.
      std::string joined;
      std::size_t at = 0;
      for (;;) {
        const std::size_t line_end = received.find("\r\n", at);
        ASSERT_NE(line_end, std::string::npos);
        const std::size_t size = std::stoul(received.substr(at, line_end - at), nullptr, 16);
        if (size == 0) break;
        joined += received.substr(line_end + 2, size);
        at = line_end + 2 + size + 2;
      }
      received = std::move(joined);
    }
    EXPECT_EQ(received.size(), body.size());
    EXPECT_TRUE(received == body) << "the bodies differ";
  }
}

// A Connection field may name Content-Length, which then is not copied;
// the proxy frames the body itself, so it still arrives with its length.
TEST_F(ProxyAdmission, ABodyKeepsItsLengthWhenTheConnectionFieldNamesIt) {
  RawClient client(proxy->port());
  const std::string host = "127.0.0.1:" + std::to_string(origin.port());
  ASSERT_TRUE(client.send("POST " + origin_url + "/upload HTTP/1.1\r\nHost: " + host + "\r\n" +
                          authorization_line() + "Connection: content-length\r\nContent-Length: 3\r\n\r\nabc"));
  const std::string answer = client.read_to_end();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_TRUE(answer.ends_with("\r\n\r\n3")) << answer;
  const auto seen = origin.next_line();
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->find("[\"content-length\", \"3\"]"), std::string::npos) << *seen;
}

TEST_F(ProxyAdmission, AChunkedUploadPastTheLimitIsRefusedWithoutWaitingForTheOrigin) {
  RawClient client(proxy->port());
  const std::string host = "127.0.0.1:" + std::to_string(origin.port());
  ASSERT_TRUE(client.send("POST " + origin_url + "/upload HTTP/1.1\r\nHost: " + host + "\r\n" +
                          authorization_line() + "Transfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "100000\r\n" + std::string(1 << 20, 'z') + "\r\n";
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(client.send(chunk));
  // One byte more than the limit.
  client.send("1\r\nz\r\n");
  const std::string answer = client.read_head();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large");
}

TEST_F(ProxyAdmission, ForwardingInOriginFormWithEndToEndFieldsOnly) {
  const CurlResult curl = run_curl({"--proxy", "http://" + proxy->address(), "--proxy-user", curl_login(), "-H",
                                    "Connection: X-Custom", "-H", "X-Custom: dropped", "-H", "X-Keep: 1", "-H",
                                    "Proxy-Connection: keep-alive", "-A", "probe", "-i", origin_url + "/echo?b"});
  ASSERT_EQ(curl.status, 0);
  const auto seen = origin.next_line();
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->find("\"line\": \"GET /echo?b HTTP/1.1\""), std::string::npos) << *seen;
  EXPECT_NE(seen->find("[\"host\", \"127.0.0.1:" + std::to_string(origin.port()) + "\"]"), std::string::npos) << *seen;
  EXPECT_NE(seen->find("[\"x-keep\", \"1\"]"), std::string::npos) << *seen;
  for (const char* absent : {"proxy-authorization", "proxy-connection", "x-custom", "\"connection\""}) {
    EXPECT_EQ(seen->find(absent), std::string::npos) << absent << " in " << *seen;
  }
  // The answer: the origin's status and body, without its hop-by-hop fields.
  EXPECT_TRUE(curl.output.starts_with("HTTP/1.1 200 OK\r\n")) << curl.output;
  EXPECT_NE(curl.output.find("x-origin: yes\r\n"), std::string::npos);
  EXPECT_EQ(curl.output.find("x-hop"), std::string::npos);
  EXPECT_EQ(curl.output.find("keep-alive"), std::string::npos);
  // The origin echoes the head it received.
  const std::string received = curl.output.substr(curl.output.find("\r\n\r\n") + 4);
  EXPECT_EQ(received, "GET /echo?b HTTP/1.1\r\nuser-agent: probe\r\naccept: */*\r\nx-keep: 1\r\nhost: 127.0.0.1:" +
                          std::to_string(origin.port()) + "\r\ncontent-length: 0");
}

TEST_F(ProxyAdmission, AnswersWithoutBodiesLoseTheirLengthAndStreamedAnswersPassWhole) {
  const auto base = std::vector<std::string>{"--proxy", "http://" + proxy->address(), "--proxy-user", curl_login()};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = base;
    all.insert(all.end(), more.begin(), more.end());
    return run_curl(all);
  };
  const CurlResult empty = with({"-i", origin_url + "/status204"});
  EXPECT_TRUE(empty.output.starts_with("HTTP/1.1 204 No Content\r\n")) << empty.output;
  EXPECT_EQ(empty.output.find("content-length"), std::string::npos) << empty.output;
  const CurlResult head = with({"-I", origin_url + "/bytes?n=10"});
  EXPECT_EQ(head.output.find("content-length"), std::string::npos) << head.output;
  const CurlResult chunked = with({"-o", "/dev/null", "-w", "%{size_download}", origin_url + "/chunked?n=3000000"});
  EXPECT_EQ(chunked.output, "3000000");
  const CurlResult cut = with({"-o", "/dev/null", "-w", "%{size_download}", origin_url + "/cut"});
  EXPECT_NE(cut.status, 0);
  EXPECT_EQ(cut.output, "10");
}

TEST_F(ProxyAdmission, ANameWithAPrivateAnswerBesideAPublicOneIsRefused) {
  resolver->set("mixed.example", addresses({"93.184.216.34", "10.0.0.1"}));
  const std::string answer =
      answer_to("GET http://mixed.example/ HTTP/1.1\r\nHost: mixed.example\r\n" + authorization_line() + "\r\n");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 403 Forbidden");
}

}  // namespace
}  // namespace brackmoor::browser::testing
