// The SFTP server of the tests: a real OpenSSH sshd on 127.0.0.1, started by
// tests/fakes/sshd_server.py on a free port with a fresh host key and a
// password login for the test user (made when missing; root only). It ends
// when the test does. A folder the test user owns holds what it serves.
#pragma once

#include "cloud/ftp/ftp_stream.h"
#include "cloud/ftp/tests/peers.h"
#include "cloud/records/cloud_config.h"
#include "common/os/tests/temp_dir.h"
#include "common/testing/source_file.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace brackmoor::cloud::sftp::testing {

/// sshd for the test user, with its configuration, host key and log in a
/// scratch folder; `chroot` locks the user in that folder. `sftp_options`
/// are options of OpenSSH's SFTP server, which then runs as a program of
/// its own whose log `sftp_log_text` gives ("-l DEBUG3": a line per
/// request). The user is one script's at a time (sshd_server.py waits for
/// it), so a test starts one peer at a time, and peers of tests run in
/// parallel take turns.
class SshdPeer {
 public:
  explicit SshdPeer(const std::optional<std::string>& chroot = std::nullopt, const std::string& sftp_options = "") {
    // A write to a script that ended must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    const std::string script = common::testing::source_file("tests/fakes/sshd_server.py").string();
    std::vector<std::string> arguments{"--folder", folder_.path().string(), "--port", "0"};
    if (chroot) {
      arguments.emplace_back("--chroot");
      arguments.push_back(*chroot);
    }
    if (!sftp_options.empty()) {
      arguments.emplace_back("--sftp-options");
      arguments.push_back(sftp_options);
    }
    const ftp::testing::PythonChild child = ftp::testing::spawn_python(script, arguments);
    const int forked = child.fork_error;
    pid_ = child.pid;
    to_script_ = child.input;
    from_script_ = child.output;
    errors_ = child.errors;
    if (pid_ < 0) {
      failure_ = "fork failed: " + std::to_string(forked);
      return;
    }
    if (!read_announcement()) stop_script();
  }
  SshdPeer(const SshdPeer&) = delete;
  SshdPeer& operator=(const SshdPeer&) = delete;
  ~SshdPeer() {
    stop_script();
    ::close(from_script_);
    ::close(errors_);
  }

  /// 0 when the server did not start (`failure` says why).
  std::uint16_t port() const { return port_; }
  const std::string& failure() const { return failure_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  /// The host key's fingerprint as ssh-keygen prints it.
  const std::string& fingerprint() const { return fingerprint_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  std::string log_text() const { return common::os::testing::read_plain(log_); }
  std::string sftp_log_text() const { return common::os::testing::read_plain(sftp_log_); }

  /// Restarts sshd on its port with a new host key; false when it did not
  /// come back.
  bool rekey() {
    constexpr std::string_view asked = "rekey\n";
    if (::write(to_script_, asked.data(), asked.size()) != static_cast<ssize_t>(asked.size())) return false;
    return read_announcement();
  }

  /// A saved SFTP connection to the server with the trusted host key and
  /// the user's password, rooted at `root`.
  CloudConfig connection(std::string root) const {
    CloudConfig saved;
    saved.type = CloudKind::Sftp;
    saved.name = "test server";
    saved.root = std::move(root);
    saved.host = "127.0.0.1";
    saved.port = port_;
    saved.username = user_;
    saved.password = password_;
    saved.fingerprint = fingerprint_;
    return saved;
  }
  std::vector<ftp::SocketAddress> addresses() const { return {*ftp::SocketAddress::parse("127.0.0.1", port_)}; }

 private:
  bool read_announcement() {
    std::string line;
    char c;
    for (;;) {
      const ssize_t got = ::read(from_script_, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got != 1 || c == '\n') break;
      line += c;
    }
    try {
      const boost::json::object said = boost::json::parse(line).as_object();
      port_ = static_cast<std::uint16_t>(said.at("port").to_number<int>());
      user_ = said.at("user").as_string().c_str();
      password_ = said.at("password").as_string().c_str();
      fingerprint_ = said.at("fingerprint").as_string().c_str();
      log_ = said.at("log").as_string().c_str();
      sftp_log_ = said.at("sftpLog").as_string().c_str();
    } catch (const std::exception&) {
      port_ = 0;
      failure_ = "sshd_server.py printed \"" + line + "\"";
      return false;
    }
    const passwd* entry = ::getpwnam(user_.c_str());
    if (entry == nullptr) {
      port_ = 0;
      failure_ = "no user " + user_;
      return false;
    }
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    return true;
  }

  // Ends the script by closing its input (it stops sshd first) and waits
  // for it; what it said on its error stream goes to `failure` when the
  // server never started.
  void stop_script() {
    if (to_script_ >= 0) ::close(std::exchange(to_script_, -1));
    if (pid_ <= 0) return;
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    if (port_ == 0) {
      char chunk[4096];
      for (ssize_t got; (got = ::read(errors_, chunk, sizeof chunk)) > 0;) {
        failure_.append(": ").append(chunk, static_cast<std::size_t>(got));
      }
      failure_ += " (status " + std::to_string(status) + ")";
    }
  }

  common::os::testing::TempDir folder_;
  pid_t pid_ = -1;
  int to_script_ = -1;
  int from_script_ = -1;
  int errors_ = -1;
  std::uint16_t port_ = 0;
  std::string failure_;
  std::string user_;
  std::string password_;
  std::string fingerprint_;
  std::string log_;
  std::string sftp_log_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

/// A scratch folder under /tmp (which every user may pass, whatever TMPDIR
/// says) that the test user may use; `give` hands what the test made in it
/// over to that user.
class UserFolder {
 public:
  UserFolder(uid_t uid, gid_t gid) : uid_(uid), gid_(gid) {
    std::string pattern = "/tmp/brackmoor-sftp-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    ::chmod(path_.c_str(), 0755);
    give();
  }
  UserFolder(const UserFolder&) = delete;
  UserFolder& operator=(const UserFolder&) = delete;
  ~UserFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  /// Everything in the folder, the folder too, becomes the user's (links
  /// themselves, not what they point at).
  void give() const {
    if (::lchown(path_.c_str(), uid_, gid_) != 0) throw std::runtime_error("lchown failed");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_)) {
      if (::lchown(entry.path().c_str(), uid_, gid_) != 0) throw std::runtime_error("lchown failed");
    }
  }

 private:
  std::filesystem::path path_;
  uid_t uid_;
  gid_t gid_;
};

using ftp::testing::threads_named;

/// The names in `folder`.
inline std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace brackmoor::cloud::sftp::testing

/// Ends the test when sshd did not start, saying why.
#define ASSERT_SSHD_STARTED(peer) ASSERT_NE((peer).port(), 0) << (peer).failure()
