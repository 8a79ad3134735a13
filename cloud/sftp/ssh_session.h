// The SSH session of one SFTP or SSH operation: a TCP connection within a
// deadline, a watcher thread that shuts the socket down once the operation
// is cancelled (so that a libssh2 call blocked on the network returns), the
// SSH handshake, the server's host key checked against the fingerprint the
// user trusted before anything of the credentials is sent, and the password
// login. libssh2's defaults apply to everything else: no method
// preferences, no known-hosts file, no agent. Every call blocks and runs on
// the operation's one worker thread; a session is never kept or reused.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/ftp/ftp_stream.h"
#include "cloud/ftp/ftp_transfer.h"
#include "cloud/records/cloud_config.h"
#include "common/os/files.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

// libssh2's session, known here by name only: its header stays with the
// sources of this part.
struct _LIBSSH2_SESSION;

namespace brackmoor::cloud::sftp {

/// The whole connect may take this long, over at most 8 addresses of at
/// most 2 s each.
inline constexpr std::chrono::seconds kSshConnectBudget{20};
/// The socket's read and write time-outs.
inline constexpr std::chrono::seconds kSshSocketTimeout{20};
/// How long libssh2 waits in any one blocking call.
inline constexpr std::chrono::milliseconds kSshBlockingTimeout{20'000};
/// How often the watcher looks at the cancellation.
inline constexpr std::chrono::milliseconds kSshWatchInterval{10};
/// The watcher thread's name.
inline constexpr char kSshWatchThreadName[] = "sftp-cancel";

/// Starts libssh2 once for the process (libssh2_init), whichever thread
/// asks first; every later call returns at once. The engine calls it at its
/// start, and every session opening makes sure of it too.
void ensure_ssh_library();

/// "SHA256:" and the Base64 text (standard alphabet, no "=" padding) of a
/// host key's SHA-256 hash: 50 characters.
std::string sftp_host_fingerprint(std::span<const std::uint8_t, 32> hash);

/// The thread that shuts a session's socket down in both directions once
/// its operation is cancelled. It owns a handle of its own on the socket;
/// the watch keeps a second one to shut the socket down when it finishes.
class CancellationWatch {
 public:
  CancellationWatch(const CancellationWatch&) = delete;
  CancellationWatch& operator=(const CancellationWatch&) = delete;
  /// Finishes the watch when it was not finished.
  ~CancellationWatch();

 private:
  CancellationWatch() = default;
  friend std::expected<std::unique_ptr<CancellationWatch>, CloudError> start_cancellation_watch(
      const ftp::TcpConnection& socket, ftp::CancelProbe cancelled);
  friend void finish_cancellation_watch(CancellationWatch& watch);

  common::os::UniqueFd socket_;
  std::shared_ptr<std::atomic<bool>> done_;
  std::thread thread_;
};

/// Starts the watcher thread ("sftp-cancel") over two duplicates of
/// `socket`, looking at `cancelled` every 10 ms; `SftpConnectFailed` when a
/// duplicate or the thread cannot be made.
std::expected<std::unique_ptr<CancellationWatch>, CloudError> start_cancellation_watch(const ftp::TcpConnection& socket,
                                                                                       ftp::CancelProbe cancelled);
/// Sets the done flag, shuts the socket down (failures ignored), waits for
/// the thread (at once when it already shut the socket down itself) and
/// closes the duplicate.
void finish_cancellation_watch(CancellationWatch& watch);

/// An authenticated session with its socket and its watch. Going, it
/// finishes the watch, frees the libssh2 session and closes the socket, in
/// that order; a caller that wants the server to see a clean end calls
/// `disconnect` first.
class SshConnection {
 public:
  SshConnection(SshConnection&& other) noexcept;
  SshConnection& operator=(SshConnection&& other) noexcept;
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;
  ~SshConnection();

  /// The libssh2 session, for the operation's SFTP and channel handles.
  _LIBSSH2_SESSION* session() const noexcept { return session_; }
  /// Sends the SSH disconnect message "by application" (RFC 4253, code
  /// 11) with `description` and an empty language tag; its result is
  /// ignored.
  void disconnect(const char* description) const noexcept;

 private:
  SshConnection() = default;
  friend std::expected<SshConnection, CloudError> open_ssh_session(const CloudConfig& connection,
                                                                   std::span<const ftp::SocketAddress> addresses,
                                                                   ftp::CancelProbe cancelled, bool report_observed);
  void release() noexcept;

  std::optional<ftp::TcpConnection> socket_;
  std::unique_ptr<CancellationWatch> watch_;
  _LIBSSH2_SESSION* session_ = nullptr;
};

/// Connects to the first of at most 8 `addresses` that answers, watches
/// the socket, makes the SSH handshake, checks the host key and logs in
/// with the connection's "username" and "password" (its "host" and "port"
/// are the caller's, already resolved). The fingerprint must equal the
/// connection's "fingerprint" byte for byte; when it does not, the failure
/// is `HostKeyNeedsTrust` with the observed fingerprint if none was pinned
/// or `report_observed` is set, else `HostKeyUntrusted`. `Cancelled` once
/// `cancelled` says so, `SftpConnectFailed` for everything else (no address
/// answered, the handshake, no host key, a wrong user or password). What it
/// opened is released when it fails; libssh2's own error is not passed on.
std::expected<SshConnection, CloudError> open_ssh_session(const CloudConfig& connection,
                                                          std::span<const ftp::SocketAddress> addresses,
                                                          ftp::CancelProbe cancelled, bool report_observed);

}  // namespace brackmoor::cloud::sftp
