// The servers of the FTP client's tests: one written in Python
// (tests/data), and the scripted end of a socket pair.
#pragma once

#include "cloud/ftp/ftp_data.h"
#include "cloud/ftp/ftp_stream.h"
#include "common/os/tests/temp_dir.h"
#include "common/testing/source_file.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::cloud::ftp::testing {

/// A Python script run as a child, with pipes on its three streams (ours
/// the writing end of its input, the reading ends of its output and
/// errors); a pid below 0 when the fork failed, with `fork_error`.
struct PythonChild {
  pid_t pid = -1;
  int fork_error = 0;
  int input = -1;
  int output = -1;
  int errors = -1;
};

/// Runs the system's Python (which has the peers' modules) on `script`.
inline PythonChild spawn_python(const std::string& script, const std::vector<std::string>& arguments) {
  // argv[0] names the program by its path: Python finds its own library
  // from it, and a bare name would be looked up in PATH (another Python may
  // come first there).
  std::vector<std::string> words{"/usr/bin/python3", script};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // Everything the child needs is made before the fork: it only places
  // its streams and runs Python.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int in[2];
  int out[2];
  int err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  PythonChild child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execv("/usr/bin/python3", argv.data());
    ::_exit(127);
  }
  child.fork_error = errno;
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  child.input = in[1];
  child.output = out[0];
  child.errors = err[0];
  return child;
}

/// A listener on 127.0.0.1 whose connections complete and hear nothing:
/// they wait in its queue, never accepted.
struct SilentServer {
  SilentServer() : socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(socket.get(), 8);
    socklen_t length = sizeof address;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  common::os::UniqueFd socket;
  std::uint16_t port = 0;
};

/// A port on 127.0.0.1 that refuses connections: bound, then closed.
inline std::uint16_t refusing_port() {
  const SilentServer taken;
  return taken.port;
}

/// The threads of this process that bear `name`.
inline std::size_t threads_named(std::string_view name) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) ++count;
  }
  return count;
}

/// A server in Python: it listens on 127.0.0.1 on a port of its own
/// choosing and prints the port on its first line; it is killed when the
/// test ends.
class PythonPeer {
 public:
  /// `script` names a file of cloud/ftp/tests/data, or, with a "/" in it,
  /// a file of the source tree. Its standard input stays open until the
  /// peer goes, so a server that leaves at its end leaves with the test.
  PythonPeer(const char* script, std::initializer_list<std::string> arguments) {
    const std::string relative = std::string_view(script).find('/') == std::string_view::npos
                                     ? std::string("cloud/ftp/tests/data/") + script
                                     : std::string(script);
    const std::string path = common::testing::source_file(relative).string();
    const PythonChild child = spawn_python(path, arguments);
    const int forked = child.fork_error;
    pid_ = child.pid;
    input_ = child.input;
    output_ = child.output;
    errors_ = child.errors;
    if (pid_ < 0) {
      failure_ = "fork failed: " + std::to_string(forked);
      return;
    }
    const std::string first = line();
    port_ = static_cast<std::uint16_t>(std::atoi(first.c_str()));
    if (port_ == 0) {
      // Why it did not start, for the failing test to tell.
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      std::string said;
      char chunk[4096];
      for (ssize_t got; (got = ::read(errors_, chunk, sizeof chunk)) > 0;) {
        said.append(chunk, static_cast<std::size_t>(got));
      }
      failure_ = "the server printed \"" + first + "\" and ended with status " + std::to_string(status) + ": " + said;
    }
  }
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;
  ~PythonPeer() {
    ::close(input_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(output_);
    ::close(errors_);
  }

  /// The port; 0 when the server did not start (`failure` says why).
  std::uint16_t port() const { return port_; }
  const std::string& failure() const { return failure_; }
  /// The next line the server prints (empty once it has ended).
  std::string line() {
    std::string text;
    char c;
    for (;;) {
      const ssize_t got = ::read(output_, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got != 1 || c == '\n') return text;
      text += c;
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  std::uint16_t port_ = 0;
  std::string failure_;
};

// The server's end of a socket pair: what it says is written before the
// client reads, and what the client sent is read back afterwards.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    client_.reset(ends[0]);
    server_.reset(ends[1]);
  }
  TcpConnection client() { return TcpConnection(std::move(client_)); }
  void say(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(server_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  void hang_up() { server_.reset(); }
  /// Ends what the server says; what the client sends can still be read.
  void shut_down_sending() const { ::shutdown(server_.get(), SHUT_WR); }
  // Everything the client has sent so far.
  std::string heard() const {
    std::string out;
    char chunk[4096];
    for (;;) {
      const ssize_t got = ::recv(server_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (got <= 0) return out;
      out.append(chunk, static_cast<std::size_t>(got));
    }
  }
  // True when the client's end has been closed.
  bool client_closed() const {
    char byte;
    return ::recv(server_.get(), &byte, 1, MSG_DONTWAIT) == 0;
  }

 private:
  common::os::UniqueFd client_;
  common::os::UniqueFd server_;
};

/// The test CA and its server pairs (tests/fakes/make_test_certs.py) in a
/// folder of their own, the CA trusted through SSL_CERT_FILE, which must
/// be set before the first handshake of the process.
class TestCertificates {
 public:
  /// False when the certificates could not be made.
  bool make() {
    const auto maker = common::testing::source_file("tests/fakes/make_test_certs.py");
    const std::string command = "/usr/bin/python3 '" + maker.string() + "' '" + folder_.path().string() + "'";
    if (std::system(command.c_str()) != 0) return false;
    return ::setenv("SSL_CERT_FILE", (folder_.path() / "ca.pem").c_str(), 1) == 0;
  }
  std::string cert(const char* pair) const { return (folder_.path() / (std::string(pair) + ".pem")).string(); }
  std::string key(const char* pair) const { return (folder_.path() / (std::string(pair) + ".key")).string(); }

 private:
  common::os::testing::TempDir folder_;
};

/// The one set of test certificates of the process: the TLS context reads
/// SSL_CERT_FILE once, at the first handshake, so every test of a process
/// trusts the same CA. Made on first use, removed when the process ends;
/// none when it could not be made.
inline const TestCertificates* process_test_certificates() {
  static TestCertificates certificates;
  static const bool made = certificates.make();
  return made ? &certificates : nullptr;
}

/// The rest of a listing whose data connection is open: the opening reply,
/// the data to its end, the closing reply; the listing, or the error's text.
inline std::string finish_listing(FtpConnection& connection, FtpDataConnection& data) {
  if (auto opened = ftp_read_reply(connection, ReplyStatus::AboutToSend, ReplyStatus::AlreadyOpen); !opened) {
    return opened.error().text();
  }
  std::string bytes;
  char chunk[8192];
  for (;;) {
    auto got = data.read_some(chunk);
    if (!got) return "read: " + got.error().message();
    if (*got == 0) break;
    bytes.append(chunk, *got);
  }
  (void)data.close();
  if (auto done = ftp_read_reply(connection, ReplyStatus::ClosingDataConnection, ReplyStatus::RequestedFileActionOk);
      !done) {
    return done.error().text();
  }
  return bytes;
}

}  // namespace brackmoor::cloud::ftp::testing

/// Ends the test when a Python server did not start, saying why.
#define ASSERT_PEER_STARTED(peer) ASSERT_NE((peer).port(), 0) << (peer).failure()
