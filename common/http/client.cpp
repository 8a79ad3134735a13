#include "common/http/http_client.h"

#include "common/http/connection.h"
#include "common/http/connection_pool.h"
#include "common/http/http_error_text.h"
#include "common/http/request_target.h"
#include "common/http/response_state.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <string_view>
#include <utility>

namespace brackmoor::common::http {

namespace client_texts {
constexpr std::string_view kTlsSetup = "could not set up TLS";
constexpr std::string_view kInvalidUrl = "invalid URL";
constexpr std::string_view kInvalidRequest = "invalid request";
constexpr std::string_view kSendRequest = "send request";
}  // namespace client_texts

namespace {

class HttpClient final : public Client {
 public:
  HttpClient(ClientOptions options, boost::asio::ssl::context tls)
      : options_(options), tls_(std::move(tls)), pool_(std::make_shared<detail::ConnectionPool>(options.max_idle_per_host)) {}

  // Client
  async::Task<std::expected<Response, HttpError>> send(Request request) override;

 private:
  ClientOptions options_;
  boost::asio::ssl::context tls_;
  std::shared_ptr<detail::ConnectionPool> pool_;
};

async::Task<std::expected<Response, HttpError>> HttpClient::send(Request request) {
  namespace texts = client_texts;
  // Keeps the TLS context alive while the request runs.
  auto self = shared_from_this();
  const std::string failed(detail::kRequestFailed);

  auto target = detail::parse_request_target(request.url);
  if (!target) co_return std::unexpected(detail::http_error({failed, std::string(texts::kInvalidUrl), target.error()}));
  auto head = detail::build_request_head(request, *target);
  if (!head) co_return std::unexpected(detail::http_error({failed, std::string(texts::kInvalidRequest), head.error()}));
  const bool head_request = request.method == "HEAD";
  const bool reusable = !detail::request_asks_to_close(request);
  static const std::string kNoBody;
  const std::string& body = request.body ? *request.body : kNoBody;

  std::unique_ptr<detail::Connection> connection = pool_->take(target->pool_key);
  for (;;) {
    // A kept connection the server closed meanwhile fails before any byte
    // of an answer; the request then goes once more on a fresh connection.
    const bool reused = connection != nullptr;
    if (!reused) {
      auto opened = co_await detail::open_connection(*target, tls_);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      connection = std::move(*opened);
    }
    const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(*head), boost::asio::buffer(body)};
    auto [write_error, written] = co_await connection->write(buffers);
    if (write_error) {
      detail::throw_if_aborted(write_error);
      connection.reset();
      if (reused) continue;
      co_return std::unexpected(detail::http_error({failed, std::string(texts::kSendRequest)}, write_error));
    }
    auto state = std::make_unique<Response::State>(std::move(connection), pool_, options_, head_request, reusable);
    auto outcome = co_await state->read_head();
    if (!outcome) {
      if (reused && outcome.error().nothing_received) continue;
      co_return std::unexpected(std::move(outcome.error().error));
    }
    co_return Response(std::move(state));
  }
}

}  // namespace

std::expected<std::shared_ptr<Client>, HttpError> Client::create(ClientOptions options) {
  const auto setup_failure = [](const boost::system::error_code& error) {
    return std::unexpected(detail::http_error({std::string(client_texts::kTlsSetup)}, error));
  };
  try {
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
    boost::system::error_code error;
    tls.set_verify_mode(boost::asio::ssl::verify_peer, error);
    if (error) return setup_failure(error);
    // The system's trust store; SSL_CERT_FILE and SSL_CERT_DIR override it.
    tls.set_default_verify_paths(error);
    if (error) return setup_failure(error);
    if (SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION) != 1) {
      return setup_failure(boost::system::error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category()));
    }
    return std::make_shared<HttpClient>(options, std::move(tls));
  } catch (const boost::system::system_error& failure) {
    return setup_failure(failure.code());
  }
}

}  // namespace brackmoor::common::http
