/*
 * Sends one approved request and returns its answer or a failure reduced to a kind, so texts from
 * the client, source or sink are not passed on. send_secret_https_request checks the request,
 * takes a permit and runs run_approved_exchange under a time limit. The exchange loads an upload
 * wholly into memory, sends, refuses a redirect, and passes the response to read_into_download or
 * read_into_memory, which count the bytes as they arrive. The permit is held across all of this,
 * so permits bound how many exchanges run at once.
 */
#include "secret-https/transport/https_transport.h"

#include "common/async/timeouts.h"
#include "common/crypto/crypto.h"
#include "common/http/http_client.h"
#include "common/http/http_error_text.h"
#include "secret-https/transport/approved_upload_stream.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::secret_https {

namespace {

using Outcome = std::expected<ApprovedHttpsResponse, HttpsTransportError>;
using Kind = HttpsTransportErrorKind;

constexpr std::size_t kFewestTransportPermits = 1;
constexpr std::size_t kMostTransportPermits = 64;
constexpr std::uint64_t kLargestTransferBytes = 536'870'912;
constexpr std::uint64_t kLargestTextBodyBytes = 1'048'576;
// Applies to responses kept in memory whatever the request's byte_limit says, as that one bounds
// only the body sent.
constexpr std::uint64_t kLargestKeptResponseBytes = 1'048'576;
constexpr std::chrono::nanoseconds kShortestTimeLimit = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds kLongestTimeLimit = std::chrono::seconds(120);
constexpr std::string_view kHttpsScheme = "https://";

std::unexpected<HttpsTransportError> transport_failure(HttpsTransportError error) {
  return std::unexpected(std::move(error));
}

std::uint64_t approved_body_length(const HttpsBody& body) {
  if (const auto* text = std::get_if<std::string>(&body)) return text->size();
  if (const auto* upload = std::get_if<HttpsUpload>(&body)) return upload->approved_length;
  return 0;
}

/// Steps before the permit: the limits, the target and its URL, the
/// content type and the body's size. The URL on success.
std::expected<std::string, HttpsTransportError> check_approved_request(const ApprovedHttpsRequest& request) {
  // Both ends count: 1 s and 120 s pass. A zero time_limit or byte_limit, the struct's defaults,
  // is refused, so callers must set both.
  const bool timed = request.time_limit >= kShortestTimeLimit && request.time_limit <= kLongestTimeLimit;
  const bool bounded = request.byte_limit >= 1 && request.byte_limit <= kLargestTransferBytes;
  if (!timed || !bounded) return transport_failure(Kind::InvalidRequest);
  if (!is_valid_https_request(request.target)) return transport_failure(Kind::InvalidRequest);
  // Stricter about hosts than the check before it: "API.example.com" passes there and is refused
  // here.
  auto url = https_target_url(request.target);
  if (!url) return url;
  if (!is_http_method_token(request.target.method)) return transport_failure(Kind::InvalidRequest);
  if (auto valid = validate_https_content_type(request.content_type); !valid) {
    return transport_failure(valid.error());
  }
  // A null source has to stop here, since the stream reads through it unchecked.
  if (const auto* upload = std::get_if<HttpsUpload>(&request.body); upload != nullptr && !upload->source) {
    return transport_failure(Kind::InvalidRequest);
  }
  const std::uint64_t length = approved_body_length(request.body);
  const bool text = std::holds_alternative<std::string>(request.body);
  // Text has the tighter cap: 1,048,577 bytes are refused as text under a byte_limit of 2,000,000
  // but pass as an upload.
  if (length > kLargestTransferBytes || length > request.byte_limit || (text && length > kLargestTextBodyBytes)) {
    return transport_failure(Kind::ByteLimit);
  }
  return url;
}

/// The response's content type when it is plain printable ASCII (tabs
/// allowed), else empty.
std::string kept_content_type(const common::http::Response& response) {
  auto value = response.header("content-type");
  if (!value) return {};
  const bool plain = std::ranges::all_of(*value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 && byte <= 0x7E) || byte == '\t';
  });
  return plain ? std::move(*value) : std::string();
}

/// The declared "Content-Length", when it is a plain decimal number.
std::optional<std::uint64_t> declared_body_length(const common::http::Response& response) {
  const auto value = response.header("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  const char* end = value->data() + value->size();
  const auto [stop, error] = std::from_chars(value->data(), end, length);
  // A sign, a blank, a list such as "5, 5" or a number over 64 bits gives no length. The readers
  // then go without the early refusal and rely on their running count.
  if (error != std::errc() || stop != end) return std::nullopt;
  return length;
}

/// The whole upload, read through the approved stream: exactly the approved
/// length, or FileTransfer.
common::async::Task<std::expected<std::string, HttpsTransportError>> read_approved_upload(HttpsUpload upload) {
  auto stream = approved_upload_stream(std::move(upload.source), upload.approved_length);
  std::string body;
  body.reserve(static_cast<std::size_t>(upload.approved_length));
  for (;;) {
    auto reading = stream.next();
    auto item = co_await std::move(reading);
    if (!item) co_return body;
    // The IoFailure is dropped here: too short, too long and a read error all become FileTransfer.
    if (!*item) co_return transport_failure(Kind::FileTransfer);
    body.append(**item);
  }
}

/// Writes all of `chunk`, repeating partial writes; FileTransfer when
/// the sink fails or accepts nothing.
common::async::Task<std::expected<void, HttpsTransportError>> write_whole_chunk(DownloadSink& sink,
                                                                                std::string_view chunk) {
  auto rest = std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size());
  while (!rest.empty()) {
    auto writing = sink.write(rest);
    auto written = co_await std::move(writing);
    // Accepting 0 bytes would repeat this loop without progress, and a count above what is left
    // would take subspan out of range. With 10 bytes to go and 4 accepted, the next write gets the
    // last 6.
    if (!written || *written == 0 || *written > rest.size()) co_return transport_failure(Kind::FileTransfer);
    rest = rest.subspan(*written);
  }
  co_return std::expected<void, HttpsTransportError>();
}

common::async::Task<Outcome> read_into_download(common::http::Response response, HttpsDownloadTarget target) {
  const std::uint16_t status = response.status();
  // The status is judged before the sink is touched, so a refused answer leaves the download as it
  // was.
  if (status < 200 || status > 299) co_return transport_failure(HttpsTransportError::download_status(status));
  const std::uint64_t limit = target.byte_limit;
  const auto declared = declared_body_length(response);
  if (limit < 1 || limit > kLargestTransferBytes || (declared && *declared > limit) || !target.sink) {
    co_return transport_failure(Kind::ByteLimit);
  }
  std::string content_type = kept_content_type(response);
  std::uint64_t written = 0;
  for (;;) {
    auto reading = response.next_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return transport_failure(classify_https_failure(chunk.error()));
    if (!*chunk) break;
    // Checked before the write: at a limit of 10 with 8 written, a chunk of 3 ends the transfer
    // and the sink keeps the first 8 bytes. Callers may use the sink's content only on success.
    if (written + (*chunk)->size() > limit) co_return transport_failure(Kind::ByteLimit);
    // The chunk and the sink must stay alive in this frame while the write is awaited, as the
    // writer holds only a view and a reference to them.
    auto writing = write_whole_chunk(*target.sink, **chunk);
    if (auto wrote = co_await std::move(writing); !wrote) co_return transport_failure(wrote.error());
    written += (*chunk)->size();
  }
  // Success is reported only after the flush, so a failed flush fails the whole download.
  auto flushing = target.sink->flush();
  if (auto flushed = co_await std::move(flushing); !flushed) co_return transport_failure(Kind::FileTransfer);
  co_return ApprovedHttpsResponse{std::move(content_type), std::nullopt, written, status, true};
}

common::async::Task<Outcome> read_into_memory(common::http::Response response) {
  const std::uint16_t status = response.status();
  const auto declared = declared_body_length(response);
  if (declared && *declared > kLargestKeptResponseBytes) co_return transport_failure(Kind::ByteLimit);
  std::string content_type = kept_content_type(response);
  std::string body;
  if (declared) body.reserve(static_cast<std::size_t>(*declared));
  for (;;) {
    auto reading = response.next_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return transport_failure(classify_https_failure(chunk.error()));
    if (!*chunk) break;
    // Needed even after the check of the declared length, which may be absent or understated.
    if (body.size() + (*chunk)->size() > kLargestKeptResponseBytes) co_return transport_failure(Kind::ByteLimit);
    body.append(**chunk);
  }
  const std::uint64_t bytes = body.size();
  // A status such as 404 is an answer here, with success false and its body, not an error as it is
  // for a download.
  co_return ApprovedHttpsResponse{std::move(content_type), std::move(body), bytes, status,
                                  status >= 200 && status <= 299};
}

/// The request itself, from building it to the end of its body.
common::async::Task<Outcome> run_approved_exchange(std::shared_ptr<common::http::Client> client,
                                                   ApprovedHttpsRequest request, std::string url) {
  // The client is only ever handed an HTTPS URL.
  if (!url.starts_with(kHttpsScheme)) co_return transport_failure(Kind::InvalidRequest);
  common::http::Request outgoing;
  outgoing.method = request.target.method;
  outgoing.url = std::move(url);
  if (request.content_type) {
    if (!check_header_value(*request.content_type)) co_return transport_failure(Kind::InvalidRequest);
    outgoing.headers.push_back({"Content-Type", *request.content_type, false});
  }
  if (auto authorization = request.authorization.header_value()) {
    outgoing.headers.push_back({"Authorization", *authorization, true});
    // The wipe has to follow the push, since the header entry is built from this string.
    common::crypto::wipe_string(*authorization);
  }
  if (auto* text = std::get_if<std::string>(&request.body)) {
    outgoing.body = std::move(*text);
  } else if (auto* upload = std::get_if<HttpsUpload>(&request.body)) {
    // The client frames the body with its length, which the stream holds to
    // exactly the approved length.
    auto reading = read_approved_upload(std::move(*upload));
    auto body = co_await std::move(reading);
    // Comes before send, so a source of the wrong size means that no request goes out.
    if (!body) co_return transport_failure(body.error());
    outgoing.body = std::move(*body);
  }

  auto sending = client->send(std::move(outgoing));
  auto sent = co_await std::move(sending);
  if (!sent) co_return transport_failure(classify_https_failure(sent.error()));
  common::http::Response response = std::move(*sent);
  // Dropped unread: the connection closes with it.
  if (response.status() >= 300 && response.status() <= 399) co_return transport_failure(Kind::RedirectBlocked);
  if (request.download_target) {
    auto reading = read_into_download(std::move(response), std::move(*request.download_target));
    co_return co_await std::move(reading);
  }
  auto reading = read_into_memory(std::move(response));
  co_return co_await std::move(reading);
}

}  // namespace

HttpsTransport::HttpsTransport(std::shared_ptr<common::http::Client> client, common::async::Semaphore permits)
    : client_(std::move(client)), permits_(std::move(permits)) {}

std::size_t HttpsTransport::free_permits() const { return permits_.available(); }

std::size_t HttpsTransport::permits() const { return permits_.capacity(); }

// Refuses a permit count outside 1 to 64 before building a client; a client that cannot be built
// is reported as Transport.
std::expected<HttpsTransport, HttpsTransportError> new_https_transport(
    std::size_t permits, common::async::BlockingPool* trust_store_reader) {
  if (permits < kFewestTransportPermits || permits > kMostTransportPermits) {
    return transport_failure(Kind::InvalidRequest);
  }
  common::http::ClientOptions options;
  // Every request opens its own connection and closes it at its end.
  options.max_idle_per_host = 0;
  options.trust_store_reader = trust_store_reader;
  auto client = common::http::Client::create(options);
  if (!client) return transport_failure(Kind::Transport);
  return HttpsTransport(std::move(*client), common::async::Semaphore(permits));
}

std::expected<HttpsTransport, HttpsTransportError> default_https_transport(
    common::async::BlockingPool* trust_store_reader) {
  return new_https_transport(kDefaultHttpsPermits, trust_store_reader);
}

common::async::Task<std::expected<ApprovedHttpsResponse, HttpsTransportError>> send_secret_https_request(
    HttpsTransport transport, ApprovedHttpsRequest request) {
  // The checks come first: a refused request uses no permit and reads nothing from its upload
  // source.
  auto url = check_approved_request(request);
  if (!url) co_return transport_failure(url.error());
  // Does not wait: with no permit free the caller gets ActiveLimit at once. The permit lives in
  // this frame until the exchange has ended.
  auto permit = transport.permits_.try_acquire();
  if (!permit) co_return transport_failure(Kind::ActiveLimit);
  // The clock starts after the permit is taken and covers reading the upload, sending and reading
  // the response.
  const auto deadline = std::chrono::steady_clock::now() + request.time_limit;
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) co_return transport_failure(Kind::TimedOut);
  auto exchange = run_approved_exchange(transport.client_, std::move(request), std::move(*url));
  auto bounded = common::async::with_timeout(std::move(exchange), left);
  auto outcome = co_await std::move(bounded);
  // Two results are nested: an absent outer one is the timeout, the inner one is the exchange's
  // own answer or failure.
  if (!outcome) co_return transport_failure(Kind::TimedOut);
  co_return std::move(*outcome);
}

// The timeout flag is asked first, so a timeout while reading the body is TimedOut rather than
// FileTransfer. Only the first cause is compared, after a check that there is one, since front()
// on an empty list is undefined.
HttpsTransportErrorKind classify_https_failure(const common::http::HttpError& failure) {
  if (failure.timed_out) return Kind::TimedOut;
  if (!failure.causes.empty() && failure.causes.front() == common::http::detail::kResponseBodyFailed) {
    return Kind::FileTransfer;
  }
  return Kind::Transport;
}

}  // namespace brackmoor::secret_https
