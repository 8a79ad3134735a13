// The remote access server: binds its listener, serves the router behind the
// request guard with 64 connection slots, and stops gracefully.
#pragma once

#include "common/errors/core_error.h"
#include "remote/server/remote_request.h"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace brackmoor::remote {

struct RemoteServerConfig {
  /// 127.0.0.1, or the LAN address; any IPv4 or IPv6 address binds.
  IpAddress bind_address;
  /// 0: the system picks.
  std::uint16_t port = 0;
  bool lan = false;
  /// Further accepted Host names (normalised before use); the desktop gives none.
  std::vector<std::string> lan_hosts;
  std::shared_ptr<RemoteBackend> backend;
  /// Holds the saved tokens already loaded.
  std::shared_ptr<RemoteAuthState> auth;
  RemoteTimings timings;
};

class RemoteServer {
 public:
  /// Binds and starts serving; an invalid error with the operating system's
  /// text when it cannot.
  static common::Result<std::shared_ptr<RemoteServer>> start(const boost::asio::any_io_executor& executor,
                                                             RemoteServerConfig config,
                                                             const RouterFactory& build_router);
  RemoteServer(const RemoteServer&) = delete;
  RemoteServer& operator=(const RemoteServer&) = delete;
  /// Call stop() first: the threads serving the connections end there.
  ~RemoteServer();

  /// The address and port the listener is bound to.
  const IpAddress& bound_address() const noexcept;
  std::uint16_t port() const noexcept;
  /// "http://" + the bound socket address + "/".
  std::string url() const;
  const std::shared_ptr<const RemoteServerState>& state() const noexcept;
  RemoteAuthState& auth() const noexcept;

  /// Cancels the server token: accepting ends, requests in flight finish
  /// (those waiting on the engine answer shutting_down), idle connections
  /// close; returns once every connection has ended. Later calls return at once.
  common::async::Task<void> stop();

  struct Impl;

 private:
  explicit RemoteServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brackmoor::remote
