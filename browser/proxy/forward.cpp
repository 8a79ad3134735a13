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

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

namespace brackmoor::browser {

namespace {

namespace asio = boost::asio;
namespace async = common::async;
namespace bhttp = boost::beast::http;
using RequestParser = bhttp::request_parser<bhttp::buffer_body>;
using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBodyChunkBytes = 65'536;
constexpr std::string_view kLastChunk = "0\r\n\r\n";
// The upstream's answer head: as long as a browser's request head may be,
// and twice that for the many cookies an answer may set.
constexpr std::size_t kAnswerHeadBytes = 2 * kMaxHeadBytes;

enum class Upload { Pending, Complete, TooLarge, Failed };

// The exchange with the upstream: the request body goes out while the
// answer head is awaited, both on this request's strand.
struct Exchange {
  Tcp::socket& client;
  Tcp::socket& upstream;
  RequestParser& request;
  bool chunked = false;
  std::uint64_t limit = 0;
  async::CancellationToken token;
  bool head_request = false;
  Upload upload = Upload::Pending;
  boost::beast::flat_buffer answer_buffer{};
  std::optional<ResponseParser> answer{};
  // Cancelled once the upload ended, however it ended.
  async::CancellationToken upload_ended{};
  // How the wait for the answer head ended.
  WaitEnd head_end = WaitEnd::Done;
  bool head_read = false;
};

// The bytes to send for one piece of a body: the piece itself, or as one
// chunk (kept in `framed`) when the body goes out chunked.
std::string_view frame_piece(std::string_view piece, bool chunked, std::string& framed) {
  if (!chunked) return piece;
  framed = fmt::format("{:x}\r\n", piece.size());
  framed.append(piece);
  framed += "\r\n";
  return framed;
}

// How passing a body on ended.
enum class BodyEnd { Whole, TooLarge, Failed };

using Piece = std::array<char, kBodyChunkBytes>;

// Steps taken at once, without a wait, before the pump lets other work on
// its thread run.
constexpr int kStepsBeforeYield = 16;

bool would_block(const boost::system::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// The next piece of a body read into `piece`: its size, 0 once the body
// ended, nothing when the read failed. What the socket holds already is
// read at once; only an empty socket is waited for, so a body that flows
// costs no trip through the scheduler (`from` is in non-blocking mode).
template <class Parser>
async::Task<std::optional<std::size_t>> read_piece(Tcp::socket& from, boost::beast::flat_buffer& buffer,
                                                   Parser& parser, Piece& piece, bool& waited) {
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    boost::system::error_code error;
    bhttp::read_some(from, buffer, parser, error);
    if (error == bhttp::error::need_buffer) error = {};
    const std::size_t got = piece.size() - parser.get().body().size;
    if (got != 0 && (!error || would_block(error))) co_return got;
    if (!would_block(error)) {
      if (error) co_return std::nullopt;
      continue;
    }
    waited = true;
    auto ready = co_await from.async_wait(Tcp::socket::wait_read, kProxyAsTuple);
    if (std::get<0>(ready)) co_return std::nullopt;
  }
  co_return 0;
}

// Writes all of `bytes`, at once as far as the socket takes them, waiting
// only while it is full (`to` is in non-blocking mode).
async::Task<bool> write_piece(Tcp::socket& to, std::string_view bytes, bool& waited) {
  while (!bytes.empty()) {
    boost::system::error_code error;
    const std::size_t written = to.write_some(asio::buffer(bytes.data(), bytes.size()), error);
    bytes.remove_prefix(written);
    if (!error) continue;
    if (!would_block(error)) co_return false;
    waited = true;
    auto ready = co_await to.async_wait(Tcp::socket::wait_write, kProxyAsTuple);
    if (std::get<0>(ready)) co_return false;
  }
  co_return true;
}

// Reads at most `room` bytes of a body whose length is known, straight
// from the socket: what the buffer holds past the head first. Its size, 0
// at the end of input, nothing when the read failed.
async::Task<std::optional<std::size_t>> read_raw(Tcp::socket& from, boost::beast::flat_buffer& buffer, char* into,
                                                 std::size_t room, bool& waited) {
  if (buffer.size() != 0) {
    const std::size_t taken = asio::buffer_copy(asio::buffer(into, room), buffer.data());
    buffer.consume(taken);
    co_return taken;
  }
  for (;;) {
    boost::system::error_code error;
    const std::size_t got = from.read_some(asio::buffer(into, room), error);
    if (!error) co_return got;
    if (error == asio::error::eof) co_return 0;
    if (!would_block(error)) co_return std::nullopt;
    waited = true;
    auto ready = co_await from.async_wait(Tcp::socket::wait_read, kProxyAsTuple);
    if (std::get<0>(ready)) co_return std::nullopt;
  }
}

// A pipe through which a body of a known length passes from socket to
// socket in the kernel (splice), never copied into the proxy.
class BodyPipe {
 public:
  BodyPipe() {
    if (::pipe2(ends_, O_NONBLOCK | O_CLOEXEC) != 0) ends_[0] = ends_[1] = -1;
  }
  BodyPipe(const BodyPipe&) = delete;
  BodyPipe& operator=(const BodyPipe&) = delete;
  ~BodyPipe() {
    for (int end : ends_) {
      if (end >= 0) ::close(end);
    }
  }
  bool usable() const { return ends_[0] >= 0; }
  int read_end() const { return ends_[0]; }
  int write_end() const { return ends_[1]; }

 private:
  int ends_[2];
};

constexpr unsigned kSpliceFlags = SPLICE_F_NONBLOCK | SPLICE_F_MOVE;

// Moves at most `room` bytes from the socket into the empty pipe: their
// count, 0 at the end of input, nothing when it failed. `unsupported` when
// the kernel cannot splice these (nothing was taken then).
async::Task<std::optional<std::size_t>> splice_in(Tcp::socket& from, const BodyPipe& pipe, std::size_t room,
                                                  bool& waited, bool& unsupported) {
  for (;;) {
    const ssize_t moved = ::splice(from.native_handle(), nullptr, pipe.write_end(), nullptr, room, kSpliceFlags);
    if (moved >= 0) co_return static_cast<std::size_t>(moved);
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOSYS) {
      unsupported = true;
      co_return std::nullopt;
    }
    if (errno != EAGAIN) co_return std::nullopt;
    waited = true;
    auto ready = co_await from.async_wait(Tcp::socket::wait_read, kProxyAsTuple);
    if (std::get<0>(ready)) co_return std::nullopt;
  }
}

// Moves the `held` bytes of the pipe into the socket; false when it failed.
async::Task<bool> splice_out(const BodyPipe& pipe, Tcp::socket& to, std::size_t held, bool& waited) {
  while (held > 0) {
    const ssize_t moved = ::splice(pipe.read_end(), nullptr, to.native_handle(), nullptr, held, kSpliceFlags);
    if (moved > 0) {
      held -= static_cast<std::size_t>(moved);
      continue;
    }
    if (moved < 0 && errno == EINTR) continue;
    if (moved == 0 || errno != EAGAIN) co_return false;
    waited = true;
    auto ready = co_await to.async_wait(Tcp::socket::wait_write, kProxyAsTuple);
    if (std::get<0>(ready)) co_return false;
  }
  co_return true;
}

// Passes a body on from `from` to `to`, framed as chunks again when
// `chunked`, piece by piece (at most one piece held), moving `progress` on
// at each step. A piece that would pass `limit` is not written.
template <class Parser>
async::Task<void> pass_body(Tcp::socket& from, boost::beast::flat_buffer& buffer, Parser& parser, Tcp::socket& to,
                            bool chunked, std::uint64_t limit, Clock::time_point& progress, BodyEnd& end) {
  end = BodyEnd::Failed;
  boost::system::error_code error;
  from.non_blocking(true, error);
  if (error) co_return;
  to.non_blocking(true, error);
  if (error) co_return;
  // Room for a whole piece: a buffer that starts small reads in small steps.
  buffer.reserve(kBodyChunkBytes);
  auto piece = std::make_unique<Piece>();
  std::uint64_t passed = 0;
  std::string framed;
  int steps_at_once = 0;
  // A body of a known length passes without the parser: nothing in it needs
  // reading but its length, and each piece is copied once less.
  // Past what the buffer holds, it moves in the kernel through a pipe.
  std::optional<std::uint64_t> remaining;
  std::unique_ptr<BodyPipe> pipe;
  if (!parser.chunked() && parser.content_length()) {
    remaining = *parser.content_length_remaining();
    pipe = std::make_unique<BodyPipe>();
    if (!pipe->usable()) pipe.reset();
  }
  for (;;) {
    bool waited = false;
    std::optional<std::size_t> got;
    bool spliced = false;
    if (remaining) {
      if (*remaining == 0) break;
      const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(piece->size(), *remaining));
      if (pipe && buffer.size() == 0) {
        bool unsupported = false;
        got = co_await splice_in(from, *pipe, room, waited, unsupported);
        if (unsupported) {
          pipe.reset();
          continue;
        }
        spliced = true;
      } else {
        got = co_await read_raw(from, buffer, piece->data(), room, waited);
      }
      // The input ended before the length was reached.
      if (got && *got == 0) got.reset();
      if (got) *remaining -= *got;
    } else {
      got = co_await read_piece(from, buffer, parser, *piece, waited);
    }
    progress = Clock::now();
    if (!got) co_return;
    if (*got == 0) break;
    if (*got > limit - passed) {
      end = BodyEnd::TooLarge;
      co_return;
    }
    passed += *got;
    bool written = false;
    if (spliced) {
      written = co_await splice_out(*pipe, to, *got, waited);
    } else {
      const std::string_view bytes = frame_piece(std::string_view(piece->data(), *got), chunked, framed);
      written = co_await write_piece(to, bytes, waited);
    }
    progress = Clock::now();
    if (!written) co_return;
    steps_at_once = waited ? 0 : steps_at_once + 1;
    if (steps_at_once == kStepsBeforeYield) {
      steps_at_once = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
  if (chunked) {
    bool waited = false;
    const bool written = co_await write_piece(to, kLastChunk, waited);
    if (!written) co_return;
  }
  end = BodyEnd::Whole;
}

// The whole upload within its bounds: each read and write within 30 s, and
// nothing once the proxy closes.
async::Task<Upload> send_body(Exchange& exchange) {
  boost::beast::flat_buffer buffer;
  BodyEnd body_end = BodyEnd::Failed;
  Clock::time_point progress = Clock::now();
  const WaitEnd end = co_await bounded_by_progress(
      pass_body(exchange.client, buffer, exchange.request, exchange.upstream, exchange.chunked, exchange.limit,
                progress, body_end),
      progress, exchange.token, proxy_wait_limit());
  if (end != WaitEnd::Done || body_end == BodyEnd::Failed) co_return Upload::Failed;
  co_return body_end == BodyEnd::TooLarge ? Upload::TooLarge : Upload::Complete;
}

// The upload side of the exchange: a body that failed or grew too large
// ends the exchange at once (the wait for the answer head is cancelled), so
// the browser is answered without waiting for an origin that waits for the
// rest of the body.
async::Task<void> upload_side(Exchange& exchange) {
  exchange.upload = co_await send_body(exchange);
  exchange.upload_ended.cancel();
  if (exchange.upload != Upload::Complete) throw boost::system::system_error(asio::error::interrupted);
}

// Reads the answer head read by read, each read a wait of this coroutine
// of its own. A composed header read of the library loops over its reads
// without looking at its cancellation: a cancellation that came while one
// read had finished and the next was not yet started (an origin that keeps
// adding to its head) was lost there, and the next read waited on the
// origin for as long as it kept the head open, the time limit's win and the
// proxy's close with it. Here the next read sees the cancellation.
async::Task<boost::system::error_code> read_answer_head(Tcp::socket& upstream, boost::beast::flat_buffer& buffer,
                                                        ResponseParser& parser) {
  for (;;) {
    if (buffer.size() != 0) {
      boost::system::error_code error;
      const std::size_t used = parser.put(buffer.data(), error);
      buffer.consume(used);
      if (error == bhttp::error::need_more) {
        error = {};
      } else if (error) {
        co_return error;
      }
      if (parser.is_header_done()) co_return error;
      if (used != 0 && buffer.size() != 0) continue;
    }
    const std::size_t room = boost::beast::read_size(buffer, kBodyChunkBytes);
    if (room == 0) co_return bhttp::error::buffer_overflow;
    auto read = co_await upstream.async_read_some(buffer.prepare(room), kProxyAsTuple);
    buffer.commit(std::get<1>(read));
    if (std::get<0>(read) == asio::error::eof) {
      // The head ended before its blank line.
      co_return parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
    }
    if (std::get<0>(read)) co_return std::get<0>(read);
  }
}

// The answer side: the first final answer head within 30 s; interim
// answers (100 Continue and the like) are skipped.
async::Task<void> answer_side(Exchange& exchange) {
  // One limit from the request to the final head, however many interim
  // answers come before it.
  const Clock::time_point deadline = Clock::now() + proxy_wait_limit();
  for (;;) {
    exchange.answer.emplace();
    exchange.answer->body_limit(boost::none);
    exchange.answer->header_limit(static_cast<std::uint32_t>(kAnswerHeadBytes));
    if (exchange.head_request) exchange.answer->skip(true);
    std::optional<boost::system::error_code> read;
    const Clock::duration left = std::max(deadline - Clock::now(), Clock::duration::zero());
    exchange.head_end = co_await bounded(read_answer_head(exchange.upstream, exchange.answer_buffer, *exchange.answer),
                                         read, exchange.token, left);
    if (exchange.head_end != WaitEnd::Done || *read) throw boost::system::system_error(asio::error::interrupted);
    const unsigned status = exchange.answer->get().result_int();
    if (status >= 200 || status == 101) break;
  }
  exchange.head_read = true;
  // With the head in hand, an upload still running has 30 s to end; past
  // them the exchange is broken off (502).
  if (exchange.upload != Upload::Pending) co_return;
  const WaitEnd upload_end = co_await bounded(exchange.upload_ended.wait(), exchange.token, proxy_wait_limit());
  if (upload_end != WaitEnd::Done) throw boost::system::system_error(asio::error::interrupted);
}

// Both sides at once; the first failure cancels the other.
async::Task<void> run_exchange(Exchange& exchange, bool with_body) {
  auto executor = co_await asio::this_coro::executor;
  if (!with_body) {
    exchange.upload = Upload::Complete;
    try {
      co_await answer_side(exchange);
    } catch (const boost::system::system_error&) {
    }
    co_return;
  }
  co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, upload_side(exchange), asio::deferred),
                                                   asio::co_spawn(executor, answer_side(exchange), asio::deferred))
      .async_wait(asio::experimental::wait_for_one_error(), asio::deferred);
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

async::Task<void> forward_plain_request(Tcp::socket client, RequestHead request, ProxyRequestContext context) {
  const auto refuse = [&](unsigned status) {
    std::string reply = proxy_error_response(status);
    return reply_and_close(client, std::move(reply), context.token);
  };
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
  RequestParser body_parser;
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
    if (field.name != "host" && field.name != "content-length") headers.push_back(std::move(field));
  }
  headers.push_back(HeaderField{"host", upstream_host_value(decision->host, decision->port)});
  // The body's framing is the proxy's own, written from what the parser
  // read: a Connection field that names Content-Length cannot leave a body
  // without its length.
  if (chunked) {
    headers.push_back(HeaderField{"transfer-encoding", "chunked"});
  } else {
    headers.push_back(HeaderField{"content-length", std::to_string(body_parser.content_length().value_or(0))});
  }
  for (const HeaderField& field : headers) head_text += field.name + ": " + field.value + "\r\n";
  head_text += "\r\n";

  auto connected = co_await connect_upstream(*decision, context.token);
  if (!connected) co_return co_await refuse(connected.error() == std::errc::interrupted ? 503 : 502);
  Tcp::socket upstream = std::move(*connected);
  {
    std::optional<bool> written;
    const WaitEnd end = co_await write_within(upstream, head_text, context.token, proxy_wait_limit(), written);
    if (end == WaitEnd::Cancelled) co_return co_await refuse(503);
    if (end != WaitEnd::Done || !*written) co_return co_await refuse(502);
  }

  Exchange exchange{client, upstream, body_parser, chunked, context.limits.max_request_body, context.token,
                    request.method == "HEAD"};
  // The answer head is read with room for what follows it.
  exchange.answer_buffer.reserve(kBodyChunkBytes);
  co_await run_exchange(exchange, !empty_body);
  unsigned refusal = 0;
  if (context.token.is_cancelled()) {
    refusal = 503;
  } else if (exchange.upload == Upload::TooLarge) {
    refusal = 413;
  } else if (exchange.upload != Upload::Complete || !exchange.head_read) {
    refusal = 502;
  } else if (exchange.answer->get().result_int() == 101) {
    // An upgrade the browser did not ask for is a broken exchange.
    refusal = 502;
  }
  if (refusal != 0) {
    close_socket(upstream);
    co_return co_await refuse(refusal);
  }

  ResponseParser& answer = *exchange.answer;
  const auto& message = answer.get();
  const unsigned status = message.result_int();
  const bool no_body = exchange.head_request || status == 204 || status == 304;
  const bool chunk_out = !no_body && !answer.content_length();
  std::string reply = fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(message.reason()));
  for (const HeaderField& field : answer_fields(message, no_body)) reply += field.name + ": " + field.value + "\r\n";
  if (chunk_out) reply += "transfer-encoding: chunked\r\n";
  reply += "connection: close\r\n\r\n";
  {
    std::optional<bool> written;
    const WaitEnd end = co_await write_within(client, reply, context.token, proxy_wait_limit(), written);
    if (end != WaitEnd::Done || !*written) co_return;
  }
  if (no_body) co_return;

  // The body, piece by piece, for as long as it flows or waits (an event
  // stream may be quiet for minutes) and the proxy is open; its last chunk
  // is written only when it came whole.
  BodyEnd body_end = BodyEnd::Failed;
  Clock::time_point progress = Clock::now();
  co_await until_cancelled(pass_body(upstream, exchange.answer_buffer, answer, client, chunk_out,
                                     context.limits.max_upstream_response, progress, body_end),
                           context.token);
  close_socket(upstream);
  // A body cut off ends without its length reached or its last chunk, so
  // the browser cannot take it for a whole one; what came before it is
  // delivered.
  close_socket(client);
}

}  // namespace brackmoor::browser
