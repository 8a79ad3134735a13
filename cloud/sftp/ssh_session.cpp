/*
 * Opens a password-authenticated SSH session over TCP and owns it until release. open_ssh_session
 * connects, starts a watch thread, then runs the libssh2 handshake, the host key check and the
 * login, in that order. The libssh2 calls block, so the watch polls the cancel probe beside them
 * and shuts the socket down to make a waiting call fail. SshConnection holds socket, watch and
 * session together, and its release takes them down in a fixed order. A disconnect message has to
 * go out before that release.
 */
#include "cloud/sftp/ssh_session.h"

#include "cloud/transfer/ftp_session.h"
#include "common/crypto/crypto.h"
#include "common/text/base64.h"

#include <libssh2.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

namespace brackmoor::cloud::sftp {

namespace {

bool ssh_cancelled(const ftp::CancelProbe& cancelled) { return cancelled && cancelled(); }

// A cancel reaches a blocked libssh2 call only as a socket error, so the probe is asked again here
// to tell a cancel from a real failure.
CloudError ssh_failure(const ftp::CancelProbe& cancelled) {
  return ssh_cancelled(cancelled) ? CloudErrorKind::Cancelled : CloudErrorKind::SftpConnectFailed;
}

// libssh2's buffers hold the password and the files' bytes in clear: each
// is zeroed before it goes back to the heap.
void* ssh_alloc(std::size_t count, void** /*abstract*/) { return std::malloc(count); }

void ssh_free(void* block, void** /*abstract*/) {
  if (block == nullptr) return;
  // The usable size can exceed the size asked for, so the slack at the block's end is zeroed too.
  common::crypto::secure_zero(block, ::malloc_usable_size(block));
  std::free(block);
}

// Not std::realloc, which may move the data and free the old block unzeroed. When the new
// allocation fails, the old block stays valid and owned by the caller.
void* ssh_realloc(void* block, std::size_t count, void** abstract) {
  if (block == nullptr) return ssh_alloc(count, abstract);
  const std::size_t held = ::malloc_usable_size(block);
  void* moved = std::malloc(count);
  if (moved == nullptr) return nullptr;
  // Growing from 24 usable bytes to 4096 copies 24; shrinking to 10 copies 10.
  std::memcpy(moved, block, std::min(held, count));
  ssh_free(block, abstract);
  return moved;
}

}  // namespace

void ensure_ssh_library() {
  static std::once_flag started;
  std::call_once(started, [] { (void)::libssh2_init(0); });
}

std::string sftp_host_fingerprint(std::span<const std::uint8_t, 32> hash) {
  // 32 bytes encode to 44 characters, the last a "=". The 43 left must match the stored
  // fingerprint character for character.
  std::string text = common::text::base64_encode(std::span<const std::uint8_t>(hash));
  while (text.ends_with('=')) text.pop_back();
  return "SHA256:" + text;
}

CancellationWatch::~CancellationWatch() {
  // Destroying a joinable std::thread would terminate the process.
  if (thread_.joinable()) finish_cancellation_watch(*this);
}

std::expected<std::unique_ptr<CancellationWatch>, CloudError> start_cancellation_watch(const ftp::TcpConnection& socket,
                                                                                       ftp::CancelProbe cancelled) {
  // One duplicate goes to the thread and one stays with the watch, so neither depends on how long
  // the caller's socket object lives.
  auto kept = socket.duplicate();
  auto handed = socket.duplicate();
  if (!kept || !handed) return std::unexpected(CloudErrorKind::SftpConnectFailed);
  std::unique_ptr<CancellationWatch> watch(new CancellationWatch());
  watch->socket_ = std::move(*kept);
  watch->done_ = std::make_shared<std::atomic<bool>>(false);
  try {
    // The thread owns what it captures, the shared flag included, and never touches the watch
    // object.
    watch->thread_ = std::thread([socket = std::move(*handed), cancelled = std::move(cancelled), done = watch->done_] {
      while (!done->load(std::memory_order_acquire)) {
        if (cancelled && cancelled()) {
          (void)::shutdown(socket.get(), SHUT_RDWR);
          return;
        }
        std::this_thread::sleep_for(kSshWatchInterval);
      }
    });
  } catch (const std::system_error&) {
    return std::unexpected(CloudErrorKind::SftpConnectFailed);
  }
  ::pthread_setname_np(watch->thread_.native_handle(), kSshWatchThreadName);
  return watch;
}

// This ends the connection even when nothing was cancelled. The join may wait out one
// kSshWatchInterval, as the thread's sleep is not interrupted. A second call finds nothing left to
// stop.
void finish_cancellation_watch(CancellationWatch& watch) {
  if (watch.done_) watch.done_->store(true, std::memory_order_release);
  if (watch.socket_) (void)::shutdown(watch.socket_.get(), SHUT_RDWR);
  if (watch.thread_.joinable()) watch.thread_.join();
  watch.socket_.reset();
}

SshConnection::SshConnection(SshConnection&& other) noexcept
    : socket_(std::move(other.socket_)),
      watch_(std::move(other.watch_)),
      session_(std::exchange(other.session_, nullptr)) {
  // A moved-from optional still counts as holding a value, so it is emptied by hand.
  other.socket_.reset();
}

SshConnection& SshConnection::operator=(SshConnection&& other) noexcept {
  if (this != &other) {
    release();
    socket_ = std::move(other.socket_);
    other.socket_.reset();
    watch_ = std::move(other.watch_);
    session_ = std::exchange(other.session_, nullptr);
  }
  return *this;
}

SshConnection::~SshConnection() { release(); }

// The session is freed while its descriptor is still open, and after the shutdown, so freeing it
// does not wait for the server. Each member is left empty, which makes a repeated call harmless.
void SshConnection::release() noexcept {
  if (watch_) finish_cancellation_watch(*watch_);
  watch_.reset();
  if (session_ != nullptr) ::libssh2_session_free(std::exchange(session_, nullptr));
  socket_.reset();
}

void SshConnection::disconnect(const char* description) const noexcept {
  if (session_ != nullptr)
    (void)::libssh2_session_disconnect_ex(session_, SSH_DISCONNECT_BY_APPLICATION, description, "");
}

std::expected<SshConnection, CloudError> open_ssh_session(const CloudConfig& connection,
                                                          std::span<const ftp::SocketAddress> addresses,
                                                          ftp::CancelProbe cancelled, bool report_observed) {
  ensure_ssh_library();
  auto tcp = transfer::connect_with_deadline(addresses, kSshConnectBudget, cancelled);
  if (!tcp) return std::unexpected(ssh_failure(cancelled));
  if (!tcp->set_timeouts(kSshSocketTimeout, kSshSocketTimeout)) {
    return std::unexpected(CloudErrorKind::SftpConnectFailed);
  }
  // Started before the handshake, so that the handshake can already be interrupted.
  auto watch = start_cancellation_watch(*tcp, cancelled);
  if (!watch) return std::unexpected(std::move(watch.error()));

  // From here every way out releases the connection: the watch, then the
  // session, then the socket.
  SshConnection opened;
  // Read before the move, after which `tcp` no longer stands for the connection.
  const int fd = tcp->fd();
  opened.socket_.emplace(std::move(*tcp));
  opened.watch_ = std::move(*watch);
  opened.session_ = ::libssh2_session_init_ex(ssh_alloc, ssh_free, ssh_realloc, nullptr);
  LIBSSH2_SESSION* const session = opened.session_;
  if (session == nullptr) return std::unexpected(CloudErrorKind::SftpConnectFailed);
  ::libssh2_session_set_blocking(session, 1);
  ::libssh2_session_set_timeout(session, kSshBlockingTimeout.count());
  if (::libssh2_session_handshake(session, fd) != 0) return std::unexpected(ssh_failure(cancelled));
  // A step can succeed just before the watch notices a cancel, so the probe is asked again between
  // steps.
  if (ssh_cancelled(cancelled)) return std::unexpected(CloudErrorKind::Cancelled);

  // The host key, before anything of the credentials leaves.
  const char* hash = ::libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA256);
  if (hash == nullptr) return std::unexpected(CloudErrorKind::SftpConnectFailed);
  std::array<std::uint8_t, 32> digest{};
  // The hash is 32 raw bytes in the session's memory, not a terminated string.
  std::memcpy(digest.data(), hash, digest.size());
  std::string observed = sftp_host_fingerprint(digest);
  if (observed != connection.fingerprint) {
    // With no stored fingerprint, or when the caller asked for it, the observed one is handed
    // back. Otherwise a mismatch is only HostKeyUntrusted. Both return before the password is
    // sent.
    if (connection.fingerprint.empty() || report_observed) {
      return std::unexpected(CloudError::host_key_needs_trust(std::move(observed)));
    }
    return std::unexpected(CloudErrorKind::HostKeyUntrusted);
  }
  if (ssh_cancelled(cancelled)) return std::unexpected(CloudErrorKind::Cancelled);

  const std::string& user = connection.username;
  const std::string& password = connection.password;
  // libssh2 takes these lengths as unsigned int, and the casts below would cut a longer one short.
  if (user.size() > UINT_MAX || password.size() > UINT_MAX) return std::unexpected(CloudErrorKind::SftpConnectFailed);
  if (::libssh2_userauth_password_ex(session, user.data(), static_cast<unsigned int>(user.size()), password.data(),
                                     static_cast<unsigned int>(password.size()), nullptr) != 0) {
    return std::unexpected(ssh_failure(cancelled));
  }
  if (::libssh2_userauth_authenticated(session) == 0) return std::unexpected(CloudErrorKind::SftpConnectFailed);
  if (ssh_cancelled(cancelled)) return std::unexpected(CloudErrorKind::Cancelled);
  return opened;
}

}  // namespace brackmoor::cloud::sftp
