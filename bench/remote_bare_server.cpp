// The bare server that bench/remote_api_bench.py times the engine's remote
// access server beside: Boost.Beast answering every HTTP/1.1 request with
// status 200, content-type application/json and one fixed body, the bytes
// the engine answered the same request with. It keeps connections alive and
// serves each on a coroutine of its own, laid out as the engine's server
// lays its connections out: one thread accepts, and the connections are
// dealt in turn to THREADS threads of one event loop each. It reads the
// whole request as the engine's server does, and checks nothing.
//
//   remote_bare_server BODY_FILE THREADS
//
// It listens on 127.0.0.1 at a port the system picks, prints that port on a
// line, and serves until its standard input ends.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<const std::string> body) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, request, kTuple);
    if (read_error) break;
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "application/json");
    response.body() = *body;
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [write_error, written] = co_await http::async_write(stream, response, kTuple);
    if (write_error || !response.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_all(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& loops,
                                 std::shared_ptr<const std::string> body) {
  for (std::size_t next = 0;; next = (next + 1) % loops.size()) {
    auto [error, socket] = co_await acceptor.async_accept(loops[next]->get_executor(), kTuple);
    if (error) {
      if (!acceptor.is_open()) co_return;
      continue;
    }
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(socket.get_executor(), serve(std::move(socket), body), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc == 3 ? std::atoi(argv[2]) : 0;
  if (threads < 1) {
    std::fprintf(stderr, "usage: remote_bare_server BODY_FILE THREADS\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  auto body = std::make_shared<const std::string>(std::istreambuf_iterator<char>(file),
                                                  std::istreambuf_iterator<char>());
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> holds;
  for (int at = 0; at < threads; ++at) {
    loops.push_back(std::make_unique<asio::io_context>());
    holds.push_back(asio::make_work_guard(*loops.back()));
  }
  std::vector<std::thread> serving;
  for (const auto& loop : loops) serving.emplace_back([context = loop.get()] { context->run(); });

  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::cout << acceptor.local_endpoint().port() << std::endl;
  asio::co_spawn(io, accept_all(acceptor, loops, body), asio::detached);
  std::thread watch([&] {
    for (char c; std::cin.get(c);) {
    }
    asio::post(io, [&] { io.stop(); });
  });
  io.run();
  watch.join();
  for (const auto& loop : loops) loop->stop();
  for (std::thread& thread : serving) thread.join();
  return 0;
}
