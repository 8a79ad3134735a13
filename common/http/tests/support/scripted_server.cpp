/*
 * Plays one script per accepted connection, as coroutines on an io_context that a single thread
 * runs. accept_loop() hands each socket the next script, serve() adds the handshake when a TLS
 * context is set, and play() walks the steps over either kind of stream. What happens is recorded
 * under a mutex and handed to the test's thread as copies, whereas gates belong to the server's
 * thread and are opened by posting to it. A TLS context must be in place before start(), since
 * connections are accepted from then on.
 */
#include "common/http/tests/support/scripted_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace brackmoor::common::http::testing {

namespace {

using ServerTcp = boost::asio::ip::tcp;
using ServerTlsStream = boost::asio::ssl::stream<ServerTcp::socket>;
// Makes an awaited call return its error code as the first tuple element instead of throwing, so a
// client that goes away is an ordinary branch.
constexpr auto kServerAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The content-length of a request head, 0 when it has none.
std::size_t request_content_length(std::string_view head) {
  std::string lowered(head);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  // Matching from the preceding line break keeps a header such as x-content-length from being
  // taken for this one.
  const auto at = lowered.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of the searched text: 2 for the line break, 14 for the name, 1 for the colon.
  // stoul skips the blank before the number and stops at the line's end.
  return std::stoul(lowered.substr(at + 17));
}

// Both overloads give the TCP socket itself, so a close or reset made through them bypasses the
// TLS layer.
ServerTcp::socket& raw_socket(ServerTcp::socket& socket) { return socket; }
ServerTcp::socket& raw_socket(ServerTlsStream& stream) { return stream.next_layer(); }

}  // namespace

ServerStep read_request() {
  ServerStep step;
  step.kind = ServerStep::Kind::read_request;
  return step;
}

ServerStep send_bytes(std::string bytes) {
  ServerStep step;
  step.kind = ServerStep::Kind::send;
  step.bytes = std::move(bytes);
  return step;
}

ServerStep wait_gate(std::size_t gate) {
  ServerStep step;
  step.kind = ServerStep::Kind::wait_gate;
  step.gate = gate;
  return step;
}

ServerStep close_connection() {
  ServerStep step;
  step.kind = ServerStep::Kind::close;
  return step;
}

ServerStep reset_connection() {
  ServerStep step;
  step.kind = ServerStep::Kind::reset;
  return step;
}

// Used by two threads. port and tls are set before the server's thread starts and do not change
// afterwards, so they are read without the mutex.
struct ScriptedServer::Impl {
  explicit Impl(std::vector<ServerScript> all) : scripts(std::move(all)) {}

  void start(std::string_view address = "127.0.0.1") {
    // Port 0 lets the system pick a free port, which is read back once the socket is bound.
    const ServerTcp::endpoint endpoint(boost::asio::ip::make_address(address), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(ServerTcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // Spawned before the thread starts, so that io.run() finds work and does not return at once. A
    // failure to listen has thrown by now, on the caller's thread.
    boost::asio::co_spawn(io, accept_loop(), boost::asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  void note_problem(std::string text) {
    std::lock_guard lock(mutex);
    problems.push_back(std::move(text));
  }

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kServerAsTuple);
      if (error) co_return;
      std::optional<ServerScript> script;
      {
        std::lock_guard lock(mutex);
        ++accepted;
        if (next_script < scripts.size()) {
          script = scripts[next_script++];
        } else {
          // Not note_problem(), which would lock the mutex already held here.
          problems.push_back("unexpected connection");
        }
      }
      // With two scripts a third connection gets none; its socket is destroyed at the end of this
      // pass, which closes it.
      if (script) boost::asio::co_spawn(io, serve(std::move(socket), std::move(*script)), boost::asio::detached);
    }
  }

  // Socket and script are taken by value: the detached coroutine has to own them for as long as
  // the connection lasts.
  boost::asio::awaitable<void> serve(ServerTcp::socket socket, ServerScript script) {
    if (!tls) {
      co_await play(socket, std::move(script));
      co_return;
    }
    ServerTlsStream stream(std::move(socket), *tls);
    auto [error] = co_await stream.async_handshake(boost::asio::ssl::stream_base::server, kServerAsTuple);
    if (error) {
      note_problem("TLS handshake: " + error.message());
      co_return;
    }
    {
      // The name arrives in the client's hello, so it is read after the handshake; a failed
      // handshake adds no entry.
      const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
      std::lock_guard lock(mutex);
      server_names.emplace_back(name != nullptr ? name : "");
    }
    co_await play(stream, std::move(script));
  }

  template <class Stream>
  boost::asio::awaitable<void> play(Stream& stream, ServerScript script) {
    // Bytes received past the current request, kept for the next read step.
    std::string pending;
    for (const ServerStep& step : script) {
      switch (step.kind) {
        case ServerStep::Kind::read_request:
          // The lost client is already counted in read_one_request(); returning here keeps it from
          // being counted again below.
          if (!co_await read_one_request(stream, pending)) co_return;
          break;
        case ServerStep::Kind::send: {
          auto [error, written] = co_await boost::asio::async_write(stream, boost::asio::buffer(step.bytes), kServerAsTuple);
          if (error) {
            note_problem("write: " + error.message());
            co_return;
          }
          break;
        }
        case ServerStep::Kind::wait_gate:
          co_await wait_for_gate(step.gate);
          break;
        case ServerStep::Kind::close: {
          boost::system::error_code ignored;
          raw_socket(stream).shutdown(ServerTcp::socket::shutdown_both, ignored);
          raw_socket(stream).close(ignored);
          co_return;
        }
        case ServerStep::Kind::reset: {
          boost::system::error_code ignored;
          // Lingering for zero seconds makes the close discard unsent data and send an RST.
          raw_socket(stream).set_option(boost::asio::socket_base::linger(true, 0), ignored);
          raw_socket(stream).close(ignored);
          co_return;
        }
      }
    }
    // Hold the connection open until the client lets it go.
    char scratch[4096];
    // Further bytes are dropped; an error, end of file included, ends the wait.
    for (;;) {
      auto [error, bytes] = co_await stream.async_read_some(boost::asio::buffer(scratch), kServerAsTuple);
      if (error) break;
    }
    std::lock_guard lock(mutex);
    ++peer_closes;
  }

  template <class Stream>
  boost::asio::awaitable<bool> read_one_request(Stream& stream, std::string& pending) {
    char scratch[4096];
    // Looks at pending before reading, as an earlier read may have brought this whole request and
    // no more bytes might follow.
    for (;;) {
      const auto head_end = pending.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        // For a bare GET / HTTP/1.1 the head ends at 14, so the total is 14 + 4 + 0 = 18. The + 2
        // keeps the last header's line break.
        const std::size_t total = head_end + 4 + request_content_length(std::string_view(pending).substr(0, head_end + 2));
        if (pending.size() >= total) {
          std::lock_guard lock(mutex);
          requests.push_back(pending.substr(0, total));
          pending.erase(0, total);
          co_return true;
        }
      }
      auto [error, bytes] = co_await stream.async_read_some(boost::asio::buffer(scratch), kServerAsTuple);
      if (error) {
        // The client went away before its request was complete.
        std::lock_guard lock(mutex);
        ++peer_closes;
        co_return false;
      }
      pending.append(scratch, bytes);
    }
  }

  boost::asio::awaitable<void> wait_for_gate(std::size_t gate) {
    // Set to the end of time, so that in practice a cancel is what ends the wait.
    boost::asio::steady_timer timer(io, boost::asio::steady_timer::time_point::max());
    // Opening one gate wakes the waiters of all gates, so each checks its own again: a waiter for
    // gate 2 woken by gate 1 goes back to waiting. A gate that is already open skips the loop.
    while (open_gates.count(gate) == 0) {
      gate_waiters.push_back(&timer);
      co_await timer.async_wait(kServerAsTuple);
      // The timer lives in this coroutine, so its pointer must leave the list before the coroutine
      // ends.
      gate_waiters.erase(std::find(gate_waiters.begin(), gate_waiters.end(), &timer));
    }
  }

  // Destroyed in reverse: the connections (in io's pending work) go before
  // the TLS context they were made from.
  std::optional<boost::asio::ssl::context> tls;
  boost::asio::io_context io;
  ServerTcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  std::vector<ServerScript> scripts;
  std::size_t next_script = 0;
  std::size_t accepted = 0;
  std::vector<std::string> requests;
  std::size_t peer_closes = 0;
  std::vector<std::string> server_names;
  std::vector<std::string> problems;

  // Touched on the server's thread only.
  std::set<std::size_t> open_gates;
  std::vector<boost::asio::steady_timer*> gate_waiters;
};

ScriptedServer::ScriptedServer(std::vector<ServerScript> scripts) : impl_(std::make_unique<Impl>(std::move(scripts))) {
  impl_->start();
}

ScriptedServer::ScriptedServer(std::vector<ServerScript> scripts, std::string_view address)
    : impl_(std::make_unique<Impl>(std::move(scripts))) {
  impl_->start(address);
}

ScriptedServer::ScriptedServer(std::vector<ServerScript> scripts, const ServerIdentity& identity)
    : impl_(std::make_unique<Impl>(std::move(scripts))) {
  impl_->tls.emplace(boost::asio::ssl::context::tls_server);
  impl_->tls->use_certificate_chain_file(identity.certificate_chain.string());
  impl_->tls->use_private_key_file(identity.private_key.string(), boost::asio::ssl::context::pem);
  impl_->start();
}

ScriptedServer::~ScriptedServer() {
  // Makes run() return without waiting for scripts to finish. The join must come before impl_ is
  // destroyed, as the thread uses it; suspended connections then go with io.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t ScriptedServer::port() const { return impl_->port; }

std::string ScriptedServer::url(std::string_view path, std::string_view host) const {
  // The host goes in as given, so an IPv6 address needs its brackets from the caller: [::1].
  return std::string(impl_->tls ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port()) + std::string(path);
}

void ScriptedServer::open_gate(std::size_t gate) {
  // The bare pointer holds because the destructor joins the thread before Impl goes. cancel() only
  // queues the completions, so no waiter erases itself from the list while the loop walks it.
  boost::asio::post(impl_->io, [impl = impl_.get(), gate] {
    impl->open_gates.insert(gate);
    for (auto* timer : impl->gate_waiters) timer->cancel();
  });
}

std::size_t ScriptedServer::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t ScriptedServer::peer_closes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->peer_closes;
}

std::vector<std::string> ScriptedServer::server_names() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->server_names;
}

std::vector<std::string> ScriptedServer::problems() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->problems;
}

// The acceptor closes on return and nothing reserves the port afterwards, so it should be used
// soon.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  ServerTcp::acceptor acceptor(io, ServerTcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace brackmoor::common::http::testing
