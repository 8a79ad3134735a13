// Shared pieces of the remote server's tests (the strict backend is
// fake_backend.h): a router that records what reached
// it and can hold a request, a request body given whole, and a raw HTTP
// client over loopback sockets.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/http/http_server.h"
#include "remote/backend/backend.h"
#include "remote/server/remote_request.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brackmoor::remote::testing {

/// The router's header on every reply it makes, which no other layer sends.
inline constexpr std::string_view kRouteHeader = "x-route";

/// Answers every request with 200, its own header and a line describing
/// what arrived: "<method> <path> query=<bytes|none> body=<bytes>
/// who=<principal|-> session=<0|1>". By query: "hold" waits until released
/// or abandoned; "big" answers one byte over the reply limit, "fits" exactly
/// the limit; "throw" fails with an exception.
class RecordingRouter final : public RemoteRouter {
 public:
  common::async::Task<RemoteReply> handle(RemoteRequest& request) override;

  /// Lets every held request (and every later one) answer.
  void release() { release_.cancel(); }

  std::atomic<int> handled{0};
  std::atomic<int> held{0};
  std::atomic<int> abandoned{0};

 private:
  common::async::CancellationToken release_;
};

/// A body handed over whole, or the failure of reading it.
class GivenBody final : public common::http::RequestBody {
 public:
  explicit GivenBody(std::expected<std::string, common::http::BodyError> body = std::string())
      : body_(std::move(body)) {}
  common::async::Task<std::expected<std::string, common::http::BodyError>> read_all() override;
  /// How many times the guard asked for it.
  int reads = 0;

 private:
  std::expected<std::string, common::http::BodyError> body_;
};

/// Blocks the calling thread until `condition()` holds; false after the
/// common wait bound.
template <class Condition>
bool wait_until(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

/// One reply as it came over the wire.
struct RawReply {
  int status = 0;
  /// Names in lower case, in the order sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  /// The header names in order, for comparing a reply's whole set.
  std::vector<std::string> header_names() const;
};

/// A blocking client connection to 127.0.0.1; every wait is bounded.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  RawConnection(RawConnection&& other) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  bool connected() const noexcept { return fd_ >= 0; }
  bool send(std::string_view bytes);
  /// The next reply; none when the connection ended or nothing came in time.
  std::optional<RawReply> read_reply();
  /// Whether anything (bytes or the end) arrives within `wait`.
  bool readable_within(std::chrono::milliseconds wait);
  /// Whether the server ends the connection (cleanly or by reset) before
  /// sending anything more.
  bool ends_without_reply();
  void close();

 private:
  int fd_ = -1;
  std::string buffered_;
};

/// A request's bytes: the request line, the header lines as given (each
/// "Name: value"), a Content-Length when `body` is given, and the body.
std::string raw_request(std::string_view method, std::string_view target, const std::vector<std::string>& headers,
                        std::optional<std::string_view> body = std::nullopt);

}  // namespace brackmoor::remote::testing
