#include "common/http/http_server.h"

#include "common/async/cancellation_token.h"
#include "common/async/race.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/semaphore.h"
#include "common/async/task_set.h"
#include "common/async/timeouts.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>

#include <pthread.h>

#include <array>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace brackmoor::common::http {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Tcp = asio::ip::tcp;
using RequestParser = bhttp::request_parser<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

constexpr auto kServerAsTuple = asio::as_tuple(asio::use_awaitable);
// A reply that leaves part of the body unread is followed by reading and
// dropping what the client still sends, for a while: closing a socket with
// unread bytes sends a reset, which can destroy the reply before the client
// reads it.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1u << 20;
constexpr std::size_t kHeadReadBytes = 4096;
constexpr std::size_t kBodyReadBytes = 65536;

std::error_code std_error_of(const boost::system::error_code& error) {
  return {error.value(), std::system_category()};
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct ServerShared {
  explicit ServerShared(ServerOptions options) : options(options), places(options.max_connections) {}

  const ServerOptions options;
  std::shared_ptr<RequestHandler> handler;
  // One permit per connection being served.
  async::Semaphore places;
  // Cancelled when the server shuts down gracefully.
  async::CancellationToken closing;
  // Where connections are served, taken in turn; empty: on the listener's
  // executor. Set before the accept task starts.
  std::vector<asio::any_io_executor> connection_executors;
};

// The server's own connection threads, one event loop each. The loops are
// held open until the server has ended every connection; then they run out
// of work and their threads end.
class ConnectionLoops {
 public:
  explicit ConnectionLoops(std::size_t count) {
    loops_.reserve(count);
    for (std::size_t at = 0; at < count; ++at) {
      loops_.push_back(std::make_unique<asio::io_context>());
      holds_.push_back(asio::make_work_guard(*loops_.back()));
    }
    threads_.reserve(count);
    for (const auto& loop : loops_) {
      threads_.emplace_back([context = loop.get()] { context->run(); });
      // Named from here, so that the name is there once the loops are.
      ::pthread_setname_np(threads_.back().native_handle(), "http-serve");
    }
  }
  ConnectionLoops(const ConnectionLoops&) = delete;
  ConnectionLoops& operator=(const ConnectionLoops&) = delete;
  // A server destroyed without its stop: what is left on the loops is
  // dropped with them.
  ~ConnectionLoops() {
    for (const auto& loop : loops_) loop->stop();
    join();
  }

  std::vector<asio::any_io_executor> executors() const {
    std::vector<asio::any_io_executor> all;
    for (const auto& loop : loops_) all.emplace_back(loop->get_executor());
    return all;
  }

  // Once every connection has ended: the loops finish what is queued and
  // their threads end.
  void finish() {
    holds_.clear();
    join();
  }

 private:
  void join() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> holds_;
  std::vector<std::thread> threads_;
};

// One connection's place under the cap and its socket. The place is given
// back before the socket closes, so a peer that sees the close may count on
// a free place for its next connection.
class ConnectionPlace {
 public:
  ConnectionPlace(std::shared_ptr<ServerShared> shared, async::Permit place, Tcp::socket socket) noexcept
      : shared_(std::move(shared)), place_(std::move(place)), socket_(std::move(socket)) {}
  ConnectionPlace(ConnectionPlace&& other) noexcept = default;
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(ConnectionPlace&&) = delete;
  ~ConnectionPlace() {
    place_.release();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  Tcp::socket& socket() noexcept { return socket_; }
  const ServerShared& shared() const noexcept { return *shared_; }

 private:
  std::shared_ptr<ServerShared> shared_;
  async::Permit place_;
  Tcp::socket socket_;
};

// An address as a client would write it: an IPv4 client seen through an
// IPv6 socket is given in its dotted form.
std::string address_text(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// What watches one connection, on its strand: one timer for the time limit
// of the phase under way (the head, the body, a write), the server's
// graceful close and the client leaving while its request is handled. Each
// ends the socket's pending operation with socket.cancel() rather than a
// race per wait. Callbacks still queued when the connection ends hold it
// alive and do nothing.
class ConnectionWatch : public std::enable_shared_from_this<ConnectionWatch> {
 public:
  ConnectionWatch(Tcp::socket& socket, asio::any_io_executor strand)
      : socket_(&socket), strand_(strand), timer_(std::move(strand)) {}

  /// A phase that must end within `limit`, from now.
  void arm(std::chrono::steady_clock::duration limit) {
    timed_out_ = false;
    deadline_ = std::chrono::steady_clock::now() + limit;
    // A wait that ends before the deadline moves on to it when it fires:
    // phases that follow one another quickly cost no timer operation.
    if (!waiting_ || wait_end_ > deadline_) wait_until(deadline_);
  }
  /// The phase ended; its timer, if still waiting, comes to nothing.
  void disarm() { deadline_ = kNoDeadline; }
  /// Whether the phase's limit passed.
  bool timed_out() const { return timed_out_; }

  /// A head is awaited: the server's close ends the wait.
  void set_head_wait(bool waiting) { head_wait_ = waiting; }
  /// Whether the server closes (seen on the strand).
  bool closing() const { return closing_; }
  void close_seen() {
    closing_ = true;
    if (head_wait_) cancel_socket();
  }

  /// While a handler runs, a close or reset by the client cancels `told`.
  void watch_client(const async::CancellationToken& told) {
    told_ = &told;
    client_left_ = false;
  }
  /// Starts the watch for the client leaving; the request is in whole.
  void start_client_wait() {
    if (!told_ || !socket_) return;
    const unsigned id = ++client_wait_;
    client_waiting_ = true;
    // A peek tries at once and then waits as a read does; a bare wait would
    // cost the descriptor's re-registration each time.
    socket_->async_receive(asio::buffer(&peeked_, 1), Tcp::socket::message_peek,
                           asio::bind_executor(strand_, [held = shared_from_this(), id](
                                                            boost::system::error_code error, std::size_t bytes) {
                             held->client_readable(id, error, bytes);
                           }));
  }
  /// The handler ended: the watch stops.
  void unwatch_client() {
    told_ = nullptr;
    ++client_wait_;
    if (client_waiting_) cancel_socket();
    client_waiting_ = false;
  }
  bool client_left() const { return client_left_; }

  /// The connection ended: no callback touches the socket any more.
  void end() {
    socket_ = nullptr;
    told_ = nullptr;
    deadline_ = kNoDeadline;
    timer_.cancel();
  }

 private:
  static constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();

  void cancel_socket() {
    if (!socket_) return;
    boost::system::error_code ignored;
    socket_->cancel(ignored);
  }

  void wait_until(std::chrono::steady_clock::time_point at) {
    waiting_ = true;
    wait_end_ = at;
    const unsigned id = ++timer_wait_;
    // Setting the expiry cancels a wait still pending; its callback sees a
    // newer wait and does nothing.
    timer_.expires_at(at);
    timer_.async_wait([held = shared_from_this(), id](boost::system::error_code) { held->timer_fired(id); });
  }

  void timer_fired(unsigned id) {
    if (id != timer_wait_) return;
    waiting_ = false;
    if (!socket_ || deadline_ == kNoDeadline) return;
    if (std::chrono::steady_clock::now() < deadline_) {
      wait_until(deadline_);
      return;
    }
    timed_out_ = true;
    cancel_socket();
  }

  // Reading nothing, the watch leaves every byte to the parser; bytes of a
  // next request (pipelined) end it quietly.
  void client_readable(unsigned id, boost::system::error_code error, std::size_t bytes) {
    if (id != client_wait_) return;
    client_waiting_ = false;
    if (!told_ || !socket_ || error == asio::error::operation_aborted) return;
    if (!error && bytes > 0) return;
    client_left_ = true;
    told_->cancel();
  }

  Tcp::socket* socket_;
  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_ = kNoDeadline;
  std::chrono::steady_clock::time_point wait_end_{};
  unsigned timer_wait_ = 0;
  bool waiting_ = false;
  bool timed_out_ = false;
  bool head_wait_ = false;
  bool closing_ = false;
  const async::CancellationToken* told_ = nullptr;
  unsigned client_wait_ = 0;
  bool client_waiting_ = false;
  bool client_left_ = false;
  char peeked_ = 0;
};

// Reads until the parser has the whole head and keeps the head's bytes as
// they arrived: the parser trims white space at the end of header values,
// and owners compare values byte for byte.
async::Task<boost::system::error_code> read_request_head(Tcp::socket& socket, const ConnectionWatch& watch,
                                                         boost::beast::flat_buffer& buffer, RequestParser& parser,
                                                         std::string& raw_head) {
  for (;;) {
    if (buffer.size() != 0) {
      boost::system::error_code error;
      const auto data = buffer.data();
      const std::size_t used = parser.put(data, error);
      raw_head.append(static_cast<const char*>(data.data()), used);
      buffer.consume(used);
      if (error && error != bhttp::error::need_more) co_return error;
      if (parser.is_header_done()) co_return boost::system::error_code();
    }
    // A limit or a close that came while no read was pending.
    if (watch.timed_out() || watch.closing()) co_return asio::error::operation_aborted;
    auto [error, bytes] = co_await socket.async_read_some(buffer.prepare(kHeadReadBytes), kServerAsTuple);
    if (error) co_return error;
    buffer.commit(bytes);
  }
}

// Reads the rest of the request read by read. The watch ends a read with
// socket.cancel(), which reaches only a read in flight: a composed read of
// the library would start its next read after a limit or a close that came
// between two of them, and a client that kept sending slowly held the
// connection past its limit. So each read here first looks at the watch's
// limit.
async::Task<boost::system::error_code> read_request_rest(Tcp::socket& socket, const ConnectionWatch& watch,
                                                         boost::beast::flat_buffer& buffer, RequestParser& parser) {
  for (;;) {
    if (buffer.size() != 0) {
      boost::system::error_code error;
      const std::size_t used = parser.put(buffer.data(), error);
      buffer.consume(used);
      if (error && error != bhttp::error::need_more) co_return error;
      if (parser.is_done()) co_return boost::system::error_code();
      if (used != 0 && buffer.size() != 0) continue;
    }
    if (parser.is_done()) co_return boost::system::error_code();
    if (watch.timed_out()) co_return asio::error::operation_aborted;
    const std::size_t room = boost::beast::read_size(buffer, kBodyReadBytes);
    if (room == 0) co_return bhttp::error::buffer_overflow;
    auto [error, bytes] = co_await socket.async_read_some(buffer.prepare(room), kServerAsTuple);
    buffer.commit(bytes);
    if (error == asio::error::eof) {
      boost::system::error_code ended;
      parser.put_eof(ended);
      co_return ended;
    }
    if (error) co_return error;
  }
}

class ConnectionBody final : public RequestBody {
 public:
  ConnectionBody(Tcp::socket& socket, ConnectionWatch& watch, boost::beast::flat_buffer& buffer,
                 RequestParser& parser, const ServerOptions& options) noexcept
      : socket_(socket), watch_(watch), buffer_(buffer), parser_(parser), options_(options) {}

  async::Task<std::expected<std::string, BodyError>> read_all() override {
    if (!parser_.is_done()) {
      // The announced length is refused before a byte of the body is read;
      // a chunked body is counted as it arrives.
      auto rest = co_await read_rest();
      if (!rest) co_return std::unexpected(rest.error());
      watch_.start_client_wait();
    }
    co_return std::move(parser_.get().body());
  }

  /// Whether the whole request has been read (or had no body).
  bool whole() const { return parser_.is_done(); }

 private:
  async::Task<std::expected<std::string, BodyError>> read_rest() {
    if (const auto length = parser_.content_length(); length && *length > options_.body_limit) {
      co_return std::unexpected(BodyError::TooLarge);
    }
    parser_.body_limit(options_.body_limit);
    watch_.arm(options_.body_timeout);
    const boost::system::error_code read = co_await read_request_rest(socket_, watch_, buffer_, parser_);
    watch_.disarm();
    if (read && watch_.timed_out()) co_return std::unexpected(BodyError::TimedOut);
    if (read == bhttp::error::body_limit) co_return std::unexpected(BodyError::TooLarge);
    if (read) co_return std::unexpected(BodyError::Failed);
    co_return std::string();
  }

  Tcp::socket& socket_;
  ConnectionWatch& watch_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  const ServerOptions& options_;
};

// The header lines of a head the parser accepted: each value from after the
// colon and the white space that follows it to the end of its line; a
// folded continuation line is joined to its value with one space.
std::vector<Header> raw_headers(std::string_view raw_head) {
  std::vector<Header> headers;
  std::size_t at = raw_head.find("\r\n");
  while (at != std::string_view::npos) {
    at += 2;
    const std::size_t end = raw_head.find("\r\n", at);
    if (end == std::string_view::npos || end == at) break;
    std::string_view line = raw_head.substr(at, end - at);
    at = end;
    if (line.front() == ' ' || line.front() == '\t') {
      if (headers.empty()) continue;
      const std::size_t text = line.find_first_not_of(" \t");
      headers.back().value += ' ';
      headers.back().value += line.substr(text == std::string_view::npos ? line.size() : text);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value), false});
  }
  return headers;
}

RequestHead head_of(const bhttp::request<bhttp::string_body>& message, std::string_view raw_head,
                    const std::string& peer_address, std::uint16_t peer_port) {
  RequestHead head;
  head.peer_address = peer_address;
  head.peer_port = peer_port;
  head.method = std::string(message.method_string());
  head.target = std::string(message.target());
  head.version = message.version();
  head.headers = raw_headers(raw_head);
  return head;
}

async::Task<void> drop_until_end(Tcp::socket& socket) {
  std::array<char, 16'384> scratch{};
  std::size_t dropped = 0;
  while (dropped <= kLingerBytes) {
    auto [error, bytes] = co_await socket.async_read_some(asio::buffer(scratch), kServerAsTuple);
    if (error) co_return;
    dropped += bytes;
  }
}

async::Task<void> linger_before_close(Tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(Tcp::socket::shutdown_send, ignored);
  co_await async::with_timeout(drop_until_end(socket), kLingerTime);
}

// The head of a reply in the form Beast's serializer writes: the status
// line, the fields in their order, the blank line.
std::string reply_head(const Response& response) {
  const unsigned version = response.version();
  const unsigned status = response.result_int();
  const std::string_view reason = response.reason();
  std::size_t size = 16 + reason.size();
  for (const auto& field : response) size += field.name_string().size() + field.value().size() + 4;
  std::string head;
  head.reserve(size);
  head += "HTTP/";
  head += static_cast<char>('0' + version / 10);
  head += '.';
  head += static_cast<char>('0' + version % 10);
  head += ' ';
  head += static_cast<char>('0' + status / 100 % 10);
  head += static_cast<char>('0' + status / 10 % 10);
  head += static_cast<char>('0' + status % 10);
  head += ' ';
  head += reason;
  head += "\r\n";
  for (const auto& field : response) {
    head += field.name_string();
    head += ": ";
    head += field.value();
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// Writes the reply, its head and body in one gathered write as far as the
// socket takes them; with a limit, each write of a part of it must complete
// within the limit, so a client that reads slowly is served while one that
// stopped reading is not waited for. False when the connection failed or a
// write stayed blocked too long.
async::Task<bool> write_reply(Tcp::socket& socket, ConnectionWatch& watch, Response& response,
                              std::chrono::steady_clock::duration limit) {
  const std::string head = reply_head(response);
  const std::string& body = response.body();
  if (limit == std::chrono::steady_clock::duration::zero()) {
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body)};
    // No structured binding of an awaited result: g++ 12 loses one that
    // lives across a later suspension.
    const auto written = co_await asio::async_write(socket, pieces, kServerAsTuple);
    co_return !std::get<0>(written);
  }
  const std::size_t total = head.size() + body.size();
  std::size_t sent = 0;
  while (sent < total) {
    std::array<asio::const_buffer, 2> rest{asio::buffer(body), asio::const_buffer()};
    if (sent < head.size()) {
      rest = {asio::buffer(head) + sent, asio::buffer(body)};
    } else {
      rest[0] = asio::buffer(body) + (sent - head.size());
    }
    watch.arm(limit);
    const auto written = co_await socket.async_write_some(rest, kServerAsTuple);
    watch.disarm();
    if (std::get<0>(written) || watch.timed_out()) co_return false;
    sent += std::get<1>(written);
  }
  co_return true;
}

// The next request head within the head deadline, unless the server shuts
// down first: nothing when either ended the wait.
async::Task<std::optional<boost::system::error_code>> next_request_head(const ServerShared& shared,
                                                                        Tcp::socket& socket, ConnectionWatch& watch,
                                                                        boost::beast::flat_buffer& buffer,
                                                                        RequestParser& parser, std::string& raw_head) {
  watch.arm(shared.options.head_timeout);
  watch.set_head_wait(true);
  const boost::system::error_code read = co_await read_request_head(socket, watch, buffer, parser, raw_head);
  watch.set_head_wait(false);
  watch.disarm();
  if (read && (watch.timed_out() || watch.closing())) co_return std::nullopt;
  co_return read;
}

// Keeps the watch for the client leaving on while the handler runs.
class ClientWatched {
 public:
  ClientWatched(ConnectionWatch& watch, const async::CancellationToken& told) : watch_(watch) {
    watch_.watch_client(told);
  }
  ClientWatched(const ClientWatched&) = delete;
  ClientWatched& operator=(const ClientWatched&) = delete;
  ~ClientWatched() { watch_.unwatch_client(); }

 private:
  ConnectionWatch& watch_;
};

// The handler's reply, or nothing when the client left first (the options
// ask for that watch): once the request is in whole, a close or reset by
// the client cancels the head's token, and the handler ends by it.
async::Task<std::optional<ServerReply>> handle_request(const ServerShared& shared, ConnectionWatch& watch,
                                                       const RequestHead& head, ConnectionBody& body) {
  if (!head.client_left) co_return co_await shared.handler->handle(head, body);
  std::optional<ServerReply> reply;
  bool left = false;
  {
    const ClientWatched watched(watch, *head.client_left);
    if (body.whole()) watch.start_client_wait();
    reply = co_await shared.handler->handle(head, body);
    left = watch.client_left();
  }
  if (left) co_return std::nullopt;
  co_return reply;
}

// Ends the watch with the connection, whichever way it ends.
class WatchEnd {
 public:
  explicit WatchEnd(ConnectionWatch& watch) noexcept : watch_(watch) {}
  WatchEnd(const WatchEnd&) = delete;
  WatchEnd& operator=(const WatchEnd&) = delete;
  ~WatchEnd() { watch_.end(); }

 private:
  ConnectionWatch& watch_;
};

async::Task<void> serve_connection(ConnectionPlace place) {
  Tcp::socket& socket = place.socket();
  const ServerShared& shared = place.shared();
  boost::system::error_code peer_error;
  const Tcp::endpoint peer = socket.remote_endpoint(peer_error);
  if (peer_error) co_return;
  // Written once: every request on the connection comes from the same peer.
  const std::string peer_address = address_text(peer.address());
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  const auto watch = std::make_shared<ConnectionWatch>(socket, strand);
  const WatchEnd watch_end(*watch);
  // The close comes from another thread: it reaches the watch on the strand.
  const std::weak_ptr<ConnectionWatch> weak_watch = watch;
  const async::CancelRegistration closing = shared.closing.on_cancel([weak_watch, strand] {
    asio::post(strand, [weak_watch] {
      if (const auto held = weak_watch.lock()) held->close_seen();
    });
  });
  // One token for the connection: a client that left ends it.
  std::optional<async::CancellationToken> client_left;
  if (shared.options.tell_handler_when_client_leaves) client_left.emplace();
  boost::beast::flat_buffer buffer;
  for (;;) {
    if (shared.closing.is_cancelled()) co_return;
    RequestParser parser;
    // The handler sees the head whatever the announced length; the body's
    // limit applies once the body is asked for.
    parser.body_limit(boost::none);
    std::string raw_head;
    const auto head_read = co_await next_request_head(shared, socket, *watch, buffer, parser, raw_head);
    if (!head_read || *head_read) co_return;

    const auto& message = parser.get();
    RequestHead head = head_of(message, raw_head, peer_address, peer.port());
    head.client_left = client_left;
    ConnectionBody body(socket, *watch, buffer, parser, shared.options);
    auto handled = co_await handle_request(shared, *watch, head, body);
    if (!handled) co_return;
    ServerReply reply = std::move(*handled);

    // A request handled while the server shuts down is the connection's last.
    const bool keep_alive = message.keep_alive() && parser.is_done() && !shared.closing.is_cancelled();
    Response response;
    response.version(message.version());
    response.result(reply.status);
    for (const Header& header : reply.headers) response.insert(header.name, header.value);
    response.body() = std::move(reply.body);
    response.keep_alive(keep_alive);
    response.prepare_payload();
    const bool written = co_await write_reply(socket, *watch, response, shared.options.write_timeout);
    if (!written) co_return;
    if (!keep_alive) {
      if (!parser.is_done()) co_await linger_before_close(socket);
      co_return;
    }
  }
}

// The accepted socket belongs to `executor`'s event loop.
async::Task<std::tuple<boost::system::error_code, Tcp::socket>> accept_one(Tcp::acceptor& acceptor,
                                                                           asio::any_io_executor executor) {
  co_return co_await acceptor.async_accept(std::move(executor), kServerAsTuple);
}

// Waits for the connections to end; a stop meanwhile (this task's
// cancellation) aborts those left.
async::Task<void> finish_connections(async::TaskSet<void>& connections) {
  for (;;) {
    while (connections.try_next()) {
    }
    if (connections.size() == 0) co_return;
    // Named: g++ 12 miscompiles a `break` out of a loop from an awaited
    // condition (the frame resumes at a wrong point).
    const bool ready = co_await connections.wait_ready_quietly();
    if (!ready) break;
  }
  connections.cancel_all();
  co_await asio::this_coro::reset_cancellation_state();
  co_await connections.join_all();
}

// The accept task: owns the listener and the connections' task set. A stop
// (its own cancellation) closes the listener, aborts every connection and
// waits until each has ended; a shutdown closes the listener and lets the
// connections end on their own.
async::Task<void> run_accept_loop(std::shared_ptr<ServerShared> shared, std::unique_ptr<Tcp::acceptor> acceptor) {
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  async::TaskSet<void> connections(here);
  std::size_t next_loop = 0;
  bool shutting_down = false;
  try {
    for (;;) {
      // A shutdown during the pause after a failed accept.
      if (shared->closing.is_cancelled()) {
        shutting_down = true;
        break;
      }
      async::Permit place;
      if (shared->options.wait_at_cap) {
        // Nothing is accepted until a place is free: later clients wait in
        // the listen backlog.
        auto free = co_await async::run_until_cancelled(shared->closing, shared->places.acquire());
        if (!free) {
          shutting_down = true;
          break;
        }
        place = std::move(*free);
      }
      asio::any_io_executor serving = here;
      if (!shared->connection_executors.empty()) {
        serving = shared->connection_executors[next_loop];
        next_loop = (next_loop + 1) % shared->connection_executors.size();
      }
      auto accepted = co_await async::run_until_cancelled(shared->closing, accept_one(*acceptor, serving));
      // Outcomes of ended connections are of no interest; collecting them
      // keeps the set small.
      while (connections.try_next()) {
      }
      if (!accepted) {
        shutting_down = true;
        break;
      }
      const boost::system::error_code error = std::get<0>(*accepted);
      Tcp::socket& socket = std::get<1>(*accepted);
      if (error == asio::error::operation_aborted) break;
      if (error) {
        place.release();
        // Retrying at once would spin a core until a descriptor frees.
        co_await async::sleep_for(shared->options.accept_retry_delay);
        continue;
      }
      if (!shared->options.wait_at_cap) {
        auto free = shared->places.try_acquire();
        if (!free) {
          boost::system::error_code ignored;
          socket.close(ignored);
          continue;
        }
        place = std::move(*free);
      }
      ConnectionPlace connection(shared, std::move(place), std::move(socket));
      connections.spawn_on(serving, serve_connection(std::move(connection)));
    }
  } catch (const boost::system::system_error&) {
    // The stop reached a wait of the loop.
  }
  boost::system::error_code ignored;
  acceptor->close(ignored);
  if (shutting_down) {
    co_await finish_connections(connections);
    co_return;
  }
  connections.cancel_all();
  // The stop cancelled this task; the wait for its connections must still run.
  co_await asio::this_coro::reset_cancellation_state();
  co_await connections.join_all();
}

}  // namespace

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const Header& entry : headers) {
    if (equal_ignoring_ascii_case(entry.name, name)) return std::string_view(entry.value);
  }
  return std::nullopt;
}

struct Server::Impl {
  Impl(const boost::asio::any_io_executor& executor, ServerOptions options)
      : shared(std::make_shared<ServerShared>(options)),
        acceptor(std::make_unique<Tcp::acceptor>(executor)),
        tasks(executor) {}

  // Every connection has ended: the server's own threads may end too.
  void end_connection_threads() {
    if (loops) loops->finish();
  }

  std::shared_ptr<ServerShared> shared;
  // Started with the accept task; declared before it, so that a server
  // destroyed without its stop drops its accept task first.
  std::unique_ptr<ConnectionLoops> loops;
  // Held here until start hands it to the accept task.
  std::unique_ptr<Tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::string address;
  // The accept task; destroying the set aborts it.
  async::TaskSet<void> tasks;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

std::expected<std::unique_ptr<Server>, std::error_code> Server::listen(const boost::asio::any_io_executor& executor,
                                                                       std::string_view address, std::uint16_t port,
                                                                       ServerOptions options) {
  boost::system::error_code error;
  const asio::ip::address ip = asio::ip::make_address(std::string(address), error);
  if (error) return std::unexpected(std_error_of(error));
  auto impl = std::make_unique<Impl>(executor, options);
  Tcp::acceptor& acceptor = *impl->acceptor;
  const Tcp::endpoint endpoint(ip, port);
  acceptor.open(endpoint.protocol(), error);
  // An IPv6 listener takes IPv6 clients only: "::" is not also "0.0.0.0",
  // which stays free for a listener of its own.
  if (!error && ip.is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(std_error_of(error));
  const Tcp::endpoint local = acceptor.local_endpoint(error);
  if (error) return std::unexpected(std_error_of(error));
  impl->port = local.port();
  impl->address = local.address().to_string();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::expected<std::unique_ptr<Server>, std::error_code> Server::listen_loopback(
    const boost::asio::any_io_executor& executor, ServerOptions options) {
  return listen(executor, "127.0.0.1", 0, options);
}

std::uint16_t Server::port() const noexcept { return impl_->port; }

std::string Server::local_address() const { return impl_->address; }

void Server::start(std::shared_ptr<RequestHandler> handler) {
  if (!impl_->acceptor) return;
  impl_->shared->handler = std::move(handler);
  if (impl_->shared->options.connection_threads > 0) {
    impl_->loops = std::make_unique<ConnectionLoops>(impl_->shared->options.connection_threads);
    impl_->shared->connection_executors = impl_->loops->executors();
  }
  impl_->tasks.spawn(run_accept_loop(impl_->shared, std::move(impl_->acceptor)));
}

async::Task<void> Server::stop() {
  impl_->acceptor.reset();
  impl_->tasks.cancel_all();
  co_await impl_->tasks.join_all();
  impl_->end_connection_threads();
}

void Server::begin_shutdown() {
  impl_->acceptor.reset();
  impl_->shared->closing.cancel();
}

async::Task<void> Server::shutdown() {
  begin_shutdown();
  co_await impl_->tasks.join_all();
  impl_->end_connection_threads();
}

}  // namespace brackmoor::common::http
