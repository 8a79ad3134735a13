// Shared pieces of the proxy's tests: the peer script's processes, a raw
// client socket with bounded waits, curl, and a running proxy over a policy
// with a strict resolver table.
#pragma once

#include "browser/policy/tests/support/policy_test_support.h"
#include "browser/policy/url_policy.h"
#include "browser/proxy/local_proxy.h"
#include "common/async/tests/support/async_test_support.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::browser::testing {

/// How long a test waits for a peer before it fails.
inline constexpr std::chrono::seconds kPeerWait{30};

/// One process of browser/proxy/tests/proxy_peer.py; killed when destroyed.
class PeerProcess {
 public:
  /// Starts the script with `arguments`; for a listening mode, reads its port.
  explicit PeerProcess(const std::vector<std::string>& arguments, bool listens = true);
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess();

  /// The port it listens on.
  std::uint16_t port() const { return port_; }
  /// Its next output line, or none at the end of output or after `wait`.
  std::optional<std::string> next_line(std::chrono::milliseconds wait = kPeerWait);

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string pending_;
  std::uint16_t port_ = 0;
};

/// A blocking client socket to 127.0.0.1; every wait is bounded.
class RawClient {
 public:
  /// Connects; fails the test when it cannot.
  explicit RawClient(std::uint16_t port);
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient();

  /// Whether the connection was made.
  bool connected() const { return fd_ >= 0; }
  /// Sends all of `bytes`; false when the peer is gone.
  bool send(std::string_view bytes);
  /// Sends until the peer takes nothing more for `stall` or `cap` bytes
  /// went; the bytes sent.
  std::size_t send_until_stalled(std::chrono::milliseconds stall, std::size_t cap);
  /// Shuts the sending direction.
  void shutdown_send();
  /// Everything until the peer closes, or what came within `wait`.
  std::string read_to_end(std::chrono::milliseconds wait = kPeerWait);
  /// Bytes up to and including the first blank line (a head), or what came.
  std::string read_head(std::chrono::milliseconds wait = kPeerWait);
  /// Exactly `count` bytes, or fewer when the peer closed or `wait` passed.
  std::string read_exactly(std::size_t count, std::chrono::milliseconds wait = kPeerWait);
  /// Whether the peer closed (a read gives the end, or a reset) within `wait`.
  bool closed_within(std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
};

/// The status line of an answer.
inline std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

/// curl's exit status and output.
struct CurlResult {
  int status = -1;
  std::string output;
};
/// Runs curl with `arguments` (its own limit of 60 s).
CurlResult run_curl(const std::vector<std::string>& arguments);

/// A proxy started on the test's run time over a policy with a table resolver.
class ProxyTest : public common::async::testing::AsyncTest {
 protected:
  ProxyTest();
  /// A proxy over `given` instead (its own resolver and clock).
  explicit ProxyTest(std::shared_ptr<UrlPolicy> given);
  /// Closes the proxy when the test left it open.
  ~ProxyTest() override;

  /// The "Proxy-Authorization" line of the proxy's login.
  std::string authorization_line() const;
  /// "user:password" for curl's --proxy-user.
  std::string curl_login() const;
  /// curl's "--proxy http://127.0.0.1:port".
  std::vector<std::string> curl_proxy() const;
  /// Closes the proxy within 5 s; true when it closed cleanly.
  bool close_proxy();
  /// Sends `request` on four new connections, each reported by `origin`,
  /// then closes the proxy while they wait: the close ends cleanly with
  /// every permit back, and each of them is closed.
  void expect_close_ends_waiting(PeerProcess& origin, const std::string& request);

  std::shared_ptr<TableResolver> resolver = std::make_shared<TableResolver>();
  std::shared_ptr<UrlPolicy> policy;
  std::optional<ProxyHandle> proxy;

 private:
  void start_proxy();
};

}  // namespace brackmoor::browser::testing
