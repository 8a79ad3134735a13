// The control connection of one FTP session: the greeting, login, commands
// as text lines, the numbered replies, the working folder and QUIT. It is
// blocking: every operation runs on the calling thread until the reply it
// needs is read, bounded only by the time-outs of the socket it was given.
// It resolves no names, keeps no session state (a refusal arrives as the
// server's reply) and writes no log. After a failed operation the
// connection may hold unread replies: its owner discards it.
#pragma once

#include "cloud/ftp/ftp_command.h"
#include "cloud/ftp/ftp_reply.h"
#include "cloud/ftp/ftp_stream.h"

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::cloud::ftp {

/// Plain: the control and data connections are plain TCP. TLS-capable: the
/// control connection may be upgraded to TLS, and data connections then
/// are TLS too.
enum class FtpConnectionKind { Plain, TlsCapable };

/// Replies are read through a buffer of this size.
inline constexpr std::size_t kControlReadBuffer = 8'192;
/// The longest reply line, its line end included; a longer one makes the
/// reply malformed.
inline constexpr std::size_t kMostReplyLineBytes = 65'536;
/// The longest reply, all its lines together; a longer one is malformed.
inline constexpr std::size_t kMostReplyBytes = 1'048'576;

class FtpTlsConnector;
class FtpTlsStream;

class FtpConnection {
 public:
  FtpConnection(FtpConnection&&) noexcept;
  FtpConnection& operator=(FtpConnection&&) noexcept;
  FtpConnection(const FtpConnection&) = delete;
  FtpConnection& operator=(const FtpConnection&) = delete;
  /// Closes the control connection, a TLS one with its close alert first.
  ~FtpConnection();

  FtpConnectionKind kind() const noexcept { return kind_; }
  /// The greeting's text; none when it was not UTF-8.
  const std::optional<std::string>& greeting() const noexcept { return greeting_; }
  /// The TCP connection under the control stream.
  const TcpConnection& tcp() const noexcept;
  /// The TLS session of the control connection; none while it is plain.
  const FtpTlsStream* tls() const noexcept { return tls_.get(); }
  /// What makes the TLS sessions of its data connections; none while plain.
  const std::shared_ptr<FtpTlsConnector>& tls_connector() const noexcept { return tls_connector_; }
  const std::optional<std::string>& tls_server_name() const noexcept { return tls_server_name_; }

 private:
  FtpConnection(FtpConnectionKind kind, std::unique_ptr<TcpConnection> tcp);
  FtpConnection(std::unique_ptr<FtpTlsStream> tls, std::shared_ptr<FtpTlsConnector> connector, std::string server_name);

  friend FtpResult<FtpConnection> ftp_connect(TcpConnection tcp, FtpConnectionKind kind);
  friend FtpResult<FtpConnection> ftp_connect_implicit_tls(TcpConnection tcp,
                                                           std::shared_ptr<FtpTlsConnector> connector,
                                                           std::string server_name);
  friend FtpResult<FtpConnection> ftp_upgrade_to_tls(FtpConnection connection,
                                                     std::shared_ptr<FtpTlsConnector> connector,
                                                     std::string server_name);
  friend FtpResult<void> ftp_send_command(FtpConnection& connection, const FtpCommand& command);
  friend FtpResult<FtpReply> ftp_read_reply(FtpConnection& connection, ReplyStatus expected,
                                            std::optional<ReplyStatus> also);

  /// The next line up to and including its LF (or what came before the
  /// end of the stream; empty at the end).
  FtpResult<std::string> read_line();

  FtpConnectionKind kind_;
  /// The control connection: plain TCP, or a TLS session over it.
  std::unique_ptr<TcpConnection> tcp_;
  std::unique_ptr<FtpTlsStream> tls_;
  /// What the control connection is read and written through: one of the two.
  FtpStream* control_;
  std::shared_ptr<FtpTlsConnector> tls_connector_;
  std::optional<std::string> tls_server_name_;
  std::optional<std::string> greeting_;
  std::unique_ptr<std::array<char, kControlReadBuffer>> buffer_;
  std::size_t buffered_begin_ = 0;
  std::size_t buffered_end_ = 0;
};

/// Reads the greeting (220 only) of an established connection; a failure
/// closes the connection.
FtpResult<FtpConnection> ftp_connect(TcpConnection tcp, FtpConnectionKind kind);
/// USER, and PASS when the server answers 331; 230 logs in.
FtpResult<void> ftp_login(FtpConnection& connection, std::string_view user, std::string_view password);
/// PWD: the folder between the reply's first and last double quote.
FtpResult<std::string> ftp_working_dir(FtpConnection& connection);
/// QUIT, answered by 221.
FtpResult<void> ftp_quit(FtpConnection& connection);
/// Sends the command's line and its CR LF; reads nothing.
FtpResult<void> ftp_send_command(FtpConnection& connection, const FtpCommand& command);
/// Reads one reply, accepted only with the code `expected` or `also`
/// (any other: `UnexpectedReply` with it).
FtpResult<FtpReply> ftp_read_reply(FtpConnection& connection, ReplyStatus expected,
                                   std::optional<ReplyStatus> also = std::nullopt);

}  // namespace brackmoor::cloud::ftp
