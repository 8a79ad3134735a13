// The FTPS server of the secret-action tests: pure-ftpd over explicit TLS
// for the one user "u", serving a folder of the test's.
#pragma once

#include "cloud/ftp/tests/peers.h"
#include "common/testing/source_file.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace brackmoor::cloud::secret::testing {

// pure-ftpd over explicit TLS (tests/fakes/ftp_servers.py through
// data/pure_ftpd_peer.py) for the user "u"; it stops the server when its
// input ends, which is how it leaves with the test.
class PureFtpdPeer {
 public:
  PureFtpdPeer(const std::filesystem::path& folder, const std::filesystem::path& share, const std::string& password,
               const ftp::testing::TestCertificates& certificates) {
    const std::string script = common::testing::source_file("cloud/secret/tests/data/pure_ftpd_peer.py").string();
    const std::filesystem::path certs = std::filesystem::path(certificates.cert("server")).parent_path();
    const ftp::testing::PythonChild child =
        ftp::testing::spawn_python(script, {folder.string(), share.string(), password, certs.string()});
    pid_ = child.pid;
    input_ = child.input;
    output_ = child.output;
    errors_ = child.errors;
    std::string line;
    char c;
    while (pid_ > 0 && ::read(output_, &c, 1) == 1 && c != '\n') line += c;
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  }
  PureFtpdPeer(const PureFtpdPeer&) = delete;
  PureFtpdPeer& operator=(const PureFtpdPeer&) = delete;
  ~PureFtpdPeer() {
    ::close(input_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    ::close(output_);
    ::close(errors_);
  }

  /// 0 when the server did not start; `failure` says why.
  std::uint16_t port() const { return port_; }
  std::string failure() const {
    std::string said;
    char chunk[4096];
    for (ssize_t got; (got = ::read(errors_, chunk, sizeof chunk)) > 0;)
      said.append(chunk, static_cast<std::size_t>(got));
    return said;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace brackmoor::cloud::secret::testing
