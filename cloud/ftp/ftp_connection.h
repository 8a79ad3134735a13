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
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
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

/// How data connections are made: the client connects to the address of a
/// PASV reply (the first mode) or to the port of an EPSV reply, or the
/// server connects to a port the client announced with PORT.
enum class DataMode { Active, ExtendedPassive, Passive };

/// Opens the TCP connection to a passive data address.
using DataConnector = std::function<std::expected<TcpConnection, std::error_code>(const SocketAddress& address)>;
/// Lets go of what an observer kept of a data socket; called once, when the
/// data connection closes.
using DataSocketRelease = std::function<void()>;
/// Sees every new data socket before it is used, and may refuse it; what it
/// keeps of an accepted one it lets go through the release it returns.
using DataSocketObserver =
    std::function<std::expected<DataSocketRelease, std::error_code>(const TcpConnection& socket)>;

/// A plain TCP connect to the address, with no time limit of its own.
std::expected<TcpConnection, std::error_code> default_data_connector(const SocketAddress& address);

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

  // How its data connections are made; the settings pass unchanged through
  // the upgrade to TLS.
  DataMode data_mode() const noexcept { return data_mode_; }
  void set_data_mode(DataMode mode) noexcept { data_mode_ = mode; }
  /// In Passive mode, the control connection's peer takes the place of the
  /// address in the PASV reply (its port is kept).
  bool use_control_peer_address() const noexcept { return use_control_peer_address_; }
  void set_use_control_peer_address(bool use) noexcept { use_control_peer_address_ = use; }
  /// How long Active mode waits for the server's connection (60 s at first).
  std::chrono::steady_clock::duration active_timeout() const noexcept { return active_timeout_; }
  void set_active_timeout(std::chrono::steady_clock::duration timeout) noexcept { active_timeout_ = timeout; }
  const DataConnector& data_connector() const noexcept { return data_connector_; }
  void set_data_connector(DataConnector connector) { data_connector_ = std::move(connector); }
  const DataSocketObserver& data_socket_observer() const noexcept { return data_socket_observer_; }
  void set_data_socket_observer(DataSocketObserver observer) { data_socket_observer_ = std::move(observer); }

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
  DataMode data_mode_ = DataMode::Passive;
  bool use_control_peer_address_ = false;
  std::chrono::steady_clock::duration active_timeout_ = std::chrono::seconds(60);
  DataConnector data_connector_ = default_data_connector;
  DataSocketObserver data_socket_observer_;
  std::unique_ptr<std::array<char, kControlReadBuffer>> buffer_;
  std::size_t buffered_begin_ = 0;
  std::size_t buffered_end_ = 0;
};

/// Reads the greeting (220 only) of an established connection; a failure
/// closes the connection.
FtpResult<FtpConnection> ftp_connect(TcpConnection tcp, FtpConnectionKind kind);
/// USER, and PASS when the server answers 331; 230 logs in.
FtpResult<void> ftp_login(FtpConnection& connection, std::string_view user, std::string_view password);
/// TYPE I, answered by 200: files move byte for byte (a server's default
/// type may be ASCII, which rewrites line ends).
FtpResult<void> ftp_use_binary(FtpConnection& connection);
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
