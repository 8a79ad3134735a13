// The plain HTTP route: the request goes out in origin form over a fresh
// upstream connection with its end-to-end fields only, its body streamed
// under the upload limit while the answer head is awaited; the answer comes
// back with its own hop-by-hop fields removed and its body streamed under
// the download limit.
#include "browser/policy/evaluate_url_policy.h"
#include "browser/proxy/bounded_wait.h"
#include "browser/proxy/proxy_request.h"
#include "browser/proxy/upstream.h"
#include "browser/proxy/vetting.h"
#include "common/async/notifier.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <fmt/format.h>

#include <array>
#include <memory>

namespace brackmoor::browser {

namespace {

namespace asio = boost::asio;
namespace async = common::async;
namespace bhttp = boost::beast::http;
using RequestParser = bhttp::request_parser<bhttp::buffer_body>;
using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

constexpr std::size_t kBodyChunkBytes = 65'536;
constexpr std::string_view kLastChunk = "0\r\n\r\n";
// The upstream's answer head: as long as a browser's request head may be,
// and twice that for the many cookies an answer may set.
constexpr std::size_t kAnswerHeadBytes = 2 * kMaxHeadBytes;

enum class Upload { Pending, Complete, TooLarge, Failed };

// Shared by the upload and the exchange, which run on one strand.
struct UploadState {
  Upload outcome = Upload::Pending;
  bool too_large = false;
  bool running = true;
  async::Notifier changed;

  void settle(Upload value) {
    if (outcome == Upload::Pending) outcome = value;
    if (value == Upload::TooLarge) too_large = true;
    changed.notify_all();
  }
};

// What the upload uses, shared with it: when the exchange ends early (or
// is aborted) the upload is stopped, and it may still be winding down.
struct Wire {
  Wire(Tcp::socket client_socket, Tcp::socket upstream_socket)
      : client(std::move(client_socket)), upstream(std::move(upstream_socket)) {}
  Tcp::socket client;
  Tcp::socket upstream;
  RequestParser parser;
  asio::cancellation_signal stop_upload;
};

// Waits until `ready()` holds; true then, false when cancelled.
template <class Ready>
async::Task<bool> wait_for(std::shared_ptr<UploadState> state, Ready ready) {
  for (;;) {
    const std::uint64_t seen = state->changed.generation();
    if (ready(*state)) co_return true;
    try {
      co_await state->changed.wait_since(seen);
    } catch (const boost::system::system_error&) {
      co_return false;
    }
  }
}

async::Task<bool> upload_failed(std::shared_ptr<UploadState> state) {
  return wait_for(std::move(state), [](const UploadState& s) {
    return s.outcome == Upload::TooLarge || s.outcome == Upload::Failed;
  });
}

async::Task<bool> upload_changed(std::shared_ptr<UploadState> state) {
  return wait_for(std::move(state), [](const UploadState& s) { return s.outcome != Upload::Pending; });
}

async::Task<bool> upload_ended(std::shared_ptr<UploadState> state) {
  return wait_for(std::move(state), [](const UploadState& s) { return !s.running; });
}

// The bytes to send for one piece of a body: the piece itself, or as one
// chunk (kept in `framed`) when the body goes out chunked.
std::string_view frame_piece(std::string_view piece, bool chunked, std::string& framed) {
  if (!chunked) return piece;
  framed = fmt::format("{:x}\r\n", piece.size());
  framed.append(piece);
  framed += "\r\n";
  return framed;
}

// Streams the browser's body to the upstream, chunked again when it came
// chunked; each read and write within 30 s. A piece that would pass the
// limit is not sent: the body is refused as too large.
async::Task<void> upload_body(std::shared_ptr<Wire> wire, bool chunked, std::uint64_t limit,
                              std::shared_ptr<UploadState> state, async::CancellationToken token) {
  Tcp::socket& client = wire->client;
  Tcp::socket& upstream = wire->upstream;
  RequestParser& parser = wire->parser;
  boost::beast::flat_buffer buffer;
  std::array<char, kBodyChunkBytes> piece{};
  std::uint64_t sent = 0;
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    std::optional<std::tuple<boost::system::error_code, std::size_t>> read;
    auto reading = bhttp::async_read_some(client, buffer, parser, kProxyAsTuple);
    if (co_await bounded(std::move(reading), read, token, kProxyWaitLimit) != WaitEnd::Done) {
      co_return state->settle(Upload::Failed);
    }
    boost::system::error_code error = std::get<0>(*read);
    if (error == bhttp::error::need_buffer) error = {};
    if (error) co_return state->settle(Upload::Failed);
    const std::size_t got = piece.size() - parser.get().body().size;
    if (got == 0) continue;
    if (got > limit - sent) co_return state->settle(Upload::TooLarge);
    sent += got;
    std::string framed;
    const std::string_view bytes = frame_piece(std::string_view(piece.data(), got), chunked, framed);
    std::optional<bool> written;
    if (co_await bounded(write_all(upstream, bytes), written, token, kProxyWaitLimit) != WaitEnd::Done || !*written) {
      co_return state->settle(Upload::Failed);
    }
  }
  if (chunked) {
    std::optional<bool> written;
    if (co_await bounded(write_all(upstream, kLastChunk), written, token, kProxyWaitLimit) != WaitEnd::Done ||
        !*written) {
      co_return state->settle(Upload::Failed);
    }
  }
  state->settle(Upload::Complete);
}

async::Task<boost::system::error_code> read_answer_head(Tcp::socket& upstream, boost::beast::flat_buffer& buffer,
                                                        ResponseParser& parser) {
  auto read = co_await bhttp::async_read_header(upstream, buffer, parser, kProxyAsTuple);
  co_return std::get<0>(read);
}

// The answer's fields as the proxy passes them on.
HeaderList answer_fields(const ResponseParser::value_type& answer, bool drop_length) {
  HeaderList fields;
  for (const auto& field : answer) {
    std::string name(field.name_string());
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    fields.push_back(HeaderField{std::move(name), std::string(field.value())});
  }
  HeaderList kept;
  for (HeaderField& field : copy_end_to_end_headers(fields)) {
    if (drop_length && field.name == "content-length") continue;
    kept.push_back(std::move(field));
  }
  return kept;
}

}  // namespace

async::Task<void> forward_plain_request(Tcp::socket browser, RequestHead request, ProxyRequestContext context) {
  auto wire = std::make_shared<Wire>(std::move(browser), Tcp::socket(co_await asio::this_coro::executor));
  Tcp::socket& client = wire->client;
  const auto refuse = [&](unsigned status) { return reply_and_close(client, proxy_error_response(status), context.token); };
  const auto target = split_absolute_target(request.target);
  if (!target || target->scheme != "http" || target->rest.find('#') != std::string::npos ||
      target->authority.find('@') != std::string::npos ||
      !check_host_matches_authority(request.headers, target->authority, 80)) {
    co_return co_await refuse(400);
  }
  std::vector<std::string> schemes(1, "http");
  const PolicyDecision decision = co_await evaluate_url_policy(context.policy, request.target, std::move(schemes));
  if (!decision) co_return co_await refuse(403);

  // The browser's body is read by a parser that has seen the head already.
  std::string head_text = request.method + " " + origin_form_target(decision->url.path, decision->url.query) +
                          " HTTP/1.1\r\n";
  RequestParser& body_parser = wire->parser;
  body_parser.body_limit(boost::none);
  body_parser.header_limit(static_cast<std::uint32_t>(kMaxHeadBytes + 1));
  {
    std::string replay = head_text;
    for (const HeaderField& field : request.headers) replay += field.name + ": " + field.value + "\r\n";
    replay += "\r\n";
    boost::system::error_code error;
    body_parser.put(asio::buffer(replay), error);
    if (error || !body_parser.is_header_done()) co_return co_await refuse(400);
  }
  const bool chunked = body_parser.chunked();
  const bool empty_body = body_parser.is_done();

  HeaderList headers;
  for (HeaderField& field : copy_end_to_end_headers(request.headers)) {
    if (field.name != "host") headers.push_back(std::move(field));
  }
  headers.push_back(HeaderField{"host", upstream_host_value(decision->host, decision->port)});
  if (empty_body && !has_header(headers, "content-length")) headers.push_back(HeaderField{"content-length", "0"});
  if (chunked) headers.push_back(HeaderField{"transfer-encoding", "chunked"});
  for (const HeaderField& field : headers) head_text += field.name + ": " + field.value + "\r\n";
  head_text += "\r\n";

  auto connected = co_await connect_upstream(*decision, context.token);
  if (!connected) co_return co_await refuse(connected.error() == std::errc::interrupted ? 503 : 502);
  wire->upstream = std::move(*connected);
  Tcp::socket& upstream = wire->upstream;
  {
    std::optional<bool> written;
    const WaitEnd end = co_await bounded(write_all(upstream, head_text), written, context.token, kProxyWaitLimit);
    if (end == WaitEnd::Cancelled) co_return co_await refuse(503);
    if (end != WaitEnd::Done || !*written) co_return co_await refuse(502);
  }

  // The upload runs beside the exchange on this strand. Whatever ends the
  // exchange stops it; it holds the wire until it has wound down.
  auto state = std::make_shared<UploadState>();
  if (empty_body) {
    state->settle(Upload::Complete);
    state->running = false;
  } else {
    asio::co_spawn(co_await asio::this_coro::executor,
                   upload_body(wire, chunked, context.limits.max_request_body, state, context.token),
                   asio::bind_cancellation_slot(wire->stop_upload.slot(), [state](std::exception_ptr) {
                     state->running = false;
                     state->changed.notify_all();
                   }));
  }
  struct StopUpload {
    Wire& wire;
    UploadState& state;
    ~StopUpload() {
      if (state.running) wire.stop_upload.emit(asio::cancellation_type::terminal);
    }
  } stop_upload{*wire, *state};

  const bool head_request = request.method == "HEAD";
  boost::beast::flat_buffer answer_buffer;
  std::optional<ResponseParser> answer;
  unsigned refusal = 0;
  for (;;) {
    answer.emplace();
    answer->body_limit(boost::none);
    answer->header_limit(static_cast<std::uint32_t>(kAnswerHeadBytes));
    if (head_request) answer->skip(true);
    std::optional<boost::system::error_code> read;
    const WaitEnd end = co_await bounded(read_answer_head(upstream, answer_buffer, *answer), read, context.token,
                                         kProxyWaitLimit, upload_failed(state));
    if (end == WaitEnd::Cancelled) {
      refusal = 503;
    } else if (end != WaitEnd::Done || *read) {
      refusal = state->too_large ? 413 : 502;
    }
    if (refusal != 0) break;
    const unsigned status = answer->get().result_int();
    // Interim answers (100 Continue and the like) are not passed on; an
    // upgrade the browser did not ask for is a broken exchange.
    if (status == 101) refusal = 502;
    if (status >= 200 || status == 101) break;
  }
  // The answer is not passed on before the body has gone out whole.
  while (refusal == 0 && state->outcome == Upload::Pending) {
    std::optional<bool> changed;
    const WaitEnd end = co_await bounded(upload_changed(state), changed, context.token, kProxyWaitLimit);
    if (end == WaitEnd::Cancelled) refusal = 503;
    if (end == WaitEnd::TimedOut) refusal = 502;
  }
  if (refusal == 0 && state->outcome == Upload::TooLarge) refusal = 413;
  if (refusal == 0 && state->outcome == Upload::Failed) refusal = 502;
  if (refusal == 0 && state->too_large) refusal = 413;
  if (refusal != 0) {
    // The upload reads the browser's socket: it ends before the refusal is written.
    if (state->running) wire->stop_upload.emit(asio::cancellation_type::terminal);
    std::optional<bool> ended;
    co_await bounded(upload_ended(state), ended, context.token, kProxyWaitLimit);
    close_socket(upstream);
    co_return co_await refuse(refusal);
  }

  const auto& message = answer->get();
  const unsigned status = message.result_int();
  const bool no_body = head_request || status == 204 || status == 304;
  const auto length = answer->content_length();
  const bool chunk_out = !no_body && !length;
  std::string reply = fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(message.reason()));
  for (const HeaderField& field : answer_fields(message, no_body)) reply += field.name + ": " + field.value + "\r\n";
  if (chunk_out) reply += "transfer-encoding: chunked\r\n";
  reply += "connection: close\r\n\r\n";
  {
    std::optional<bool> written;
    if (co_await bounded(write_all(client, reply), written, context.token, kProxyWaitLimit) != WaitEnd::Done ||
        !*written) {
      co_return;
    }
  }
  if (no_body) co_return;

  // The body, piece by piece: at most one piece between the upstream and
  // the browser; a piece that would pass the limit cuts the answer off.
  std::array<char, kBodyChunkBytes> piece{};
  std::uint64_t passed = 0;
  bool whole = false;
  for (;;) {
    if (answer->is_done()) {
      whole = true;
      break;
    }
    answer->get().body().data = piece.data();
    answer->get().body().size = piece.size();
    std::optional<std::tuple<boost::system::error_code, std::size_t>> read;
    auto reading = bhttp::async_read_some(upstream, answer_buffer, *answer, kProxyAsTuple);
    if (co_await bounded(std::move(reading), read, context.token, kProxyWaitLimit) != WaitEnd::Done) break;
    boost::system::error_code error = std::get<0>(*read);
    if (error == bhttp::error::need_buffer) error = {};
    if (error) break;
    const std::size_t got = piece.size() - answer->get().body().size;
    if (got == 0) continue;
    if (got > context.limits.max_upstream_response - passed) break;
    passed += got;
    std::string framed;
    const std::string_view bytes = frame_piece(std::string_view(piece.data(), got), chunk_out, framed);
    std::optional<bool> written;
    if (co_await bounded(write_all(client, bytes), written, context.token, kProxyWaitLimit) != WaitEnd::Done ||
        !*written) {
      break;
    }
  }
  close_socket(upstream);
  if (whole && chunk_out) {
    std::optional<bool> written;
    co_await bounded(write_all(client, kLastChunk), written, context.token, kProxyWaitLimit);
  }
  if (!whole) {
    // Cut off: a reset, so the browser cannot take a shortened body for a whole one.
    boost::system::error_code ignored;
    client.set_option(asio::socket_base::linger(true, 0), ignored);
  }
  close_socket(client);
}

}  // namespace brackmoor::browser
