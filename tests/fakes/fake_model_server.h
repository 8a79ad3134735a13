// A strict loopback stand-in for HTTP model APIs in component tests. It runs
// tests/fakes/fake_model_server.py, whose header describes the script (the
// requests a test expects, in order, and the answers to send) and the record
// of what came in. Whatever the script did not announce is a violation.
//
//   auto fake = FakeModelServer::start(script);
//   ASSERT_TRUE(fake) << fake.error();
//   ... send to fake->base_url() ...
//   EXPECT_EQ(fake->requests().at(0).path, "/v1/chat/completions");
//
// Its destruction stops the server and fails the running test for every
// violation unless the options say otherwise. Start it from the test's own
// thread: the server dies with the thread that started it.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::testing {

/// One request the fake received, as its record tells.
struct FakeRequest {
  std::string method;  ///< empty when the request was too malformed to read
  std::string path;    ///< the request target: path and query
  /// Header names and values in received order (values decoded as UTF-8,
  /// invalid bytes replaced; `head` has the exact bytes).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string head;                      ///< the request line and header bytes as received
  std::string body;                      ///< the body bytes (chunked framing removed)
  std::optional<std::size_t> step;       ///< the script step that answered it
  std::optional<std::string> violation;  ///< why it was refused (answered 599)

  /// The value of the first header called `name` (names ignore case).
  std::optional<std::string> header(std::string_view name) const;
};

/// How the fake serves and checks.
struct FakeServerOptions {
  /// Serve HTTPS with the certificates make_test_certs wrote into this folder.
  std::optional<std::filesystem::path> tls_dir;
  /// Which certificate of `tls_dir`: "server", "other-host" or "untrusted".
  std::string certificate = "server";
  /// Whether destruction fails the running test for each violation.
  bool fail_on_violations = true;
};

/// The running fake server process and its scratch folder.
class FakeModelServer {
 public:
  /// Starts the fake with `script` ({"steps": [...]}) and returns once it
  /// listens; the text says why it did not start.
  static std::expected<FakeModelServer, std::string> start(const boost::json::value& script,
                                                           FakeServerOptions options = {});

  FakeModelServer(FakeModelServer&& other) noexcept;
  FakeModelServer& operator=(FakeModelServer&& other) noexcept;
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;
  /// Stops the server, reaps it, fails the test for violations (see the
  /// options) and removes the scratch folder.
  ~FakeModelServer();

  /// "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  const std::string& base_url() const;
  /// The loopback port it listens on.
  std::uint16_t port() const;
  /// The requests received so far (refused ones too), in order. A request is
  /// recorded before it is answered.
  std::vector<FakeRequest> requests() const;
  /// The violation texts so far; after stop() also one per unused step.
  std::vector<std::string> violations() const;
  /// Stops the server (SIGTERM; SIGKILL after a bound) and waits for it; the
  /// record stays readable. Later calls do nothing.
  void stop();

 private:
  struct State;
  explicit FakeModelServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// Writes the test CA (ca.pem), the "server", "other-host" and "untrusted"
/// certificates and their keys into `dir` (see make_test_certs.py). Clients
/// trust the CA through SSL_CERT_FILE=dir/ca.pem.
std::expected<void, std::string> make_test_certs(const std::filesystem::path& dir);

/// The certificates of make_test_certs in a fresh folder named after `name`
/// and the process, trusted through SSL_CERT_FILE while this lives (made in
/// a suite's SetUpTestSuite); throws when they cannot be made.
class TrustedTestCertificates {
 public:
  explicit TrustedTestCertificates(std::string_view name);
  ~TrustedTestCertificates();
  TrustedTestCertificates(const TrustedTestCertificates&) = delete;
  TrustedTestCertificates& operator=(const TrustedTestCertificates&) = delete;

  const std::filesystem::path& dir() const noexcept { return dir_; }

 private:
  std::filesystem::path dir_;
};

/// One chunk of a streamed answer: {"data": text} for UTF-8 text, else
/// {"base64": ...}; with "delayMs" when `delay_ms` is not 0.
boost::json::object fake_chunk(std::string_view bytes, std::uint32_t delay_ms = 0);
/// `bytes` cut into chunks of the given sizes, the rest as a last chunk.
boost::json::array fake_chunks(std::string_view bytes, std::span<const std::size_t> sizes);
/// `bytes` as one chunk per byte.
boost::json::array fake_byte_chunks(std::string_view bytes);

}  // namespace brackmoor::testing
