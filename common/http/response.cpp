/*
 * Reads one HTTP response from a connection, first the head and then the body piece by piece, and
 * decides what becomes of the connection. read_head must succeed before next_chunk is called,
 * since both feed the same parser from the same buffer and bytes read past the head are the start
 * of the body. When the body ends the connection goes back to the pool if it can be reused; a
 * failure or an abandoned read closes it and is remembered for later calls. Response itself only
 * forwards to its State.
 */
#include "common/http/http_client.h"

#include "common/text/text.h"
#include "common/http/connection.h"
#include "common/http/connection_pool.h"
#include "common/http/http_error_text.h"
#include "common/http/response_state.h"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

namespace brackmoor::common::http {

namespace response_reading {

// Reads take what has arrived, up to this much at a time.
constexpr std::size_t kReadBytes = 64 * 1024;

constexpr std::string_view kReadResponse = "read response";
constexpr std::string_view kClosedBeforeResponse = "the server closed the connection before responding";
constexpr std::string_view kClosedInHead = "the connection closed before the end of the response headers";
constexpr std::string_view kClosedInBody = "the connection closed before the end of the body";
constexpr std::string_view kHeadTooLong = "the response headers exceed the limit";
constexpr std::string_view kAbandoned = "an earlier read of the body was abandoned";

std::string parse_error_text(const boost::system::error_code& error) {
  if (error == boost::beast::http::error::header_limit) return std::string(kHeadTooLong);
  if (error == boost::beast::http::error::partial_message) return std::string(kClosedInBody);
  return error.message();
}

// `nothing_received` tells the sender whether the attempt failed before a byte of the answer
// arrived, the case in which a reused connection may be replaced.
std::unexpected<detail::HeadFailure> head_failure(HttpError error, bool nothing_received) {
  detail::HeadFailure failure;
  failure.error = std::move(error);
  failure.nothing_received = nothing_received;
  return std::unexpected(std::move(failure));
}

// Closes the connection when a body read ends other than by returning (a
// lost race, the run time shutting down): the stream is then somewhere in
// the middle of the body and cannot be reused.
class BodyReadGuard {
 public:
  explicit BodyReadGuard(Response::State& state) noexcept : state_(&state) {}
  BodyReadGuard(const BodyReadGuard&) = delete;
  BodyReadGuard& operator=(const BodyReadGuard&) = delete;
  ~BodyReadGuard() {
    if (state_ != nullptr) state_->abandon();
  }
  // Called once the read has returned a result; the destructor then leaves the state alone.
  void release() noexcept { state_ = nullptr; }

 private:
  Response::State* state_;
};

}  // namespace response_reading

Response::State::State(std::unique_ptr<detail::Connection> connection, std::weak_ptr<detail::ConnectionPool> pool,
                       const ClientOptions& options, bool head_request, bool reusable)
    : connection_(std::move(connection)),
      pool_(std::move(pool)),
      chunk_bytes_(std::max<std::size_t>(options.chunk_bytes, 1)),
      header_bytes_(options.header_bytes),
      head_request_(head_request),
      reusable_(reusable) {}

Response::State::~State() = default;

void Response::State::start_parser() {
  // A parser handles a single message, so each interim answer needs a new one; this also drops the
  // interim answer's headers.
  parser_.emplace();
  // The parser takes a 32-bit limit; a larger setting is capped, since a plain conversion would
  // wrap to a small one.
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(header_bytes_, std::numeric_limits<std::uint32_t>::max())));
  // The caller bounds the body as it reads it.
  parser_->body_limit(boost::none);
  // Beast knows 204 and 304 have no body; a HEAD answer it must be told.
  if (head_request_) parser_->skip(true);
}

// Parses what is buffered before it waits for more, and repeats until a final head is complete. A
// cancelled read leaves by exception, other failures by the returned value.
async::Task<std::expected<void, detail::HeadFailure>> Response::State::read_head() {
  namespace reading = response_reading;
  const std::string failed(detail::kRequestFailed);
  const std::string step(reading::kReadResponse);
  start_parser();
  bool received = false;
  for (;;) {
    if (buffer_.size() > 0) {
      boost::system::error_code error;
      const std::size_t used = parser_->put(buffer_.data(), error);
      buffer_.consume(used);
      // need_more only means the head is incomplete: the unused bytes stay in the buffer and the
      // next read appends to them.
      if (error && error != boost::beast::http::error::need_more) {
        co_return reading::head_failure(detail::http_error({failed, step, reading::parse_error_text(error)}), false);
      }
      if (!error && parser_->is_header_done()) {
        const unsigned code = parser_->get().result_int();
        // 100 and 103 are skipped, but 101 is the final answer to an upgrade. The real answer may
        // already be buffered behind an interim one, so the loop goes on without reading.
        if (code / 100 == 1 && code != 101) {
          start_parser();
          continue;
        }
        status = static_cast<std::uint16_t>(code);
        for (const auto& field : parser_->get()) {
          Header header;
          header.name = std::string(field.name_string());
          header.value = std::string(field.value());
          headers.push_back(std::move(header));
        }
        // Until now the parser stops after the headers, leaving body bytes in the buffer. From
        // here on one put may go through several parts, such as a chunk's size line and its data.
        parser_->eager(true);
        // An answer without a body is complete already, so its connection is released before
        // next_chunk is called. `status` must be set by then, because end_body looks at it.
        if (parser_->is_done()) end_body();
        co_return std::expected<void, detail::HeadFailure>();
      }
    }
    auto [error, bytes] = co_await connection_->read_some(buffer_.prepare(reading::kReadBytes));
    buffer_.commit(bytes);
    received = received || bytes > 0;
    if (error) {
      // Comes before the other checks so that a cancellation is not reported as a failed request.
      detail::throw_if_aborted(error);
      if (detail::is_end_of_stream(error)) {
        const std::string_view reason = received ? reading::kClosedInHead : reading::kClosedBeforeResponse;
        co_return reading::head_failure(detail::http_error({failed, step, std::string(reason)}), !received);
      }
      co_return reading::head_failure(detail::http_error({failed, step}, error), !received);
    }
  }
}

void Response::State::end_body() {
  body_ended_ = true;
  // Taken out of the state first: whatever is not handed to the pool is destroyed on return, and a
  // second call finds nothing to do.
  auto finished = std::move(connection_);
  if (!finished) return;
  // Bytes beyond the answer mean the stream is out of step: never reuse it.
  const bool clean = reusable_ && status != 101 && parser_->keep_alive() && buffer_.size() == 0;
  // The pool is held weakly, so a response may finish after its pool is gone; the connection is
  // then dropped.
  if (auto pool = pool_.lock(); pool && clean) pool->give_back(std::move(finished));
}

std::unexpected<HttpError> Response::State::fail(HttpError error) {
  connection_.reset();
  // Kept so that later next_chunk calls return the same failure instead of reading from the closed
  // connection.
  failure_ = error;
  return std::unexpected(std::move(error));
}

void Response::State::abandon() noexcept {
  connection_.reset();
  // An earlier failure is the real reason and stays; a body that had ended is still reported as
  // ended.
  if (!failure_ && !body_ended_) {
    failure_ = detail::http_error({std::string(detail::kResponseBodyFailed), std::string(response_reading::kAbandoned)});
  }
}

async::Task<std::expected<std::optional<std::string>, HttpError>> Response::State::next_chunk() {
  if (failure_) co_return std::unexpected(*failure_);
  if (body_ended_) co_return std::nullopt;
  // The guard lives in the coroutine's frame, so it also runs when the frame is destroyed during
  // the wait. A returned failure releases it too, as fail has closed the connection by then.
  response_reading::BodyReadGuard guard(*this);
  auto piece = co_await read_body_piece();
  guard.release();
  co_return piece;
}

async::Task<std::expected<std::optional<std::string>, HttpError>> Response::State::read_body_piece() {
  namespace reading = response_reading;
  const std::string failed(detail::kResponseBodyFailed);
  auto& body = parser_->get().body();
  for (;;) {
    if (buffer_.size() > 0) {
      // The body bytes at hand are at most what is buffered.
      std::string piece(std::min(chunk_bytes_, buffer_.size()), '\0');
      body.data = piece.data();
      body.size = piece.size();
      boost::system::error_code error;
      const std::size_t used = parser_->put(buffer_.data(), error);
      buffer_.consume(used);
      // The parser lowers body.size by what it writes. With 1000 bytes buffered, 20 of them chunk
      // framing, 20 are left over and `produced` is 980.
      const std::size_t produced = piece.size() - body.size;
      body.data = nullptr;
      body.size = 0;
      // need_buffer: the piece is full; need_more: the rest has not arrived.
      if (error == boost::beast::http::error::need_buffer || error == boost::beast::http::error::need_more) error = {};
      if (error) co_return fail(detail::http_error({failed, reading::parse_error_text(error)}));
      // Done before the piece is handed out, so the connection can be reused as soon as the last
      // piece is returned; the call after it reports the end.
      if (parser_->is_done()) end_body();
      if (produced > 0) {
        piece.resize(produced);
        co_return std::optional<std::string>(std::move(piece));
      }
      if (body_ended_) co_return std::nullopt;
      // Only framing was consumed and more is buffered, so parse again. If nothing was used, the
      // parser needs further bytes, and repeating without a read would loop forever.
      if (used > 0 && buffer_.size() > 0) continue;
    }

    auto [error, bytes] = co_await connection_->read_some(buffer_.prepare(reading::kReadBytes));
    buffer_.commit(bytes);
    if (!error) continue;
    detail::throw_if_aborted(error);
    if (!detail::is_end_of_stream(error)) co_return fail(detail::http_error({failed}, error));
    // The end of a body without length, or a body cut short.
    boost::system::error_code at_end;
    // Succeeds when the body runs until the connection closes; with an announced length or
    // chunking still incomplete it gives partial_message.
    parser_->put_eof(at_end);
    if (at_end) co_return fail(detail::http_error({failed, reading::parse_error_text(at_end)}));
    end_body();
    co_return std::nullopt;
  }
}

Response::Response(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from response has no state, so its accessors and next_chunk must not be called.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::uint16_t Response::status() const { return state_->status; }

const std::vector<Header>& Response::headers() const { return state_->headers; }

std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& header : state_->headers) {
    if (text::ascii_iequals(header.name, name)) return header.value;
  }
  return std::nullopt;
}

async::Task<std::expected<std::optional<std::string>, HttpError>> Response::next_chunk() { return state_->next_chunk(); }

}  // namespace brackmoor::common::http
