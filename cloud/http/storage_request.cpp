#include "cloud/http/storage_request.h"

#include "cloud/http/storage_exchange.h"
#include "cloud/http/storage_rules.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/timeouts.h"
#include "common/json/json.h"
#include "common/text/text.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

namespace brackmoor::cloud {

namespace {

using common::async::CancellationToken;
using common::async::Task;
using StorageClock = std::chrono::steady_clock;

// One network wait of an exchange, raced against the operation's
// cancellation and what is left of the exchange's time: cancellation gives
// Cancelled; the time limit and every failure of the client are transport
// failures.
template <class T>
Task<std::expected<T, CloudError>> storage_network_wait(Task<std::expected<T, common::http::HttpError>> op,
                                                        CancellationToken cancel, StorageClock::time_point deadline) {
  const auto now = StorageClock::now();
  const auto left = deadline > now ? deadline - now : StorageClock::duration::zero();
  auto bounded = common::async::with_timeout(std::move(op), left);
  auto raced = common::async::run_until_cancelled(cancel, std::move(bounded));
  auto outcome = co_await std::move(raced);
  if (!outcome) co_return std::unexpected(CloudError(CloudErrorKind::Cancelled));
  if (!*outcome || !**outcome) co_return std::unexpected(CloudError(CloudErrorKind::ProtocolFailed));
  co_return std::move(**outcome).value();
}

// The whole body of `answer`, chunk by chunk, never past the answer limit
// (a body of exactly the limit is whole).
Task<std::expected<std::string, CloudError>> read_limited_body(common::http::Response& answer, CancellationToken cancel,
                                                               StorageClock::time_point deadline) {
  std::string body;
  for (;;) {
    auto next = answer.next_chunk();
    auto waiting = storage_network_wait(std::move(next), cancel, deadline);
    auto chunk = co_await std::move(waiting);
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) co_return body;
    if ((*chunk)->size() > kStorageAnswerLimit - body.size()) {
      co_return std::unexpected(CloudError(CloudErrorKind::FileTooLarge));
    }
    body.append(**chunk);
  }
}

}  // namespace

namespace detail {

Task<std::expected<StorageResponse, CloudError>> exchange_storage_request(common::http::Client& client,
                                                                          common::http::Request request,
                                                                          CancellationToken cancel,
                                                                          bool follow_storage_redirect) {
  const std::string sent_url = request.url;
  auto deadline = StorageClock::now() + kStorageExchangeLimit;
  auto sending = client.send(std::move(request));
  auto first_wait = storage_network_wait(std::move(sending), cancel, deadline);
  auto first = co_await std::move(first_wait);
  if (!first) co_return std::unexpected(std::move(first.error()));
  common::http::Response answer = std::move(*first);

  if (follow_storage_redirect && is_redirect_status(answer.status())) {
    const auto location = answer.header("location");
    if (!location) co_return std::unexpected(CloudError(CloudErrorKind::RedirectBlocked));
    const auto base = common::url::parse_url(sent_url);
    if (!base) co_return std::unexpected(CloudError(CloudErrorKind::RedirectBlocked));
    const auto target = resolve_redirect_location(*base, *location);
    if (!target || !is_allowed_storage_redirect(*target)) {
      co_return std::unexpected(CloudError(CloudErrorKind::RedirectBlocked));
    }
    {
      // The redirect's own answer is not read: its connection closes here.
      const common::http::Response redirected = std::move(answer);
    }
    // A bare GET: neither the token nor any header of the caller goes to
    // the storage host, and whatever it answers is final.
    common::http::Request bare;
    bare.method = "GET";
    bare.url = target->href();
    deadline = StorageClock::now() + kStorageExchangeLimit;
    auto resending = client.send(std::move(bare));
    auto second_wait = storage_network_wait(std::move(resending), cancel, deadline);
    auto second = co_await std::move(second_wait);
    if (!second) co_return std::unexpected(std::move(second.error()));
    answer = std::move(*second);
  }

  if (const auto length = answer.header("content-length"); length && announces_too_much(*length)) {
    co_return std::unexpected(CloudError(CloudErrorKind::FileTooLarge));
  }
  const std::uint16_t status = answer.status();
  const auto failure = storage_status_error(status);
  if (failure && failure->kind() == CloudErrorKind::ProviderPreparing) co_return std::unexpected(*failure);

  StorageResponse response;
  if (!failure) response.revision = etag_revision(answer.header("etag"));
  auto reading = read_limited_body(answer, cancel, deadline);
  auto body = co_await std::move(reading);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // A provider's error body is read to its end and dropped: none of its
  // text reaches the user.
  if (failure) co_return std::unexpected(*failure);
  response.body = std::move(*body);
  co_return response;
}

}  // namespace detail

std::expected<common::http::Request, CloudError> build_storage_request(const CloudConfig& connection,
                                                                       std::string method, const common::url::Url& url,
                                                                       HeaderMap headers,
                                                                       std::optional<std::string> body) {
  common::http::Request request;
  request.method = std::move(method);
  request.url = url.href();
  if (!connection.token.empty()) {
    if (!is_valid_header_value(connection.token)) return std::unexpected(CloudErrorKind::InvalidCredential);
    request.headers.push_back({"authorization", "Bearer " + connection.token, true});
  }
  for (common::http::Header& header : headers) {
    if (!is_valid_header_name(header.name) || !is_valid_header_value(header.value)) {
      return std::unexpected(CloudErrorKind::ProtocolFailed);
    }
    auto same = std::find_if(request.headers.begin(), request.headers.end(), [&](const common::http::Header& earlier) {
      return common::text::ascii_iequals(earlier.name, header.name);
    });
    if (same != request.headers.end()) {
      same->value = std::move(header.value);
      same->sensitive = header.sensitive;
    } else {
      request.headers.push_back(std::move(header));
    }
  }
  request.body = std::move(body);
  return request;
}

Task<std::expected<StorageResponse, CloudError>> send_request(const CloudConfig& connection,
                                                              common::http::Client& client, std::string method,
                                                              std::string url, HeaderMap headers,
                                                              std::optional<std::string> body, CancellationToken cancel,
                                                              bool follow_storage_redirect) {
  if (cancel.is_cancelled()) co_return std::unexpected(CloudError(CloudErrorKind::Cancelled));
  auto checked = check_api_url(connection.type, url);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto request = build_storage_request(connection, std::move(method), *checked, std::move(headers), std::move(body));
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto exchange =
      detail::exchange_storage_request(client, std::move(*request), std::move(cancel), follow_storage_redirect);
  co_return co_await std::move(exchange);
}

std::expected<boost::json::object, CloudError> decode_json_answer(std::string_view body) {
  if (body.empty()) return boost::json::object{};
  common::json::ParseOptions options;
  options.max_depth = 128;
  options.duplicates = common::json::DuplicateKeys::Reject;
  auto parsed = common::json::parse(body, options);
  if (!parsed || !parsed->is_object()) return std::unexpected(CloudErrorKind::UndecodableResponse);
  return std::move(parsed->as_object());
}

Task<std::expected<boost::json::object, CloudError>> request_json(const CloudConfig& connection,
                                                                  common::http::Client& client, std::string method,
                                                                  std::string url, HeaderMap headers,
                                                                  std::optional<std::string> body,
                                                                  CancellationToken cancel) {
  auto sending = send_request(connection, client, std::move(method), std::move(url), std::move(headers),
                              std::move(body), std::move(cancel), false);
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return decode_json_answer(answer->body);
}

DropboxCall dropbox_rpc_call(std::string_view endpoint, const boost::json::object& argument) {
  DropboxCall call;
  call.url.append("https://").append(kDropboxApiHost).append("/2/files/").append(endpoint);
  call.headers.push_back({"content-type", "application/json", false});
  call.headers.push_back({"dropbox-api-select-user", "", false});
  call.body = common::json::to_string(boost::json::value(argument));
  return call;
}

Task<std::expected<boost::json::object, CloudError>> dropbox_rpc(const CloudConfig& connection,
                                                                 common::http::Client& client, std::string endpoint,
                                                                 boost::json::object argument,
                                                                 CancellationToken cancel) {
  DropboxCall call = dropbox_rpc_call(endpoint, argument);
  auto requesting = request_json(connection, client, "POST", std::move(call.url), std::move(call.headers),
                                 std::move(call.body), std::move(cancel));
  co_return co_await std::move(requesting);
}

}  // namespace brackmoor::cloud
