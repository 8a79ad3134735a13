/*
 * Carries MCP messages over HTTP. An exchange POSTs one message, checks the answer's head, and
 * then reads either a JSON body or an event stream until the matching response turns up. The
 * session id and protocol version learned from answers are kept under a mutex and sent along with
 * later requests, and the background GET is sent only once both are known. Server requests met on
 * either kind of stream are refused by a separate POST. Closing raises a flag, cancels waiting
 * stream reads and sends a DELETE if a session id is held.
 */
#include "mcp/transport/http_transport.h"

#include "common/async/run_until_cancelled.h"
#include "common/async/strand.h"
#include "common/async/timeouts.h"
#include "common/http/http_client.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "common/url/url.h"
#include "mcp/transport/sse_reader.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace brackmoor::mcp {

namespace {

namespace asio = boost::asio;
namespace http = common::http;
using common::async::Task;

// The failure text in exchange spells out 65536, so a change here must be made there too.
constexpr std::size_t kMaxMessageBytes = 65'536;
constexpr std::size_t kMaxHeadBytes = 65'536;
constexpr std::size_t kMaxSessionIdBytes = 512;
constexpr std::size_t kMaxBodyBytes = 2'097'152;
/// The client's own bound on a head stays above ours, so ours decides.
constexpr std::size_t kClientHeadBytes = 1'048'576;
constexpr auto kSideRequestBound = std::chrono::seconds(1);

constexpr const char* kSessionClosedText = "MCP HTTP session is closed.";
constexpr const char* kStreamFailedText = "MCP HTTP response stream failed.";

// Control bytes other than tab are refused, so a value cannot hold a line break that would start
// another header line. Bytes from 0x80 up pass.
bool is_header_value(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) return false;
  }
  return true;
}

// A name needs at least one character, and a space or a colon is refused because it is in neither
// the letter and digit ranges nor the list.
bool is_header_token(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Narrower than is_header_value: tab and bytes above 0x7E are refused too, and 512 bytes is the
// longest id accepted.
bool is_session_id(std::string_view id) {
  if (id.size() > kMaxSessionIdBytes) return false;
  for (char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return false;
  }
  return true;
}

// Lowercasing lets callers compare by prefix, so Application/JSON; charset=utf-8 is still taken as
// JSON. A missing header, or one with control bytes, matches neither known type.
std::string lowered_content_type(const http::Response& response) {
  auto type = response.header("content-type");
  if (!type || !is_header_value(*type)) return {};
  return common::text::ascii_lowered(*type);
}

std::size_t head_bytes(const http::Response& response) {
  std::size_t total = 0;
  for (const auto& header : response.headers()) total += header.name.size() + header.value.size();
  return total;
}

/// The whole body up to the limit, or the failure text.
Task<std::expected<std::string, std::string>> read_limited_body(http::Response& response, std::size_t limit) {
  // An announced length over the limit is refused before any chunk is read. A missing or
  // unparseable one is passed over, since the running check below bounds the body anyway.
  if (auto length = response.header("content-length")) {
    if (auto announced = common::text::parse_u64(*length); announced && *announced > limit) {
      co_return std::unexpected(std::string("MCP HTTP response exceeded the size limit."));
    }
  }
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return std::unexpected(std::string(kStreamFailedText));
    if (!*chunk) co_return body;
    if (body.size() + (*chunk)->size() > limit) {
      co_return std::unexpected(std::string("MCP HTTP response exceeded the size limit."));
    }
    body += **chunk;
  }
}

/// The client's send; a head the client cannot hold is a failed request too.
Task<std::expected<http::Response, http::HttpError>> send_guarded(std::shared_ptr<http::Client> client,
                                                                  http::Request request) {
  try {
    co_return co_await client->send(std::move(request));
  } catch (const std::length_error& error) {
    co_return std::unexpected(http::HttpError{.causes = {error.what()}, .timed_out = false});
  }
}

// Must be owned by a shared_ptr, since exchange, close and start_event_stream call
// shared_from_this. The endpoint, headers, client and executor do not change after construction
// and are read without a lock; the two learned values need state_mutex_, and closed_ is atomic.
class HttpSession final : public McpTransport, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<http::Client> client, std::string endpoint, std::vector<http::Header> headers,
              asio::any_io_executor executor)
      : client_(std::move(client)),
        endpoint_(std::move(endpoint)),
        headers_(std::move(headers)),
        executor_(std::move(executor)) {}

  TransportKind kind() const override { return TransportKind::Http; }

  Task<McpExchangeResult> exchange(bj::object message, std::optional<std::uint64_t> expected_id,
                                   std::string protocol_version) override {
    // Holding self keeps the session alive across the awaits even if the caller drops its pointer.
    auto self = shared_from_this();
    if (closed_.load()) co_return McpExchangeResult::failure(kSessionClosedText);
    // Must be read before the next line moves the message away.
    const bool initialize = text_of(message, "method") == "initialize";
    std::string body = common::json::to_string(bj::value(std::move(message)));
    if (body.size() > kMaxMessageBytes) co_return McpExchangeResult::failure("MCP request exceeds the 65536-byte limit.");
    std::vector<http::Header> headers = headers_;
    headers.push_back({"content-type", "application/json"});
    headers.push_back({"accept", "application/json, text/event-stream"});
    auto [session_id, version] = stored();
    // A version recorded from an earlier initialize wins over the caller's; the argument fills in
    // only while none is stored.
    if (!version && !protocol_version.empty()) version = std::move(protocol_version);
    if (session_id) {
      if (!is_header_value(*session_id)) co_return McpExchangeResult::failure("MCP server returned an invalid session ID.");
      headers.push_back({"mcp-session-id", *session_id});
    }
    if (version) {
      if (!is_header_value(*version)) {
        co_return McpExchangeResult::failure("MCP server returned an invalid protocol version.");
      }
      headers.push_back({"mcp-protocol-version", *version});
    }
    http::Request request{.method = "POST", .url = endpoint_, .headers = std::move(headers), .body = std::move(body)};
    auto sent = co_await send_guarded(client_, std::move(request));
    if (!sent) co_return McpExchangeResult::failure("MCP HTTP request failed.");
    http::Response& response = *sent;
    // Tested ahead of the status, so an answer with a location header fails whatever its status,
    // even 200.
    if (response.header("location")) co_return McpExchangeResult::failure("MCP HTTP redirects are not permitted.");
    if (head_bytes(response) > kMaxHeadBytes) {
      co_return McpExchangeResult::failure("MCP HTTP response metadata exceeded the size limit.");
    }
    const unsigned status = response.status();
    // A 202 ends the exchange here even when expected_id is set, and its body is not read.
    if (status == 202) co_return McpExchangeResult::no_response();
    // A 404 means an expired session only if this request carried an id; without one it falls
    // through to the general status failure. Forgetting the id keeps later requests from sending
    // it again.
    if (status == 404 && session_id) {
      {
        std::lock_guard lock(state_mutex_);
        session_id_.reset();
      }
      co_return McpExchangeResult::failure("MCP server session expired; reconnect before continuing.");
    }
    if (status < 200 || status > 299) {
      co_return McpExchangeResult::failure("MCP HTTP request failed with status " + std::to_string(status));
    }
    if (auto given = response.header("mcp-session-id")) {
      // The id is stored before the body is read, so it is kept even if the body then fails, and
      // close can still end that session.
      if (!is_session_id(*given)) co_return McpExchangeResult::failure("MCP server returned an invalid session ID.");
      std::lock_guard lock(state_mutex_);
      session_id_ = *given;
    }
    const std::string type = lowered_content_type(response);
    if (type.starts_with("application/json")) {
      auto read = co_await read_limited_body(response, kMaxBodyBytes);
      if (!read) co_return McpExchangeResult::failure(std::move(read.error()));
      auto value = common::json::parse(*read);
      if (!value) co_return McpExchangeResult::failure("MCP HTTP response contained malformed JSON.");
      // The body has been parsed by now, so malformed JSON fails even a message that awaits no
      // response.
      if (!expected_id) co_return McpExchangeResult::no_response();
      if (!response_id_matches(*value, *expected_id)) {
        co_return McpExchangeResult::failure("MCP server returned an unexpected response ID.");
      }
      auto outcome = parse_mcp_response(*value);
      if (initialize) record_protocol_version(outcome);
      co_return outcome;
    }
    if (type.starts_with("text/event-stream")) {
      co_return co_await read_event_response(response, expected_id, initialize);
    }
    // Past this point no response was expected, so another content type is tolerated, but only
    // with an empty body.
    if (expected_id) co_return McpExchangeResult::failure("MCP HTTP response used an unsupported content type.");
    auto read = co_await read_limited_body(response, kMaxBodyBytes);
    if (!read) co_return McpExchangeResult::failure(std::move(read.error()));
    if (!read->empty()) co_return McpExchangeResult::failure("MCP HTTP response used an unsupported content type.");
    co_return McpExchangeResult::no_response();
  }

  Task<void> close() override {
    auto self = shared_from_this();
    // The atomic swap lets only the first caller through, so a repeated close returns at once and
    // sends no second DELETE.
    if (closed_.exchange(true)) co_return;
    // Cancelling wakes stream reads that are waiting for a chunk; the flag alone would be noticed
    // only between chunks.
    close_signal_.cancel();
    std::optional<std::string> session_id;
    std::optional<std::string> version;
    {
      std::lock_guard lock(state_mutex_);
      session_id = std::exchange(session_id_, std::nullopt);
      version = protocol_version_;
    }
    // Without a session id there is no server session to name, so no DELETE is sent.
    if (!session_id) co_return;
    std::vector<http::Header> headers = headers_;
    if (is_header_value(*session_id)) headers.push_back({"mcp-session-id", *session_id});
    if (version && is_header_value(*version)) headers.push_back({"mcp-protocol-version", *version});
    http::Request request{.method = "DELETE", .url = endpoint_, .headers = std::move(headers), .body = std::nullopt};
    (void)co_await common::async::with_timeout(send_and_drop(client_, std::move(request)), kSideRequestBound);
  }

  void start_event_stream(std::shared_ptr<std::atomic<bool>> mark) override {
    if (closed_.load()) return;
    // The coroutine gets its own shared pointer, so the detached stream keeps the session alive
    // until it returns; close ends its waiting through close_signal_.
    asio::co_spawn(common::async::fresh_strand(executor_), run_event_stream(shared_from_this(), std::move(mark)),
                   asio::detached);
  }

 private:
  static std::optional<std::string> text_of(const bj::object& object, std::string_view key) {
    const bj::value* value = object.if_contains(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string(value->get_string());
  }

  std::pair<std::optional<std::string>, std::optional<std::string>> stored() {
    std::lock_guard lock(state_mutex_);
    return {session_id_, protocol_version_};
  }

  // Stores only a supported version from a successful result. Otherwise the value held before
  // stays, and the caller still gets the outcome unchanged, since nothing is reported from here.
  void record_protocol_version(const McpExchangeResult& outcome) {
    if (outcome.kind != McpExchangeResult::Kind::Response || !outcome.value.is_object()) return;
    auto version = text_of(outcome.value.get_object(), "protocolVersion");
    if (!version || !is_supported_mcp_protocol_version(*version)) return;
    std::lock_guard lock(state_mutex_);
    protocol_version_ = std::move(*version);
  }

  static Task<void> send_and_drop(std::shared_ptr<http::Client> client, http::Request request) {
    auto sent = co_await client->send(std::move(request));
    if (!sent) co_return;
    // At most 16 chunks are read, so an endless answer cannot keep this loop going; status and
    // content are ignored.
    for (int chunks = 0; chunks < 16; ++chunks) {
      auto chunk = co_await sent->next_chunk();
      if (!chunk || !*chunk) co_return;
    }
  }

  /// POSTs the refusal of one server request, bounded; the outcome is dropped.
  Task<void> reply_to_server_request(const bj::value* id) {
    std::vector<http::Header> headers = headers_;
    headers.push_back({"content-type", "application/json"});
    headers.push_back({"accept", "application/json, text/event-stream"});
    auto [session_id, version] = stored();
    // Unlike in exchange, an invalid stored value is left out rather than reported, since no
    // caller sees this outcome.
    if (session_id && is_header_value(*session_id)) headers.push_back({"mcp-session-id", *session_id});
    if (version && is_header_value(*version)) headers.push_back({"mcp-protocol-version", *version});
    std::string body = common::json::to_string(bj::value(build_server_request_refusal(id)));
    http::Request request{.method = "POST", .url = endpoint_, .headers = std::move(headers), .body = std::move(body)};
    (void)co_await common::async::with_timeout(send_and_drop(client_, std::move(request)), kSideRequestBound);
  }

  enum class Dispatched : unsigned char { Continue, Matched, Malformed };

  /// One event of a stream; fills `matched` with the expected response.
  Task<Dispatched> dispatch(std::string_view text, std::optional<std::uint64_t> expected_id, bool get_stream,
                            const std::shared_ptr<std::atomic<bool>>& mark, std::optional<bj::value>& matched) {
    auto message = common::json::parse(text);
    if (!message) co_return Dispatched::Malformed;
    const bj::object* object = message->if_object();
    const bj::value* method = object != nullptr ? object->if_contains("method") : nullptr;
    const bool text_method = method != nullptr && method->is_string();
    // Comes ahead of the request test, so this notice is not answered even if it has an id. The
    // caller's mark is set only for the GET stream; on a POST answer just the shared flag changes.
    if (text_method && method->get_string() == "notifications/tools/list_changed") {
      tools_changed().store(true);
      if (get_stream && mark) mark->store(true);
      co_return Dispatched::Continue;
    }
    if (text_method && object->contains("id")) {
      // The id points into message, which stays alive in this frame during the await. Reading of
      // the stream pauses until the refusal is done or its one-second bound runs out.
      co_await reply_to_server_request(object->if_contains("id"));
      co_return Dispatched::Continue;
    }
    if (text_method) co_return Dispatched::Continue;
    if (!get_stream && expected_id && object != nullptr) {
      const bj::value* id = object->if_contains("id");
      // The id must be a number, so the string "7" is no match for 7 here. Responses that do not
      // match are passed over and the stream goes on.
      if (id != nullptr && id->is_number() && response_id_matches(*message, *expected_id)) {
        matched = std::move(*message);
        co_return Dispatched::Matched;
      }
    }
    co_return Dispatched::Continue;
  }

  Task<McpExchangeResult> read_event_response(http::Response& response, std::optional<std::uint64_t> expected_id,
                                              bool initialize) {
    SseEventReader reader(SseEventReader::Counting::Plain);
    for (;;) {
      // The reader is drained before more bytes are requested, since one chunk can hold several
      // events. The event's text stays valid during dispatch because the reader is not called
      // again until that returns.
      auto next = reader.next_event();
      if (auto* failure = std::get_if<SseEventReader::Failure>(&next)) co_return McpExchangeResult::failure(std::string(failure->text));
      if (auto* event = std::get_if<SseEventReader::Event>(&next)) {
        // A priming event carries no message.
        if (event->text.empty()) continue;
        std::optional<bj::value> matched;
        auto dispatched = co_await dispatch(event->text, expected_id, false, nullptr, matched);
        if (dispatched == Dispatched::Malformed) co_return McpExchangeResult::failure("MCP HTTP SSE contained malformed JSON.");
        if (dispatched == Dispatched::Matched) {
          auto outcome = parse_mcp_response(*matched);
          if (initialize) record_protocol_version(outcome);
          co_return outcome;
        }
        continue;
      }
      if (closed_.load()) co_return McpExchangeResult::failure(kSessionClosedText);
      // The result has three layers: an empty outer one means the session was closed, a failed
      // middle one means the read broke, and an empty inner one marks the end of the body.
      auto chunk = co_await common::async::run_until_cancelled(close_signal_, response.next_chunk());
      if (!chunk) co_return McpExchangeResult::failure(kSessionClosedText);
      if (!*chunk) co_return McpExchangeResult::failure(kStreamFailedText);
      if (!**chunk) {
        // Without an expected id the stream is read to its end, and reaching that end is the
        // normal outcome.
        if (expected_id) co_return McpExchangeResult::failure("MCP SSE stream ended without the matching response.");
        co_return McpExchangeResult::no_response();
      }
      if (auto failed = reader.add_chunk(***chunk)) co_return McpExchangeResult::failure(std::string(failed->text));
    }
  }

  static Task<void> run_event_stream(std::shared_ptr<HttpSession> self, std::shared_ptr<std::atomic<bool>> mark) {
    auto [session_id, version] = self->stored();
    // The version is stored only after a successful initialize, so a stream started earlier
    // returns here without sending a request.
    if (!session_id || !version || !is_header_value(*session_id) || !is_header_value(*version)) co_return;
    std::vector<http::Header> headers = self->headers_;
    headers.push_back({"accept", "text/event-stream"});
    headers.push_back({"mcp-session-id", *session_id});
    headers.push_back({"mcp-protocol-version", *version});
    http::Request request{.method = "GET", .url = self->endpoint_, .headers = std::move(headers), .body = std::nullopt};
    auto sent = co_await common::async::run_until_cancelled(self->close_signal_, self->client_->send(std::move(request)));
    // Nobody awaits this coroutine, so here and below a failure just ends it, with no report and
    // no new attempt.
    if (!sent || !*sent) co_return;
    http::Response& response = **sent;
    if (response.status() < 200 || response.status() > 299) co_return;
    if (!lowered_content_type(response).starts_with("text/event-stream")) co_return;
    SseEventReader reader(SseEventReader::Counting::DataWeighted);
    for (;;) {
      auto next = reader.next_event();
      if (std::holds_alternative<SseEventReader::Failure>(next)) co_return;
      if (auto* event = std::get_if<SseEventReader::Event>(&next)) {
        if (event->text.empty()) continue;
        std::optional<bj::value> matched;
        // No id is expected on this stream, so matched stays empty and responses that arrive here
        // are dropped.
        if (co_await self->dispatch(event->text, std::nullopt, true, mark, matched) == Dispatched::Malformed) co_return;
        continue;
      }
      auto chunk = co_await common::async::run_until_cancelled(self->close_signal_, response.next_chunk());
      if (!chunk || !*chunk || !**chunk) co_return;
      if (reader.add_chunk(***chunk)) co_return;
    }
  }

  std::shared_ptr<http::Client> client_;
  std::string endpoint_;
  std::vector<http::Header> headers_;
  asio::any_io_executor executor_;
  // Guards session_id_ and protocol_version_. It is released before each co_await, because a
  // coroutine may resume on a different thread from the one that took the lock.
  std::mutex state_mutex_;
  std::optional<std::string> session_id_;
  std::optional<std::string> protocol_version_;
  std::atomic<bool> closed_{false};
  common::async::CancellationToken close_signal_;
};

}  // namespace

std::expected<McpTransportPtr, std::string> open_mcp_http_session(const boost::asio::any_io_executor& executor,
                                                                  const McpServerConfig& config,
                                                                  const PrivateConfig& private_config) {
  auto url = common::url::parse_url(config.url.value_or(""));
  if (!url) return std::unexpected(std::string(kInvalidEndpointText));
  std::vector<http::Header> headers;
  for (const auto& [name, value] : private_config.headers) {
    if (!is_header_token(name) || !is_header_value(value)) return std::unexpected(std::string("Invalid MCP HTTP header."));
    // A later header replaces an earlier one whose name differs only in case: X-Key followed by
    // x-key leaves just the second.
    std::erase_if(headers, [&](const http::Header& earlier) { return common::text::ascii_iequals(earlier.name, name); });
    headers.push_back({name, value, true});
  }
  auto client = http::Client::create(http::ClientOptions{.header_bytes = kClientHeadBytes});
  if (!client) return std::unexpected(std::string("MCP HTTP client could not be created."));
  return std::make_shared<HttpSession>(std::move(*client), url->href(), std::move(headers), executor);
}

}  // namespace brackmoor::mcp
