// The short-lived FTP session of one operation on a saved connection: a
// connect within a deadline, TLS when the connection is secure (implicit on
// port 990), a watcher thread that shuts the sockets down when the operation
// is cancelled, the login, and a walk into the working folder that asks the
// server where it is after every step, so that no link on the server leads
// the session outside the connection's root. It runs on one blocking worker
// thread; nothing of it is kept or reused.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/ftp/ftp_connection.h"
#include "cloud/ftp/ftp_data.h"
#include "cloud/ftp/ftp_transfer.h"
#include "cloud/records/cloud_config.h"

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brackmoor::cloud::transfer {

/// The whole connect may take this long.
inline constexpr std::chrono::seconds kFtpConnectBudget{20};
/// At most this many resolved addresses are tried, each this long at most.
inline constexpr std::size_t kMostConnectAddresses = 8;
inline constexpr std::chrono::seconds kLongestConnectAttempt{2};
/// Read and write time-outs of the control and data sockets, and the
/// connect time-out of a data connection.
inline constexpr std::chrono::seconds kFtpSocketTimeout{20};
/// How often the watcher looks at the cancellation.
inline constexpr std::chrono::milliseconds kWatchInterval{10};
/// The port on which TLS is implicit.
inline constexpr std::uint16_t kImplicitTlsPort = 990;

/// The thread that shuts a session's sockets down once its operation is
/// cancelled, so that a read or write blocked on the network returns.
class FtpCancellationWatch {
 public:
  FtpCancellationWatch(const FtpCancellationWatch&) = delete;
  FtpCancellationWatch& operator=(const FtpCancellationWatch&) = delete;
  /// Finishes the watch when it was not finished.
  ~FtpCancellationWatch();

  const std::shared_ptr<ftp::DataSocketRegistry>& registry() const noexcept { return registry_; }

 private:
  FtpCancellationWatch() = default;
  friend std::expected<std::unique_ptr<FtpCancellationWatch>, CloudError> start_ftp_cancellation_watch(
      const ftp::TcpConnection& control, ftp::CancelProbe cancelled);
  friend void finish_ftp_cancellation_watch(FtpCancellationWatch& watch);

  common::os::UniqueFd control_;
  std::shared_ptr<ftp::DataSocketRegistry> registry_;
  std::shared_ptr<std::atomic<bool>> done_;
  std::thread thread_;
};

/// Starts the watcher thread ("ftp-cancel") over duplicates of the control
/// socket; `ProtocolFailed` when a duplicate or the thread cannot be made.
std::expected<std::unique_ptr<FtpCancellationWatch>, CloudError> start_ftp_cancellation_watch(
    const ftp::TcpConnection& control, ftp::CancelProbe cancelled);
/// Shuts every socket of the session down, waits for the thread and lets
/// go of the duplicates.
void finish_ftp_cancellation_watch(FtpCancellationWatch& watch);

/// One operation's session: the FTP connection, its watch and its registry
/// of data sockets. Going, it closes the connection, then finishes the watch.
struct FtpSession {
  FtpSession() = default;
  FtpSession(FtpSession&&) noexcept = default;
  FtpSession& operator=(FtpSession&&) noexcept = default;
  ~FtpSession();

  std::optional<ftp::FtpConnection> connection;
  std::unique_ptr<FtpCancellationWatch> watch;
  ftp::CancelProbe cancelled;
};

/// The first of at most 8 addresses that connects, each attempt at most
/// 2 s and a fair share of what is left of `budget`; `Cancelled` or
/// `ProtocolFailed` when none does.
std::expected<ftp::TcpConnection, CloudError> connect_with_deadline(std::span<const ftp::SocketAddress> addresses,
                                                                    std::chrono::nanoseconds budget,
                                                                    const ftp::CancelProbe& cancelled);
/// Connects, watches, greets (TLS when the connection is secure), prepares
/// the data connections and logs in.
std::expected<FtpSession, CloudError> open_ftp_session(const CloudConfig& config,
                                                       std::span<const ftp::SocketAddress> addresses,
                                                       ftp::CancelProbe cancelled);
/// TLS over a connected socket: implicit on port 990, else the greeting and
/// AUTH TLS; the connection's host is the server name.
std::expected<ftp::FtpConnection, CloudError> secure_ftp_session(ftp::TcpConnection tcp, const CloudConfig& config,
                                                                 const ftp::CancelProbe& cancelled);
/// Data connections to the control connection's peer only (the announced
/// port kept), within 20 s and with 20 s socket time-outs, each registered.
std::expected<void, CloudError> prepare_ftp_data_connections(ftp::FtpConnection& connection,
                                                             std::shared_ptr<ftp::DataSocketRegistry> registry);
/// CWD to the root, PWD as the anchor, then one segment at a time into
/// `folder`, each step checked against the anchor (`RootEscape`); the
/// anchor, the server's own name for the root.
std::expected<std::string, CloudError> enter_remote_folder(FtpSession& session, std::string_view root,
                                                           std::string_view folder);
/// PWD, as the server names its current folder, normalised.
std::expected<std::string, CloudError> ftp_current_folder(FtpSession& session);
/// QUIT (its answer ignored), then the end of the session.
void close_ftp_session(FtpSession session);

/// The part of `path` below `root`, without a leading "/";
/// `OutsideCloudFolder` when it is not inside (both normalised).
std::expected<std::string, CloudError> relative_to_root(std::string_view root, std::string_view path);
/// The text after the path's last "/"; none when that is empty.
std::optional<std::string> remote_file_name(std::string_view path);
/// The fresh name beside the file `name` that an upload writes before it
/// puts the copy under the file's name: "." + name + ".upload-" + a new UUID.
std::string upload_temporary_name(std::string_view name);
/// A cancelled operation is `Cancelled` whatever failed; a listing or
/// transfer over its limit is `FileTooLarge`; anything else
/// `ProtocolFailed`, the server's text dropped.
CloudError ftp_error_to_cloud(const ftp::FtpError& error, const ftp::CancelProbe& cancelled);

}  // namespace brackmoor::cloud::transfer
