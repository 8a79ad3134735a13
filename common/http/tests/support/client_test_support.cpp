/*
 * Drives the HTTP client one body piece at a time and reports what goes wrong as test failures or
 * returned errors. read_body() goes on to the end or the first error, while send_and_read_abc()
 * stops after one piece and hands back the response with its body still open.
 */
#include "common/http/tests/support/client_test_support.h"

#include <utility>

namespace brackmoor::common::http {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HttpError. Causes a and b with a timeout print as HttpError{a / b; timed out}.
void PrintTo(const HttpError& error, std::ostream* out) {
  *out << "HttpError{";
  for (std::size_t i = 0; i < error.causes.size(); ++i) *out << (i == 0 ? "" : " / ") << error.causes[i];
  *out << (error.timed_out ? "; timed out}" : "}");
}

namespace testing {

Request get_request(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

async::Task<std::expected<std::string, HttpError>> read_body(Response& response, std::string* collected) {
  std::string body;
  for (;;) {
    auto piece = co_await response.next_chunk();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    // The outer layer carries an error, the inner one is empty at the end of the body.
    if (!*piece) co_return body;
    EXPECT_FALSE((*piece)->empty()) << "a piece has at least one byte";
    body += **piece;
    if (collected != nullptr) *collected += **piece;
  }
}

async::Task<std::optional<Response>> send_and_read_abc(Client& client, std::string url) {
  auto response = co_await client.send(get_request(std::move(url)));
  if (!response) {
    ADD_FAILURE() << ::testing::PrintToString(response.error());
    co_return std::nullopt;
  }
  auto first = co_await response->next_chunk();
  if (!first || !*first || **first != "abc") {
    ADD_FAILURE() << "the first piece is not \"abc\"";
    co_return std::nullopt;
  }
  co_return std::optional<Response>(std::move(*response));
}

std::shared_ptr<Client> HttpClientTest::make_client(ClientOptions options) {
  auto client = Client::create(options);
  // The message is evaluated only when the check fails, so error() is not called on a client that
  // was made.
  EXPECT_TRUE(client.has_value()) << ::testing::PrintToString(client.error());
  return client ? *client : nullptr;
}

}  // namespace testing
}  // namespace brackmoor::common::http
