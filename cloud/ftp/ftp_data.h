// The data connections of the FTP client: one per transfer or listing,
// made in the connection's data mode after its transfer command is sent,
// seen by the session's registry of data sockets, and TLS whenever the
// control connection is.
#pragma once

#include "cloud/ftp/ftp_connection.h"
#include "common/async/guarded.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace brackmoor::cloud::ftp {

/// The data sockets a session opened, as duplicates of their own, for its
/// cancellation watch to shut down; at most four in a session's life.
class DataSocketRegistry {
 public:
  /// A session opens no more data connections than this.
  static constexpr std::size_t kMostSockets = 4;

  /// Registers a duplicate of `socket`; refuses a fifth ("FTP data socket
  /// limit exceeded") or a failed duplicate. The number `forget` takes.
  std::expected<std::size_t, std::error_code> add(const TcpConnection& socket);
  /// Closes the duplicate registered as `number` once its data connection
  /// has closed, so that the duplicate no longer holds the connection open;
  /// it still counts towards the limit.
  void forget(std::size_t number);
  /// Shuts every registered socket still held down in both directions, so
  /// that a transfer blocked on one returns.
  void shut_down_all();
  /// Lets go of the duplicates.
  void release();
  /// The sockets registered in the session's life.
  std::size_t size() const;

 private:
  /// In the order registered; a forgotten one is left empty.
  mutable common::async::Guarded<std::vector<common::os::UniqueFd>> sockets_;
};

/// The registry's observer of new data sockets: the release forgets the
/// socket.
std::expected<DataSocketRelease, std::error_code> observe_data_socket(const std::shared_ptr<DataSocketRegistry>& registry,
                                                                      const TcpConnection& socket);
/// Installs `observe_data_socket` over `registry` as the connection's
/// observer, in place of an earlier one.
void set_data_socket_observer(FtpConnection& connection, std::shared_ptr<DataSocketRegistry> registry);

/// One data connection: plain TCP, or TLS over it, and the release of what
/// the observer kept of its socket. Going, it closes as `close` does.
class FtpDataConnection final : public FtpStream {
 public:
  explicit FtpDataConnection(std::unique_ptr<TcpConnection> plain, DataSocketRelease release = {});
  explicit FtpDataConnection(std::unique_ptr<FtpTlsStream> tls, DataSocketRelease release = {});
  FtpDataConnection(FtpDataConnection&&) noexcept;
  FtpDataConnection& operator=(FtpDataConnection&&) noexcept;
  ~FtpDataConnection() override;

  std::expected<std::size_t, std::error_code> read_some(std::span<char> into) override;
  std::expected<void, std::error_code> write_all(std::string_view bytes) override;

  bool is_tls() const noexcept { return tls_ != nullptr; }
  /// The TLS session; none for a plain connection.
  const FtpTlsStream* tls() const noexcept { return tls_.get(); }
  const TcpConnection& tcp() const noexcept;
  /// Ends what is sent: a TLS connection has written all its output
  /// already; a plain one shuts its sending direction down.
  std::expected<void, std::error_code> flush();
  /// Closes it now, a TLS one with its close alert after taking in what the
  /// server sent it so far (`drain_ftp_tls_stream`), and ends its sending
  /// direction, which the peer sees however many handles the socket has;
  /// then the release. The error of the alert.
  std::expected<void, std::error_code> close();
  /// Closes it as `close` does but takes nothing in and ends both
  /// directions: what the peer still sends is refused, so a server blocked
  /// sending the rest of a transfer learns at once that it ended.
  std::expected<void, std::error_code> close_both_ways();

 private:
  std::expected<void, std::error_code> close_with(int shutdown_how);

  std::unique_ptr<TcpConnection> plain_;
  std::unique_ptr<FtpTlsStream> tls_;
  DataSocketRelease release_;
};

/// Prepares the data address in the connection's data mode, sends
/// `transfer` (RETR, STOR, MLSD with its argument), connects, lets the
/// observer see the socket and adds TLS when the connection is protected.
/// The transfer's opening reply is the caller's to read.
FtpResult<FtpDataConnection> ftp_open_data_connection(FtpConnection& connection, FtpCommand transfer);

}  // namespace brackmoor::cloud::ftp
