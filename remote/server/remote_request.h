// One request as the remote server's guard and handlers see it, the reply a
// handler gives, what the guard attaches to an authenticated request, and
// the shared state of one run of the server.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/semaphore.h"
#include "common/async/task.h"
#include "common/http/http_client.h"
#include "remote/auth/auth_state.h"
#include "remote/backend/backend.h"
#include "remote/wire/ip_address.h"
#include "remote/wire/records.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::remote {

/// What the guard attaches to a request it authenticated.
struct RequestContext {
  Principal principal;
  /// By session cookie rather than bearer token.
  bool via_session = false;
  /// A child of the server token.
  common::async::CancellationToken cancel;
  /// One of the request permits, held while the request is handled.
  std::shared_ptr<common::async::Permit> permit;
};

struct RemoteRequest {
  /// As sent ("GET").
  std::string method;
  /// The path as sent, without the query; "/" when the target had none.
  std::string path;
  /// The text after "?", none when the target had no "?".
  std::optional<std::string> query;
  /// The headers in the order received.
  std::vector<common::http::Header> headers;
  /// The body, once the guard read it (empty for the asset and capabilities routes).
  std::string body;
  /// The connection's peer.
  IpAddress peer;
  /// Set by the guard for authenticated requests.
  std::optional<RequestContext> context;
  /// The scheme of an absolute-form target ("http" of "http://host/a"), as
  /// sent; none for the origin form.
  std::optional<std::string> scheme;
  /// Cancelled when the client leaves before the reply (the listener tells
  /// of it); none where nobody watches.
  std::optional<common::async::CancellationToken> client_left;

  /// The first header of that name (compared without case), if any.
  std::optional<std::string_view> header(std::string_view name) const;
  /// How many headers carry that name.
  std::size_t header_count(std::string_view name) const;
};

struct RemoteReply {
  std::uint16_t status = 200;
  std::vector<common::http::Header> headers;
  std::string body;
};

/// The fixed limits of the server; tests shorten the times.
struct RemoteTimings {
  /// From the end of the guard's checks to the end of the handler.
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(30);
  /// Each backend call.
  std::chrono::steady_clock::duration backend_timeout = std::chrono::seconds(30);
  /// Reading a request body.
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(8);
  /// The request line and headers, whole; also the wait for the next request.
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(10);
  /// One blocked write of a reply.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(10);
  /// A write waiting for a repeat's first request (idempotency).
  std::chrono::steady_clock::duration idempotency_wait = std::chrono::seconds(30);
};

inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::size_t kRequestPermits = 64;
inline constexpr std::size_t kRequestBodyLimit = 65'536;
inline constexpr std::size_t kReplyBodyLimit = 3'145'728;
inline constexpr std::size_t kTargetPartLimit = 4'096;

/// The shared state of one run, built once per start and never changed.
struct RemoteServerState {
  RemoteTimings timings;
  std::shared_ptr<RemoteBackend> backend;
  std::shared_ptr<RemoteAuthState> auth;
  /// Cancelled when the server is told to stop.
  common::async::CancellationToken server_token;
  /// The normalised Host values this server answers to.
  std::set<std::string, std::less<>> accepted_hosts;
  std::shared_ptr<common::async::Semaphore> request_permits;
  /// Serving the local network rather than loopback only.
  bool lan = false;
};

/// The routes behind the guard: built once per start over the state.
class RemoteRouter {
 public:
  virtual ~RemoteRouter() = default;
  /// The handler's reply to a request the guard let through.
  virtual common::async::Task<RemoteReply> handle(RemoteRequest& request) = 0;
};

using RouterFactory = std::function<std::shared_ptr<RemoteRouter>(std::shared_ptr<const RemoteServerState>)>;

}  // namespace brackmoor::remote
