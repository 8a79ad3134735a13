// Certificates for the client's TLS tests, made with the openssl command
// the first time a test asks, in a folder removed when the program ends.
#pragma once

#include "common/http/tests/support/scripted_server.h"

#include <filesystem>
#include <optional>
#include <string>

namespace brackmoor::common::http::testing {

/// A test CA and the server identities the TLS tests present.
struct TestPki {
  /// The CA certificate the client is told to trust (through SSL_CERT_FILE).
  std::filesystem::path trusted_ca;
  /// Names 127.0.0.1, ::1 and localhost; signed by the trusted CA.
  ServerIdentity loopback;
  /// Names only other.example; signed by the trusted CA.
  ServerIdentity other_host;
  /// Names 127.0.0.1 and localhost; signed by a CA the client does not trust.
  ServerIdentity untrusted;
};

/// The certificates, made once per program; throws when openssl fails.
const TestPki& test_pki();

/// Sets an environment variable for the life of the object, then restores it.
class ScopedEnvironmentVariable {
 public:
  /// Sets `name` to `value`.
  ScopedEnvironmentVariable(std::string name, const std::string& value);
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;
  /// Restores the earlier value, or unsets the variable.
  ~ScopedEnvironmentVariable();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace brackmoor::common::http::testing
