/*
 * Opens SSH sessions against local peers and compares each result as one line of text, so that
 * success, an untrusted host key, a refusal and a cancel can all be checked alike. The peers are a
 * port that refuses, a real sshd and a server that stays silent. After the attempts, the tests
 * also count the threads carrying the watcher's name, because a session that failed or was
 * released must not leave one running.
 */
#include "cloud/sftp/ssh_session.h"

#include "cloud/sftp/tests/sshd_peer.h"
#include "common/crypto/crypto.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace brackmoor::cloud::sftp {
namespace {

using ftp::SocketAddress;

// Folds a result into one comparable string. For HostKeyNeedsTrust the error's text is kept, as
// that is where the tests expect the observed fingerprint.
std::string session_outcome(const std::expected<SshConnection, CloudError>& opened) {
  if (opened) return "ok";
  const CloudError& error = opened.error();
  return error.kind() == CloudErrorKind::HostKeyNeedsTrust ? "needs trust " + error.text() : fmt_cloud_error(error);
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(SshFingerprint, IsTheUnpaddedBase64OfTheHashBehindSha256) {
  const auto empty_hash = common::crypto::sha256("");
  EXPECT_EQ(sftp_host_fingerprint(empty_hash), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
  const std::array<std::uint8_t, 32> zeros{};
  const std::string text = sftp_host_fingerprint(zeros);
  // 32 bytes take 43 base64 characters once the padding is dropped, and "SHA256:" adds 7.
  EXPECT_EQ(text.size(), 50u);
  EXPECT_EQ(text, "SHA256:" + std::string(43, 'A'));
}

TEST(SshConnect, NoAddressThatAnswersIsAConnectFailureOrACancel) {
  CloudConfig config;
  config.type = CloudKind::Sftp;
  const std::vector<SocketAddress> refusing{*SocketAddress::parse("127.0.0.1", ftp::testing::refusing_port())};
  struct Case {
    std::vector<SocketAddress> addresses;
    bool cancelled;
    const char* result;
  };
  // An empty address list must read the same as a refused port, and in both situations a cancel
  // takes precedence over the connect failure.
  const Case cases[] = {
      {{}, false, "SFTP connection failed. Check credentials and host key."},
      {{}, true, "Operation cancelled."},
      {refusing, false, "SFTP connection failed. Check credentials and host key."},
      {refusing, true, "Operation cancelled."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.addresses.size()) + (c.cancelled ? " cancelled" : ""));
    const bool cancelled = c.cancelled;
    EXPECT_EQ(session_outcome(open_ssh_session(
                  config, c.addresses, [cancelled] { return cancelled; }, false)),
              c.result);
  }
  EXPECT_EQ(testing::threads_named(kSshWatchThreadName), 0u);
}

TEST(SshSession, TheHostKeyIsCheckedBeforeThePasswordIsSent) {
  testing::SshdPeer server;
  ASSERT_SSHD_STARTED(server);
  const std::string observed = server.fingerprint();
  ASSERT_EQ(observed.size(), 50u);
  ASSERT_TRUE(observed.starts_with("SHA256:"));
  // The same fingerprint with the case of one letter changed.
  std::string other_case = observed;
  // Index 7 is the first character behind "SHA256:", so the prefix stays intact.
  const std::size_t letter = other_case.find_first_of("abcdefghijklmnopqrstuvwxyz", 7);
  ASSERT_NE(letter, std::string::npos);
  other_case[letter] = static_cast<char>(other_case[letter] - 'a' + 'A');

  struct Case {
    std::string pinned;
    bool report_observed;
    std::string result;
  };
  // Without a pinned fingerprint the observed one is reported whatever the flag says. With a
  // pinned one that differs, the flag decides between reporting it and a plain refusal.
  const Case refused[] = {
      {"", false, "needs trust " + observed},
      {"", true, "needs trust " + observed},
      {other_case, false, "SFTP host key is not trusted. Verify and trust the observed fingerprint first."},
      {other_case, true, "needs trust " + observed},
      {"SHA256:" + std::string(43, 'A'), false,
       "SFTP host key is not trusted. Verify and trust the observed fingerprint first."},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.pinned + (c.report_observed ? " reported" : ""));
    // The connection carries the correct password, so a login attempted despite the bad key would
    // show up in the server's log.
    auto config = server.connection("/");
    config.fingerprint = c.pinned;
    EXPECT_EQ(session_outcome(open_ssh_session(config, server.addresses(), nullptr, c.report_observed)), c.result);
    EXPECT_EQ(testing::threads_named(kSshWatchThreadName), 0u);
  }

  // A wrong password is refused like an unreachable server; it is the first
  // password the server has seen.
  auto wrong = server.connection("/");
  wrong.password = "not-" + server.password();
  EXPECT_EQ(session_outcome(open_ssh_session(wrong, server.addresses(), nullptr, false)),
            "SFTP connection failed. Check credentials and host key.");
  // The log has to be examined before the successful login below, which would add a password line
  // of its own.
  std::string log;
  // sshd writes its log line a moment after it answers; a loaded machine
  // may take seconds.
  for (int looked = 0; looked < 3000 && count_of(log, "Failed password") == 0; ++looked) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = server.log_text();
  }
  EXPECT_EQ(count_of(log, "Failed password for " + server.user()), 1u) << log;
  // The single mention is the failed login just counted, which shows that none of the refused
  // connections above got as far as a password.
  EXPECT_EQ(count_of(log, "password"), 1u) << log;

  auto opened = open_ssh_session(server.connection("/"), server.addresses(), nullptr, false);
  ASSERT_TRUE(opened) << session_outcome(opened);
  EXPECT_NE(opened->session(), nullptr);
  EXPECT_EQ(testing::threads_named(kSshWatchThreadName), 1u);
  // Moving the connection into an inner scope destroys it there, so the watcher must be gone while
  // the emptied `opened` still exists.
  opened->disconnect("test complete");
  { const SshConnection released = std::move(*opened); }
  EXPECT_EQ(testing::threads_named(kSshWatchThreadName), 0u);
}

TEST(SshSession, ACancelDuringTheHandshakeEndsItAndTheWatcher) {
  ftp::testing::SilentServer silent;
  CloudConfig config;
  config.type = CloudKind::Sftp;
  config.username = "someone";
  config.password = "secret";
  // Written by the canceller thread while the probe reads it, hence atomic.
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    // Once the watcher runs, the handshake starts and waits for a banner
    // that never comes.
    for (int looked = 0; looked < 2000 && testing::threads_named(kSshWatchThreadName) == 0; ++looked) {
      // After 2000 looks, about 10 s, the thread cancels anyway, so the join below cannot wait
      // forever on a watcher that never appeared.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Leaves time to get from the watcher's start into the wait for the banner, so that the cancel
    // lands inside the handshake.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancelled = true;
  });
  const auto probe = [&] { return cancelled.load(); };
  const auto started = std::chrono::steady_clock::now();
  const std::vector<SocketAddress> addresses{*SocketAddress::parse("127.0.0.1", silent.port)};
  auto opened = open_ssh_session(config, addresses, probe, false);
  // Taken before the join, so only the opening itself is timed.
  const auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  EXPECT_EQ(session_outcome(opened), "Operation cancelled.");
  // Far sooner than libssh2's 20 s wait for the banner.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(testing::threads_named(kSshWatchThreadName), 0u);
}

}  // namespace
}  // namespace brackmoor::cloud::sftp
