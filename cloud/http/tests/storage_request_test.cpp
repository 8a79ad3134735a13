#include "cloud/http/storage_request.h"

#include "cloud/http/storage_exchange.h"
#include "cloud/http/storage_rules.h"
#include "common/async/cancellation_token.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/http/http_client.h"
#include "common/json/json.h"
#include "common/url/url.h"
#include "tests/fakes/fake_model_server.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brackmoor::cloud {
namespace {

namespace bj = boost::json;
using brackmoor::testing::FakeModelServer;
using brackmoor::testing::FakeServerOptions;
using common::async::CancellationToken;
using common::async::Task;
using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::start_here;
using Outcome = std::expected<StorageResponse, CloudError>;

CloudConfig connection_with_token(CloudKind kind, std::string token) {
  CloudConfig connection;
  connection.id = "c1";
  connection.type = kind;
  connection.name = "Drive";
  connection.token = std::move(token);
  return connection;
}

common::url::Url request_url(std::string_view text) {
  auto parsed = common::url::parse_url(text);
  if (!parsed) throw std::runtime_error("test URL does not parse: " + std::string(text));
  return *parsed;
}

std::vector<std::pair<std::string, std::string>> header_pairs(const common::http::Request& request) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& header : request.headers) pairs.emplace_back(header.name, header.value);
  return pairs;
}

TEST(BuildStorageRequest, BearerTokenThenTheCallersHeaders) {
  const auto url = request_url("https://api.box.com/2.0/files/1");
  struct Case {
    std::string token;
    HeaderMap headers;
    std::vector<std::pair<std::string, std::string>> sent;
  };
  const std::vector<Case> cases = {
      {"", {}, {}},
      {"tok\tx", {}, {{"authorization", "Bearer tok\tx"}}},
      {"tok",
       {{"if-match", "\"e1\""}, {"content-type", "text/plain"}},
       {{"authorization", "Bearer tok"}, {"if-match", "\"e1\""}, {"content-type", "text/plain"}}},
      // A later header of the same name (any case) replaces the earlier one in its place.
      {"tok",
       {{"content-type", "a"}, {"x-b", "1"}, {"Content-Type", "b"}},
       {{"authorization", "Bearer tok"}, {"content-type", "b"}, {"x-b", "1"}}},
      {"tok", {{"Authorization", "Bearer other"}}, {{"authorization", "Bearer other"}}},
      {"", {{"dropbox-api-select-user", ""}}, {{"dropbox-api-select-user", ""}}},
  };
  for (const Case& c : cases) {
    const auto request =
        build_storage_request(connection_with_token(CloudKind::Box, c.token), "PUT", url, c.headers, "body");
    ASSERT_TRUE(request) << c.token;
    EXPECT_EQ(request->method, "PUT");
    EXPECT_EQ(request->url, "https://api.box.com/2.0/files/1");
    EXPECT_EQ(request->body, std::optional<std::string>("body"));
    EXPECT_EQ(header_pairs(*request), c.sent) << c.token;
    for (const auto& header : request->headers) {
      // The token's own header is kept out of error texts; a caller's is as the caller marked it.
      EXPECT_EQ(header.sensitive, header.value == "Bearer " + c.token) << header.name;
    }
  }
}

TEST(BuildStorageRequest, RefusesWhatCannotBeSent) {
  const auto url = request_url("https://api.box.com/2.0/files/1");
  struct Case {
    std::string token;
    HeaderMap headers;
    CloudErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"tok\nx-evil: 1", {}, CloudErrorKind::InvalidCredential},
      {std::string("tok\0", 4), {}, CloudErrorKind::InvalidCredential},
      {"tok\x7F", {}, CloudErrorKind::InvalidCredential},
      {"tok", {{"if-match", "\"e\r\nx: y\""}}, CloudErrorKind::ProtocolFailed},
      {"tok", {{"bad name", "v"}}, CloudErrorKind::ProtocolFailed},
      {"", {{"", "v"}}, CloudErrorKind::ProtocolFailed},
  };
  for (const Case& c : cases) {
    const auto request =
        build_storage_request(connection_with_token(CloudKind::Box, c.token), "GET", url, c.headers, std::nullopt);
    ASSERT_FALSE(request) << c.token;
    EXPECT_EQ(request.error(), CloudError(c.kind)) << c.token;
  }
}

TEST(DecodeJsonAnswer, OneObjectOrUndecodable) {
  struct Case {
    std::string_view body;
    std::optional<std::string_view> object;
  };
  // The outermost object is level 1: 128 levels are read, 129 are not.
  const std::string deep_ok = "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}";
  const std::string too_deep = "{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}";
  const std::vector<Case> cases = {
      {"", "{}"},
      {"{}", "{}"},
      {"{\"b\":1,\"a\":[true,null]} \t\r\n", "{\"b\":1,\"a\":[true,null]}"},
      {deep_ok, deep_ok},
      {too_deep, std::nullopt},
      {"[]", std::nullopt},
      {"42", std::nullopt},
      {"\"x\"", std::nullopt},
      {"{} x", std::nullopt},
      {"{}{}", std::nullopt},
      {"{\"a\":1,\"a\":2}", std::nullopt},
      {"{\"a\":\"\xC3\"}", std::nullopt},
      {"{\"a\":1,}", std::nullopt},
      {" ", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_json_answer(c.body);
    ASSERT_EQ(decoded.has_value(), c.object.has_value()) << c.body;
    if (decoded) {
      EXPECT_EQ(common::json::to_string(bj::value(*decoded)), *c.object) << c.body;
    } else {
      EXPECT_EQ(fmt_cloud_error(decoded.error()), "The cloud response could not be decoded.") << c.body;
    }
  }
}

TEST(DropboxRpcCall, PostsTheArgumentToTheFilesEndpoint) {
  const bj::object argument{{"path", "/b"}, {"recursive", false}, {"a", bj::array{1, "\xC3\xBC"}}};
  const DropboxCall call = dropbox_rpc_call("list_folder", argument);
  EXPECT_EQ(call.url, "https://api.dropboxapi.com/2/files/list_folder");
  ASSERT_EQ(call.headers.size(), 2u);
  EXPECT_EQ(call.headers[0].name, "content-type");
  EXPECT_EQ(call.headers[0].value, "application/json");
  EXPECT_EQ(call.headers[1].name, "dropbox-api-select-user");
  EXPECT_EQ(call.headers[1].value, "");
  EXPECT_EQ(call.body, "{\"path\":\"/b\",\"recursive\":false,\"a\":[1,\"\xC3\xBC\"]}");
  EXPECT_TRUE(check_api_url(CloudKind::Dropbox, dropbox_rpc_call("delete_v2", {}).url));
}

bj::object exchange_step(std::string_view path, bj::object reply) {
  return bj::object{{"expect", bj::object{{"method", "GET"}, {"path", path}}}, {"reply", std::move(reply)}};
}

class StorageExchange : public common::async::testing::AsyncTest {
 public:
  static void SetUpTestSuite() { certs = new brackmoor::testing::TrustedTestCertificates("brackmoor-cloud-http"); }
  static void TearDownTestSuite() { delete certs; }

  static FakeModelServer serve(bj::array steps) {
    FakeServerOptions options;
    options.tls_dir = certs->dir();
    auto started = FakeModelServer::start(bj::object{{"steps", std::move(steps)}}, options);
    if (!started) throw std::runtime_error(started.error());
    return std::move(*started);
  }

  /// The request of `connection` to `path` on the fake, as send_request
  /// builds it once the URL is accepted.
  static common::http::Request request_to(const FakeModelServer& fake, std::string_view path,
                                          const CloudConfig& connection, HeaderMap headers = {}) {
    auto request = build_storage_request(connection, "GET", request_url(fake.base_url() + std::string(path)),
                                         std::move(headers), std::nullopt);
    if (!request) throw std::runtime_error("test request refused");
    return std::move(*request);
  }

  Outcome exchange(common::http::Request request, bool follow = false, CancellationToken cancel = {}) {
    return run(detail::exchange_storage_request(*client, std::move(request), std::move(cancel), follow));
  }

  static brackmoor::testing::TrustedTestCertificates* certs;
  std::shared_ptr<common::http::Client> client = *common::http::Client::create();
};

brackmoor::testing::TrustedTestCertificates* StorageExchange::certs = nullptr;

TEST_F(StorageExchange, ReturnsTheBodyAndTheEtagRevision) {
  const CloudConfig with_token = connection_with_token(CloudKind::Box, "tok");
  const CloudConfig without_token = connection_with_token(CloudKind::Box, "");
  auto fake = serve(bj::array{
      bj::object{
          {"expect", bj::object{{"method", "GET"},
                                {"path", "/a"},
                                {"headers", bj::object{{"authorization", "Bearer tok"}, {"if-match", "\"e\""}}}}},
          {"reply", bj::object{{"status", 200}, {"headers", bj::object{{"etag", "\"v1\""}}}, {"body", "{}"}}}},
      bj::object{
          {"expect", bj::object{{"method", "GET"}, {"path", "/b"}, {"absentHeaders", bj::array{"authorization"}}}},
          {"reply", bj::object{{"status", 204}}}},
      exchange_step("/c", bj::object{{"headers", bj::object{{"etag", "\"\xC3\xA9\""}}}, {"body", "x"}}),
  });
  auto first = exchange(request_to(fake, "/a", with_token, {{"if-match", "\"e\""}}));
  ASSERT_TRUE(first) << fmt_cloud_error(first.error());
  EXPECT_EQ(first->body, "{}");
  EXPECT_EQ(first->revision, "\"v1\"");
  auto second = exchange(request_to(fake, "/b", without_token));
  ASSERT_TRUE(second) << fmt_cloud_error(second.error());
  EXPECT_EQ(second->body, "");
  EXPECT_EQ(second->revision, "");
  auto third = exchange(request_to(fake, "/c", with_token));
  ASSERT_TRUE(third) << fmt_cloud_error(third.error());
  EXPECT_EQ(third->body, "x");
  EXPECT_EQ(third->revision, "");
}

TEST_F(StorageExchange, MapsFailedStatusesAfterReadingTheirBodies) {
  struct Case {
    int status;
    bool follow;
    CloudError error;
  };
  const std::vector<Case> cases = {
      {202, false, CloudErrorKind::ProviderPreparing},
      {401, false, CloudErrorKind::TokenExpired},
      {409, false, CloudErrorKind::RemoteChanged},
      {412, false, CloudErrorKind::RemoteChanged},
      {500, false, CloudError::request_failed(500)},
      {403, true, CloudError::request_failed(403)},
      // Not followed without the flag: an ordinary failed status.
      {302, false, CloudError::request_failed(302)},
  };
  bj::array steps;
  for (const Case& c : cases) {
    steps.push_back(exchange_step("/s", bj::object{{"status", c.status},
                                                   {"headers", bj::object{{"location", "https://dl.boxcloud.com/x"}}},
                                                   {"body", "{\"error\":\"provider text\"}"}}));
  }
  auto fake = serve(std::move(steps));
  const CloudConfig connection = connection_with_token(CloudKind::Box, "tok");
  for (const Case& c : cases) {
    auto outcome = exchange(request_to(fake, "/s", connection), c.follow);
    ASSERT_FALSE(outcome) << c.status;
    EXPECT_EQ(outcome.error(), c.error) << c.status;
  }
}

TEST_F(StorageExchange, RefusesRedirectsOutsideTheStorageHosts) {
  struct Case {
    int status;
    std::optional<std::string_view> location;
  };
  const std::vector<Case> cases = {
      {302, std::nullopt},
      // Relative: resolved against the loopback request, which is no storage host.
      {302, "/elsewhere"},
      {301, "https://evil-sharepoint.com/x"},
      {307, "http://dl.boxcloud.com/x"},
      {308, "https://dl.boxcloud.com:8443/x"},
      {303, "https://user:pass@dl.boxcloud.com/x"},
      {302, "https://dl.boxcloud.com/\xC3\xA9"},
  };
  bj::array steps;
  for (const Case& c : cases) {
    bj::object headers;
    if (c.location) headers["location"] = *c.location;
    steps.push_back(exchange_step("/r", bj::object{{"status", c.status}, {"headers", std::move(headers)}}));
  }
  auto fake = serve(std::move(steps));
  const CloudConfig connection = connection_with_token(CloudKind::Box, "tok");
  for (const Case& c : cases) {
    auto outcome = exchange(request_to(fake, "/r", connection), true);
    ASSERT_FALSE(outcome) << c.location.value_or("(none)");
    EXPECT_EQ(fmt_cloud_error(outcome.error()), "Cloud download redirected to an unsupported host.")
        << c.location.value_or("(none)");
  }
  EXPECT_EQ(fake.requests().size(), cases.size());
}

TEST_F(StorageExchange, HoldsAnswersToTheLimit) {
  const std::string announced_over =
      "HTTP/1.1 500 Internal Server Error\r\ncontent-length: 26214401\r\nconnection: close\r\n\r\nxx";
  auto fake = serve(bj::array{
      exchange_step("/exact", bj::object{{"repeatData", "a"}, {"count", kStorageAnswerLimit}}),
      exchange_step("/streamed",
                    bj::object{{"chunks", bj::array{bj::object{{"repeatData", "a"}, {"count", kStorageAnswerLimit - 1}},
                                                    bj::object{{"data", "bc"}}}}}),
      exchange_step("/announced", bj::object{{"raw", announced_over}}),
  });
  const CloudConfig connection = connection_with_token(CloudKind::Box, "tok");
  auto exact = exchange(request_to(fake, "/exact", connection));
  ASSERT_TRUE(exact) << fmt_cloud_error(exact.error());
  EXPECT_EQ(exact->body.size(), kStorageAnswerLimit);
  for (const std::string_view path : {"/streamed", "/announced"}) {
    auto outcome = exchange(request_to(fake, path, connection));
    ASSERT_FALSE(outcome) << path;
    EXPECT_EQ(fmt_cloud_error(outcome.error()), "Files must be at most 25 MB.") << path;
  }
}

TEST_F(StorageExchange, TransportFailuresAndCancellation) {
  auto fake = serve(bj::array{
      exchange_step("/reset", bj::object{{"chunks", bj::array{bj::object{{"data", "a"}}, bj::object{{"data", "b"}}}},
                                         {"resetAfterChunks", 1}}),
      exchange_step("/stall", bj::object{{"stall", true}}),
      exchange_step("/body", bj::object{{"chunks", bj::array{bj::object{{"data", "a"}}, bj::object{{"data", "b"}}}},
                                        {"stallAfterChunks", 1}}),
  });
  const CloudConfig connection = connection_with_token(CloudKind::Box, "tok");
  auto reset = exchange(request_to(fake, "/reset", connection));
  ASSERT_FALSE(reset);
  EXPECT_EQ(fmt_cloud_error(reset.error()), "Cloud connection or protocol operation failed.");

  for (const std::string_view path : {"/stall", "/body"}) {
    CancellationToken cancel;
    const std::size_t seen = fake.requests().size();
    auto body = [&]() -> Task<void> {
      auto sending = detail::exchange_storage_request(*client, request_to(fake, path, connection), cancel, false);
      auto started = co_await start_here(std::move(sending));
      const bool arrived = co_await eventually([&] { return fake.requests().size() == seen + 1; });
      EXPECT_TRUE(arrived);
      cancel.cancel();
      auto outcome = co_await finish(started);
      EXPECT_EQ(outcome, Outcome(std::unexpected(CloudError(CloudErrorKind::Cancelled)))) << path;
    };
    run(body());
  }

  // Nothing listens on the port of a stopped server.
  const std::uint16_t port = fake.port();
  fake.stop();
  common::http::Request request;
  request.url = "https://127.0.0.1:" + std::to_string(port) + "/gone";
  auto refused = exchange(std::move(request));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CloudError(CloudErrorKind::ProtocolFailed));
}

// The steps before any connection: the product's URLs reach only the
// providers' hosts, so these never leave the machine.
TEST_F(StorageExchange, SendRequestRefusesBeforeSending) {
  struct Case {
    CloudConfig connection;
    std::string url;
    bool cancelled;
    CloudErrorKind kind;
  };
  CancellationToken cancelled;
  cancelled.cancel();
  const std::vector<Case> cases = {
      {connection_with_token(CloudKind::Dropbox, "tok"), "https://api.dropboxapi.com/2/files/list_folder", true,
       CloudErrorKind::Cancelled},
      {connection_with_token(CloudKind::Dropbox, "tok\nx"), "https://127.0.0.1/", true, CloudErrorKind::Cancelled},
      {connection_with_token(CloudKind::Dropbox, "tok"), "https://127.0.0.1:1/x", false,
       CloudErrorKind::InvalidEndpoint},
      {connection_with_token(CloudKind::Onedrive, "tok"), "https://graph.microsoft.com:8443/v1.0/me", false,
       CloudErrorKind::InvalidEndpoint},
      {connection_with_token(CloudKind::Ftp, "tok"), "https://api.box.com/2.0/folders/0", false,
       CloudErrorKind::InvalidEndpoint},
      {connection_with_token(CloudKind::Box, "tok\nx"), "https://api.box.com/2.0/folders/0", false,
       CloudErrorKind::InvalidCredential},
  };
  for (const Case& c : cases) {
    auto outcome = run(send_request(c.connection, *client, "GET", c.url, {}, std::nullopt,
                                    c.cancelled ? cancelled : CancellationToken{}, true));
    ASSERT_FALSE(outcome) << c.url;
    EXPECT_EQ(outcome.error(), CloudError(c.kind)) << c.url;
  }
  auto json = run(request_json(connection_with_token(CloudKind::Gdrive, "tok"), *client, "GET",
                               "https://api.box.com/2.0/folders/0", {}, std::nullopt, {}));
  EXPECT_EQ(json.error(), CloudError(CloudErrorKind::InvalidEndpoint));
  auto rpc = run(dropbox_rpc(connection_with_token(CloudKind::Box, "tok"), *client, "list_folder", {}, {}));
  EXPECT_EQ(rpc.error(), CloudError(CloudErrorKind::InvalidEndpoint));
}

}  // namespace
}  // namespace brackmoor::cloud
