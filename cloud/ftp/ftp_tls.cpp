#include "cloud/ftp/ftp_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>

namespace brackmoor::cloud::ftp {

// Sessions come from the handshakes and the tickets that the server sends
// afterwards, on the control connection and on each data connection, as the
// reads meet them. One FTP connection, with its data connections, belongs to
// one thread at a time, and so does this.
class FtpTlsSessions {
 public:
  FtpTlsSessions() = default;
  FtpTlsSessions(const FtpTlsSessions&) = delete;
  FtpTlsSessions& operator=(const FtpTlsSessions&) = delete;
  ~FtpTlsSessions() {
    for (SSL_SESSION* session : sessions_) SSL_SESSION_free(session);
  }

  /// Takes over the reference to `session`.
  void keep(SSL_SESSION* session) { sessions_.push_back(session); }

  /// A reference to the newest session, or none. A TLS 1.3 ticket serves
  /// one resumption (servers that demand resumed data connections often
  /// refuse a second use), so it leaves the store; an earlier version's
  /// session serves again.
  SSL_SESSION* take() {
    if (sessions_.empty()) return nullptr;
    SSL_SESSION* newest = sessions_.back();
    if (SSL_SESSION_get_protocol_version(newest) < TLS1_3_VERSION) {
      SSL_SESSION_up_ref(newest);
    } else {
      sessions_.pop_back();
    }
    return newest;
  }

 private:
  std::vector<SSL_SESSION*> sessions_;
};

namespace {

constexpr const char* kInterrupted = "the handshake process was interrupted";
// The most a drain reads of what a peer already sent.
constexpr std::size_t kMostDrainedBytes = 65'536;

// The newest OpenSSL error as text (and the queue emptied).
std::string tls_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "the TLS layer failed";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// What a failed SSL_read or SSL_write means for the stream's reader.
std::error_code io_failure(SSL* session, int result) {
  const int reason = SSL_get_error(session, result);
  if (reason == SSL_ERROR_SYSCALL && errno != 0) return common::os::last_error();
  if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
    // A blocking socket that timed out.
    return std::make_error_code(std::errc::timed_out);
  }
  ERR_clear_error();
  return std::make_error_code(std::errc::protocol_error);
}

bool is_ip_literal(const std::string& name) {
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, name.c_str(), address) == 1 || ::inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// Where a connection's SSL finds the store of its FTP connection.
int sessions_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL's report of a new session on one of the context's connections.
int keep_new_session(SSL* connection, SSL_SESSION* session) {
  auto* sessions = static_cast<FtpTlsSessions*>(SSL_get_ex_data(connection, sessions_index()));
  if (sessions == nullptr) return 0;
  sessions->keep(session);
  return 1;
}

// The context every FTP session's TLS is made from, read once per process:
// the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR override it),
// TLS 1.2 at the least, peers verified.
SSL_CTX* system_context(std::string& failure) {
  static std::once_flag once;
  static SSL_CTX* context = nullptr;
  static std::string made_failure;
  std::call_once(once, [] {
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    if (made == nullptr || sessions_index() < 0 || SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(made) != 1) {
      made_failure = tls_error_text();
      SSL_CTX_free(made);
      return;
    }
    SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
    // Data connections resume the sessions each connection gathers; none
    // is kept in the context.
    SSL_CTX_set_session_cache_mode(made, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(made, keep_new_session);
    context = made;
  });
  failure = made_failure;
  return context;
}

class SystemTlsConnector final : public FtpTlsConnector {
 public:
  std::string describe() const override { return "system TLS (verified, TLS 1.2 or later)"; }
  FtpResult<std::unique_ptr<FtpTlsStream>> connect(std::string_view server_name, TcpConnection tcp,
                                                   const FtpTlsStream* resume) override {
    return ftp_tls_connect(server_name, std::move(tcp), resume);
  }
};

}  // namespace

FtpTlsStream::FtpTlsStream(std::unique_ptr<TcpConnection> tcp, ssl_st* session,
                           std::shared_ptr<FtpTlsSessions> sessions)
    : tcp_(std::move(tcp)), sessions_(std::move(sessions)), session_(session) {}

FtpTlsStream::~FtpTlsStream() {
  (void)close_ftp_tls_stream(*this);
  SSL_free(session_);
}

std::expected<std::size_t, std::error_code> FtpTlsStream::read_some(std::span<char> into) {
  const int wanted = static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX));
  errno = 0;
  const int got = SSL_read(session_, into.data(), wanted);
  if (got > 0) return static_cast<std::size_t>(got);
  const int reason = SSL_get_error(session_, got);
  // The peer's close alert, or its end of the connection without one.
  if (reason == SSL_ERROR_ZERO_RETURN || (reason == SSL_ERROR_SYSCALL && errno == 0)) {
    ERR_clear_error();
    return 0;
  }
  return std::unexpected(io_failure(session_, got));
}

std::expected<void, std::error_code> FtpTlsStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const int piece = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    errno = 0;
    const int sent = SSL_write(session_, bytes.data(), piece);
    if (sent <= 0) return std::unexpected(io_failure(session_, sent));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

std::expected<void, std::error_code> close_ftp_tls_stream(FtpTlsStream& stream) {
  if (!stream.open_) return {};
  stream.open_ = false;
  if ((SSL_get_shutdown(stream.session_) & SSL_SENT_SHUTDOWN) != 0) return {};
  errno = 0;
  const int result = SSL_shutdown(stream.session_);
  if (result < 0) return std::unexpected(io_failure(stream.session_, result));
  return {};
}

void drain_ftp_tls_stream(FtpTlsStream& stream) {
  if (!stream.open_) return;
  const int socket = stream.tcp_->fd();
  pollfd waiting{.fd = socket, .events = POLLIN, .revents = 0};
  if (::poll(&waiting, 1, 0) != 1 || (waiting.revents & POLLIN) == 0) return;
  // The socket stops blocking for the drain alone.
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) return;
  // Tickets are a few hundred bytes; a peer that goes on sending data is
  // not read to its end.
  char dropped[4096];
  for (std::size_t read = 0; read < kMostDrainedBytes;) {
    const int got = SSL_read(stream.session_, dropped, sizeof dropped);
    if (got <= 0) break;
    read += static_cast<std::size_t>(got);
  }
  ERR_clear_error();
  (void)::fcntl(socket, F_SETFL, flags);
}

FtpResult<TcpConnection> ftp_tls_into_tcp(std::unique_ptr<FtpTlsStream> stream) {
  auto copy = stream->tcp_->duplicate();
  if (!copy) return std::unexpected(FtpError::io(copy.error()));
  // Released without a close alert: the connection goes on in the clear.
  stream->open_ = false;
  return TcpConnection(std::move(*copy));
}

std::shared_ptr<FtpTlsConnector> ftp_system_tls_connector() { return std::make_shared<SystemTlsConnector>(); }

FtpResult<std::unique_ptr<FtpTlsStream>> ftp_tls_connect(std::string_view server_name, TcpConnection tcp,
                                                         const FtpTlsStream* resume) {
  std::string failure;
  SSL_CTX* context = system_context(failure);
  if (context == nullptr) return std::unexpected(FtpError::secure(failure));
  SSL* session = SSL_new(context);
  if (session == nullptr) return std::unexpected(FtpError::secure(tls_error_text()));
  auto connection = std::make_unique<TcpConnection>(std::move(tcp));
  // A data connection's tickets serve the data connections after it.
  auto sessions = resume != nullptr ? resume->sessions_ : std::make_shared<FtpTlsSessions>();
  // The stream owns the session from here; it is open once the handshake is done.
  auto stream = std::make_unique<FtpTlsStream>(std::move(connection), session, sessions);
  if (SSL_set_ex_data(session, sessions_index(), sessions.get()) != 1) {
    return std::unexpected(FtpError::secure(tls_error_text()));
  }

  const std::string name(server_name);
  bool named = false;
  if (is_ip_literal(name)) {
    // No server name for an address: the certificate must name the address.
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), name.c_str()) == 1;
  } else {
    SSL_set_hostflags(session, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = SSL_set_tlsext_host_name(session, name.c_str()) == 1 && SSL_set1_host(session, name.c_str()) == 1;
  }
  if (!named) return std::unexpected(FtpError::secure(tls_error_text()));
  if (resume != nullptr) {
    // With every ticket used, the control connection's own session is all
    // there is; a server whose tickets serve more than once takes it.
    SSL_SESSION* earlier = sessions->take();
    if (earlier == nullptr) earlier = SSL_get1_session(resume->native_handle());
    if (earlier != nullptr) {
      const int offered = SSL_set_session(session, earlier);
      SSL_SESSION_free(earlier);
      if (offered != 1) return std::unexpected(FtpError::secure(tls_error_text()));
    }
  }
  if (SSL_set_fd(session, stream->tcp().fd()) != 1) return std::unexpected(FtpError::secure(tls_error_text()));

  errno = 0;
  const int shaken = SSL_connect(session);
  if (shaken != 1) {
    const int reason = SSL_get_error(session, shaken);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE ||
        (reason == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      ERR_clear_error();
      return std::unexpected(FtpError::secure(kInterrupted));
    }
    const long verified = SSL_get_verify_result(session);
    if (verified != X509_V_OK) {
      ERR_clear_error();
      return std::unexpected(
          FtpError::secure(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified)));
    }
    if (reason == SSL_ERROR_SYSCALL) {
      const std::string text = errno != 0 ? common::os::last_error().message() : "the peer closed the connection";
      ERR_clear_error();
      return std::unexpected(FtpError::secure(text));
    }
    return std::unexpected(FtpError::secure(tls_error_text()));
  }
  stream->open_ = true;
  return stream;
}

FtpResult<FtpConnection> ftp_connect_implicit_tls(TcpConnection tcp, std::shared_ptr<FtpTlsConnector> connector,
                                                  std::string server_name) {
  auto stream = connector->connect(server_name, std::move(tcp));
  if (!stream) return std::unexpected(std::move(stream.error()));
  FtpConnection connection(std::move(*stream), std::move(connector), std::move(server_name));
  // A refused greeting discards the connection, which sends the close alert.
  auto greeting = ftp_read_reply(connection, ReplyStatus::Ready);
  if (!greeting) return std::unexpected(std::move(greeting.error()));
  connection.greeting_ = reply_text(*greeting);
  return connection;
}

FtpResult<FtpConnection> ftp_upgrade_to_tls(FtpConnection connection, std::shared_ptr<FtpTlsConnector> connector,
                                            std::string server_name) {
  if (connection.kind_ != FtpConnectionKind::TlsCapable) {
    return std::unexpected(FtpError::secure("a plain FTP connection cannot be protected"));
  }
  if (auto sent = ftp_send_command(connection, FtpCommand::auth_tls()); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  if (auto accepted = ftp_read_reply(connection, ReplyStatus::AuthOk); !accepted) {
    return std::unexpected(std::move(accepted.error()));
  }
  // The control connection leaves the session; bytes still buffered go with
  // the old read buffer.
  TcpConnection tcp(common::os::UniqueFd{});
  if (connection.tls_) {
    auto plain = ftp_tls_into_tcp(std::move(connection.tls_));
    if (!plain) return std::unexpected(std::move(plain.error()));
    tcp = std::move(*plain);
  } else {
    tcp = std::move(*connection.tcp_);
    connection.tcp_.reset();
  }
  auto stream = connector->connect(server_name, std::move(tcp));
  if (!stream) return std::unexpected(std::move(stream.error()));

  FtpConnection protected_connection(std::move(*stream), std::move(connector), std::move(server_name));
  protected_connection.greeting_ = std::move(connection.greeting_);
  protected_connection.data_mode_ = connection.data_mode_;
  protected_connection.use_control_peer_address_ = connection.use_control_peer_address_;
  protected_connection.active_timeout_ = connection.active_timeout_;
  protected_connection.data_connector_ = std::move(connection.data_connector_);
  protected_connection.data_socket_observer_ = std::move(connection.data_socket_observer_);
  for (const FtpCommand& command :
       {FtpCommand::protection_buffer_size(0), FtpCommand::protection(ProtectionLevel::Private)}) {
    if (auto sent = ftp_send_command(protected_connection, command); !sent) {
      return std::unexpected(std::move(sent.error()));
    }
    if (auto accepted = ftp_read_reply(protected_connection, ReplyStatus::CommandOk); !accepted) {
      return std::unexpected(std::move(accepted.error()));
    }
  }
  return protected_connection;
}

}  // namespace brackmoor::cloud::ftp
