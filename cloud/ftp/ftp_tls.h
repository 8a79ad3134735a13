// TLS on FTP connections (FTPS): the session over one TCP connection, the
// connector that makes it, and the two ways a control connection becomes
// protected: implicit (TLS from the first byte) and explicit (a plain
// greeting, then AUTH TLS, PBSZ 0 and PROT P).
#pragma once

#include "cloud/ftp/ftp_connection.h"

#include <memory>
#include <string>
#include <string_view>

// OpenSSL's session, kept out of the callers' includes.
struct ssl_st;

namespace brackmoor::cloud::ftp {

/// The TLS sessions a server handed the connections of one FTP connection,
/// newest last, for its data connections to resume. Under TLS 1.3 each is
/// a ticket that serves one resumption.
class FtpTlsSessions;

/// One TLS session over one TCP connection; open from its handshake until
/// it is closed. Going, it closes first (a TLS close alert), ignoring a
/// failure, then releases the session and its connection.
class FtpTlsStream final : public FtpStream {
 public:
  /// `sessions` gathers what the server hands this connection: a control
  /// connection's own, or shared with the data connections that resume it.
  FtpTlsStream(std::unique_ptr<TcpConnection> tcp, ssl_st* session, std::shared_ptr<FtpTlsSessions> sessions);
  FtpTlsStream(const FtpTlsStream&) = delete;
  FtpTlsStream& operator=(const FtpTlsStream&) = delete;
  ~FtpTlsStream() override;

  std::expected<std::size_t, std::error_code> read_some(std::span<char> into) override;
  std::expected<void, std::error_code> write_all(std::string_view bytes) override;

  bool is_open() const noexcept { return open_; }
  const TcpConnection& tcp() const noexcept { return *tcp_; }
  /// The OpenSSL session, for a data connection that resumes it.
  ssl_st* native_handle() const noexcept { return session_; }

 private:
  friend std::expected<void, std::error_code> close_ftp_tls_stream(FtpTlsStream& stream);
  friend void drain_ftp_tls_stream(FtpTlsStream& stream);
  friend FtpResult<TcpConnection> ftp_tls_into_tcp(std::unique_ptr<FtpTlsStream> stream);
  friend FtpResult<std::unique_ptr<FtpTlsStream>> ftp_tls_connect(std::string_view server_name, TcpConnection tcp,
                                                                  const FtpTlsStream* resume);

  std::unique_ptr<TcpConnection> tcp_;
  std::shared_ptr<FtpTlsSessions> sessions_;
  ssl_st* session_;
  /// Set once the handshake has completed.
  bool open_ = false;
};

/// Sends the TLS close alert of an open stream once; a closed stream is
/// left alone.
std::expected<void, std::error_code> close_ftp_tls_stream(FtpTlsStream& stream);
/// Reads, without waiting, what the peer of an open stream has sent so far
/// (64 KiB at the most) and drops it: a connection that only writes (an
/// upload's) takes in the session tickets the server sent it, for the data
/// connections after it.
void drain_ftp_tls_stream(FtpTlsStream& stream);
/// An independent duplicate of the stream's TCP connection; the session is
/// released without a close alert.
FtpResult<TcpConnection> ftp_tls_into_tcp(std::unique_ptr<FtpTlsStream> stream);

/// What makes the TLS sessions of one FTP connection: its control
/// connection's, then each data connection's, one after another.
class FtpTlsConnector {
 public:
  virtual ~FtpTlsConnector() = default;
  /// A short text for diagnostics.
  virtual std::string describe() const = 0;
  /// Runs a client handshake on `tcp` (consumed) for `server_name`; a data
  /// connection passes the control connection's stream to resume its
  /// newest session not yet used. A failure is `Secure`.
  virtual FtpResult<std::unique_ptr<FtpTlsStream>> connect(std::string_view server_name, TcpConnection tcp,
                                                           const FtpTlsStream* resume = nullptr) = 0;
};

/// The system's connector: the certificate chain verified against the
/// system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR override them),
/// the certificate matching the server name (an IP literal as an address),
/// the name sent in the handshake unless it is an address, TLS 1.2 at the
/// least, no client certificate. Nothing relaxes these checks.
std::shared_ptr<FtpTlsConnector> ftp_system_tls_connector();

/// The system connector's handshake.
FtpResult<std::unique_ptr<FtpTlsStream>> ftp_tls_connect(std::string_view server_name, TcpConnection tcp,
                                                         const FtpTlsStream* resume = nullptr);

/// Implicit FTPS: the handshake before any FTP byte, then the greeting.
FtpResult<FtpConnection> ftp_connect_implicit_tls(TcpConnection tcp, std::shared_ptr<FtpTlsConnector> connector,
                                                  std::string server_name);
/// Explicit FTPS on a TLS-capable connection that has read its plain
/// greeting: AUTH TLS (234), the handshake, PBSZ 0 and PROT P (200 each).
FtpResult<FtpConnection> ftp_upgrade_to_tls(FtpConnection connection, std::shared_ptr<FtpTlsConnector> connector,
                                            std::string server_name);

}  // namespace brackmoor::cloud::ftp
