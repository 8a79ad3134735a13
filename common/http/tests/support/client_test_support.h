// Shared pieces of the HTTP client's tests: a real run time with a client,
// requests, and reading a body to its end.
#pragma once

#include "common/async/task.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/http/http_client.h"

#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace brackmoor::common::http {

/// Prints the causes, for test failure messages.
void PrintTo(const HttpError& error, std::ostream* out);

namespace testing {

/// A GET request for `url` without headers.
Request get_request(std::string url);

/// The body read to its end, or the first failure. Every piece is also
/// appended to `collected` as it arrives (when given), so another coroutine
/// on the same strand can watch the body grow.
async::Task<std::expected<std::string, HttpError>> read_body(Response& response, std::string* collected = nullptr);

/// An answer that announces ten body bytes and sends the first three, "abc".
inline constexpr const char* kUnfinishedAnswer = "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc";

/// Sends a GET for `url` and reads the first piece of the body, which must
/// be "abc" (see kUnfinishedAnswer); none, the test failed, otherwise.
async::Task<std::optional<Response>> send_and_read_abc(Client& client, std::string url);

/// A real run time; clients made here go before it.
class HttpClientTest : public async::testing::AsyncTest {
 protected:
  /// A new client; fails the test when the client cannot be made.
  std::shared_ptr<Client> make_client(ClientOptions options = {});
};

}  // namespace testing
}  // namespace brackmoor::common::http
