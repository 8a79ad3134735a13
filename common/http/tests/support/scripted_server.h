// A loopback HTTP server for the client's tests that plays a script of raw
// bytes per connection (plain TCP or TLS), on a thread of its own, and
// records what it saw: connections, requests, and closes by the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::common::http::testing {

/// One step of a connection's script.
struct ServerStep {
  enum class Kind { read_request, send, wait_gate, close, reset };
  Kind kind = Kind::send;
  /// The bytes a send step writes.
  std::string bytes;
  /// The gate a wait step waits for.
  std::size_t gate = 0;
};
/// What the server does on one connection; after the last step it waits
/// for the client to close (recorded as a peer close).
using ServerScript = std::vector<ServerStep>;

/// Reads one request (head and content-length body) and records it; a
/// client that closes first ends the script (recorded as a peer close).
ServerStep read_request();
/// Writes `bytes` at once.
ServerStep send_bytes(std::string bytes);
/// Waits until the test opens `gate`.
ServerStep wait_gate(std::size_t gate);
/// Closes the connection (for TLS without a close notification).
ServerStep close_connection();
/// Resets the connection (an RST, not a FIN).
ServerStep reset_connection();

/// The certificate chain and key a TLS server presents.
struct ServerIdentity {
  std::filesystem::path certificate_chain;
  std::filesystem::path private_key;
};

/// The server; connection i (in accept order) plays scripts[i], further
/// connections are closed at once and recorded as problems.
class ScriptedServer {
 public:
  /// A plain server on 127.0.0.1.
  explicit ScriptedServer(std::vector<ServerScript> scripts);
  /// A plain server on `address` ("::1"); throws when it cannot listen there.
  ScriptedServer(std::vector<ServerScript> scripts, std::string_view address);
  /// A TLS server on 127.0.0.1 presenting `identity`.
  ScriptedServer(std::vector<ServerScript> scripts, const ServerIdentity& identity);
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  /// Stops the server's thread and closes every connection.
  ~ScriptedServer();

  /// The listening port.
  std::uint16_t port() const;
  /// "http://host:port" or "https://host:port" followed by `path`.
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;
  /// Lets the connections waiting for `gate` go on (now or when they reach it).
  void open_gate(std::size_t gate);

  /// Connections accepted so far.
  std::size_t accepted() const;
  /// The requests read so far (head and body as received), in order.
  std::vector<std::string> requests() const;
  /// Connections the client closed (or reset) while the server waited to read.
  std::size_t peer_closes() const;
  /// The server name (SNI) each TLS client asked for, "" when none, in order.
  std::vector<std::string> server_names() const;
  /// What went wrong on the server's side (a connection no script was left
  /// for, a failed TLS handshake, a failed write), in order.
  std::vector<std::string> problems() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A loopback port nothing listens on (bound, then closed again).
std::uint16_t closed_port();

}  // namespace brackmoor::common::http::testing
