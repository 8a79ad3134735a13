// Reading a streamed model answer over loopback: a 64 MiB server-sent-events
// body, sent by a plain C++ sender on another thread, read through the HTTP
// client chunk by chunk. Beside it, the same bytes read from a plain
// loopback socket: the physical limit on this machine.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 300
// bench-goal: 64 MiB SSE body read over loopback | BM_HttpClientStreamRead | BM_PlainSocketRead | ratio <= 2
#include "common/async/runtime.h"
#include "common/http/http_client.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace brackmoor;

constexpr std::size_t kBodyBytes = 64u << 20;

// Small chat-completions deltas, as a local model streams them.
const std::string& sse_body() {
  // Built once, on the first call. Both benchmarks make that call through http_payload() before
  // their timed loops, so filling the 64 MiB is not measured.
  static const std::string body = [] {
    std::string out;
    out.reserve(kBodyBytes + 256);
    const std::string event =
        "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":"
        "{\"content\":\"word \"}}]}\n\n";
    while (out.size() + event.size() <= kBodyBytes) out += event;
    // Pads to exactly kBodyBytes. One event is 104 bytes, so 645,277 of them fill 67,108,808 bytes
    // and 56 line feeds make up the rest; in an event stream, extra blank lines carry no event.
    out.append(kBodyBytes - out.size(), '\n');
    return out;
  }();
  return body;
}

// Accepts connections on a loopback port and answers each with `payload`
// (headers included), then closes it.
class LoopbackSender {
 public:
  // Port 0 lets the kernel pick a free port. The socket is already listening when the constructor
  // returns, so a client can connect at once, even before the thread reaches accept().
  explicit LoopbackSender(std::string payload) : payload_(std::move(payload)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
      throw std::runtime_error("loopback listener");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackSender() {
    // The flag is set before the shutdown, which wakes a thread blocked in accept(); without that
    // wake-up join() would wait forever.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Serves one connection at a time. What the request says is ignored: a single recv() takes what
  // has arrived, and the same payload goes out whatever was asked.
  void serve() {
    while (!stopping_) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      char request[4096];
      (void)::recv(connection, request, sizeof request, 0);
      std::string_view rest = payload_;
      while (!rest.empty()) {
        // send() may take only part of the data, so the view moves on by n. MSG_NOSIGNAL turns a
        // reader that has hung up into an error return; otherwise SIGPIPE would end the whole
        // benchmark.
        const ssize_t n = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(connection);
    }
  }

  std::string payload_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::string http_payload() {
  return "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: " +
         std::to_string(sse_body().size()) + "\r\nconnection: close\r\n\r\n" + sse_body();
}

void BM_PlainSocketRead(benchmark::State& state) {
  LoopbackSender sender(http_payload());
  std::string buffer(1 << 16, '\0');
  for (auto _ : state) {
    // A fresh connection each iteration, so connecting is part of the measured time.
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(sender.port());
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      state.SkipWithError("connect");
      break;
    }
    (void)::send(socket, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL);
    std::size_t total = 0;
    while (true) {
      // The sender's close ends the loop with 0. The total also holds the response headers,
      // whereas the reported rate counts only the body.
      const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    ::close(socket);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sse_body().size()));
}
// Wall-clock time, because the sender works on another thread and this thread's CPU time would
// leave that out.
BENCHMARK(BM_PlainSocketRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HttpClientStreamRead(benchmark::State& state) {
  // Declared first and so destroyed last: the client and the runtime are gone before its
  // destructor joins the sending thread.
  LoopbackSender sender(http_payload());
  common::async::Runtime runtime(common::async::RuntimeOptions{1, 1});
  auto client = common::http::Client::create();
  if (!client) {
    state.SkipWithError("client");
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(sender.port()) + "/v1/chat/completions";
  for (auto _ : state) {
    // The coroutine reaches url through the lambda's captures. The lambda is a temporary that
    // lives until the end of this statement, and block_on returns the result before then.
    const std::size_t total = runtime.block_on([&]() -> common::async::Task<std::size_t> {
      common::http::Request request;
      request.method = "POST";
      request.url = url;
      request.body = "{}";
      auto response = co_await (*client)->send(std::move(request));
      if (!response) co_return 0;
      std::size_t bytes = 0;
      while (true) {
        auto chunk = co_await response->next_chunk();
        // A failed read and the end of the body both stop the loop; the size check after block_on
        // tells them apart, since a failure leaves the count short. A failed send returns 0 and is
        // caught there too.
        if (!chunk || !*chunk) break;
        bytes += (*chunk)->size();
      }
      co_return bytes;
    }());
    if (total != sse_body().size()) {
      state.SkipWithError("short body");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sse_body().size()));
}
BENCHMARK(BM_HttpClientStreamRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
