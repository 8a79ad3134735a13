/*
 * Opens, guards and ends the FTP sessions that storage operations run on. Connecting comes first,
 * then a watch thread that breaks blocked socket calls on cancellation, then optional TLS, the
 * data connection rules, login and binary mode. The watch and the session share a registry of data
 * sockets, so that cancelling reaches transfers as well as the control connection. Folder changes
 * go one step at a time and are checked against the root. Errors are reduced to a few cloud
 * errors, with cancellation taking precedence.
 */
#include "cloud/transfer/ftp_session.h"

#include "cloud/ftp/ftp_tls.h"
#include "cloud/rules/remote_path.h"
#include "common/text/ids.h"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace brackmoor::cloud::transfer {

namespace {

bool is_cancelled(const ftp::CancelProbe& cancelled) { return cancelled && cancelled(); }

// Shutdown acts on the connection itself and not just on this descriptor, so it wakes a read or
// write blocked on another duplicate. Closing the duplicate would not.
void shut_down(const common::os::UniqueFd& socket) {
  if (socket) (void)::shutdown(socket.get(), SHUT_RDWR);
}

std::expected<void, CloudError> socket_timeouts(const ftp::TcpConnection& socket) {
  if (!socket.set_timeouts(kFtpSocketTimeout, kFtpSocketTimeout)) {
    return std::unexpected(CloudErrorKind::ProtocolFailed);
  }
  return {};
}

}  // namespace

FtpCancellationWatch::~FtpCancellationWatch() {
  if (thread_.joinable()) finish_ftp_cancellation_watch(*this);
}

// One duplicate goes to the thread and one stays with the watch for the final shutdown. Both
// remain valid whatever the session does with its own descriptor. The flag and the registry are
// shared pointers for the same reason: the thread holds its own share.
std::expected<std::unique_ptr<FtpCancellationWatch>, CloudError> start_ftp_cancellation_watch(
    const ftp::TcpConnection& control, ftp::CancelProbe cancelled) {
  auto kept = control.duplicate();
  auto handed = control.duplicate();
  if (!kept || !handed) return std::unexpected(CloudErrorKind::ProtocolFailed);
  std::unique_ptr<FtpCancellationWatch> watch(new FtpCancellationWatch());
  watch->control_ = std::move(*kept);
  watch->registry_ = std::make_shared<ftp::DataSocketRegistry>();
  watch->done_ = std::make_shared<std::atomic<bool>>(false);
  try {
    watch->thread_ = std::thread([socket = std::move(*handed), cancelled = std::move(cancelled),
                                  registry = watch->registry_, done = watch->done_] {
      while (!done->load(std::memory_order_acquire)) {
        // After firing once the thread has nothing left to do, but it must still be joined by the
        // finishing call.
        if (cancelled && cancelled()) {
          shut_down(socket);
          registry->shut_down_all();
          return;
        }
        // Polling means a cancellation or a finish is noticed after about one interval, plus the
        // time the probe takes.
        std::this_thread::sleep_for(kWatchInterval);
      }
    });
  } catch (const std::system_error&) {
    // No thread was started, so the watch is simply destroyed and its destructor finds nothing to
    // join.
    return std::unexpected(CloudErrorKind::ProtocolFailed);
  }
  ::pthread_setname_np(watch->thread_.native_handle(), "ftp-cancel");
  return watch;
}

// Shuts the control connection down even when nothing was cancelled, so call it only when the
// session is over. The flag is set before the join, or the thread would keep polling and the join
// would not return. Descriptors are released last, once the thread can no longer use the registry.
void finish_ftp_cancellation_watch(FtpCancellationWatch& watch) {
  if (watch.done_) watch.done_->store(true, std::memory_order_release);
  shut_down(watch.control_);
  if (watch.registry_) watch.registry_->shut_down_all();
  if (watch.thread_.joinable()) watch.thread_.join();
  watch.control_.reset();
  if (watch.registry_) watch.registry_->release();
}

FtpSession::~FtpSession() {
  // The connection goes first, while the watch still runs, so a close that blocks can still be
  // broken by cancellation.
  connection.reset();
  if (watch) finish_ftp_cancellation_watch(*watch);
}

// Tries the addresses in order until one connects. An empty list, like a spent budget, ends in
// ProtocolFailed.
std::expected<ftp::TcpConnection, CloudError> connect_with_deadline(std::span<const ftp::SocketAddress> addresses,
                                                                    std::chrono::nanoseconds budget,
                                                                    const ftp::CancelProbe& cancelled) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  const std::size_t tried = std::min(addresses.size(), kMostConnectAddresses);
  for (std::size_t i = 0; i < tried; ++i) {
    if (is_cancelled(cancelled)) return std::unexpected(CloudErrorKind::Cancelled);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    // Splits what is left evenly over the addresses still to try. With 9 seconds and three
    // addresses the first gets up to 3; if it fails at once, the second gets up to about 4.5. The
    // divisor is at least 1 here, and the cap applies on top.
    const auto share = remaining / static_cast<std::int64_t>(tried - i);
    const auto attempt = std::min<std::chrono::nanoseconds>(share, kLongestConnectAttempt);
    if (auto connected = ftp::connect_tcp_within(addresses[i], attempt)) return std::move(*connected);
  }
  // Asked again because the caller may have cancelled during the last attempt.
  if (is_cancelled(cancelled)) return std::unexpected(CloudErrorKind::Cancelled);
  return std::unexpected(CloudErrorKind::ProtocolFailed);
}

// On the implicit port TLS starts with the first byte. On any other port the greeting is read in
// plain text and the connection is then upgraded. A failed upgrade ends the session and never
// falls back to plain FTP.
std::expected<ftp::FtpConnection, CloudError> secure_ftp_session(ftp::TcpConnection tcp, const CloudConfig& config,
                                                                 const ftp::CancelProbe& cancelled) {
  auto connector = ftp::ftp_system_tls_connector();
  // A placeholder that both branches overwrite before it is read.
  ftp::FtpResult<ftp::FtpConnection> secured = std::unexpected(ftp::FtpError::invalid_syntax());
  if (config.port == kImplicitTlsPort) {
    secured = ftp::ftp_connect_implicit_tls(std::move(tcp), std::move(connector), config.host);
  } else {
    auto greeted = ftp::ftp_connect(std::move(tcp), ftp::FtpConnectionKind::TlsCapable);
    if (!greeted) return std::unexpected(ftp_error_to_cloud(greeted.error(), cancelled));
    secured = ftp::ftp_upgrade_to_tls(std::move(*greeted), std::move(connector), config.host);
  }
  if (!secured) return std::unexpected(ftp_error_to_cloud(secured.error(), cancelled));
  if (is_cancelled(cancelled)) return std::unexpected(CloudErrorKind::Cancelled);
  return std::move(*secured);
}

std::expected<void, CloudError> prepare_ftp_data_connections(ftp::FtpConnection& connection,
                                                             std::shared_ptr<ftp::DataSocketRegistry> registry) {
  // Data connections go to the control connection's peer only, whatever
  // address the server announces: no third host is ever reached.
  const auto peer = connection.tcp().peer_address();
  if (!peer) return std::unexpected(CloudErrorKind::ProtocolFailed);
  connection.set_use_control_peer_address(true);
  // Takes only the port from the announced address. If the server names another host with port
  // 50021, the connection still goes to the control peer at port 50021. The peer's IP is captured
  // as a copy, because the lambda outlives this call.
  connection.set_data_connector(
      [peer_ip =
           peer->ip_text()](const ftp::SocketAddress& announced) -> std::expected<ftp::TcpConnection, std::error_code> {
        auto target = ftp::SocketAddress::parse(peer_ip, announced.port());
        if (!target) return std::unexpected(target.error());
        auto connected = ftp::connect_tcp_within(*target, kFtpSocketTimeout);
        if (!connected) return std::unexpected(connected.error());
        if (auto limited = connected->set_timeouts(kFtpSocketTimeout, kFtpSocketTimeout); !limited) {
          return std::unexpected(limited.error());
        }
        return std::move(*connected);
      });
  if (auto limited = socket_timeouts(connection.tcp()); !limited) return limited;
  // Passes on the registry the watch shuts down, which lets cancellation interrupt a blocked
  // transfer.
  ftp::set_data_socket_observer(connection, std::move(registry));
  return {};
}

std::expected<FtpSession, CloudError> open_ftp_session(const CloudConfig& config,
                                                       std::span<const ftp::SocketAddress> addresses,
                                                       ftp::CancelProbe cancelled) {
  auto tcp = connect_with_deadline(addresses, kFtpConnectBudget, cancelled);
  if (!tcp) return std::unexpected(std::move(tcp.error()));
  if (auto limited = socket_timeouts(*tcp); !limited) return std::unexpected(std::move(limited.error()));
  // Started before the greeting and any TLS handshake, since both can block on a silent server.
  auto watch = start_ftp_cancellation_watch(*tcp, cancelled);
  if (!watch) return std::unexpected(std::move(watch.error()));

  // From here every way out ends the session: the connection, then the watch.
  FtpSession session;
  session.watch = std::move(*watch);
  session.cancelled = std::move(cancelled);
  const auto& registry = session.watch->registry();
  if (config.secure) {
    auto secured = secure_ftp_session(std::move(*tcp), config, session.cancelled);
    if (!secured) return std::unexpected(std::move(secured.error()));
    session.connection.emplace(std::move(*secured));
    if (auto prepared = prepare_ftp_data_connections(*session.connection, registry); !prepared) {
      return std::unexpected(std::move(prepared.error()));
    }
    if (is_cancelled(session.cancelled)) return std::unexpected(CloudErrorKind::Cancelled);
  } else {
    auto greeted = ftp::ftp_connect(std::move(*tcp), ftp::FtpConnectionKind::Plain);
    if (!greeted) return std::unexpected(ftp_error_to_cloud(greeted.error(), session.cancelled));
    session.connection.emplace(std::move(*greeted));
    if (is_cancelled(session.cancelled)) return std::unexpected(CloudErrorKind::Cancelled);
    if (auto prepared = prepare_ftp_data_connections(*session.connection, registry); !prepared) {
      return std::unexpected(std::move(prepared.error()));
    }
    if (is_cancelled(session.cancelled)) return std::unexpected(CloudErrorKind::Cancelled);
  }
  // Comes after the TLS branch, so with a secure configuration the username and password are sent
  // only over the encrypted connection.
  if (auto logged_in = ftp::ftp_login(*session.connection, config.username, config.password); !logged_in) {
    return std::unexpected(ftp_error_to_cloud(logged_in.error(), session.cancelled));
  }
  // In text mode a server may convert line endings, which would alter files and make sizes
  // disagree with the bytes sent.
  if (auto binary = ftp::ftp_use_binary(*session.connection); !binary) {
    return std::unexpected(ftp_error_to_cloud(binary.error(), session.cancelled));
  }
  return session;
}

std::expected<std::string, CloudError> ftp_current_folder(FtpSession& session) {
  auto answered = ftp::ftp_working_dir(*session.connection);
  if (!answered) return std::unexpected(ftp_error_to_cloud(answered.error(), session.cancelled));
  // Normalised so that it can be compared with other paths as text.
  return normalize_remote_path(*answered);
}

// Returns the server's name for the root, not for the folder reached. Suppose "/srv" is reported
// as "/data/srv": that becomes the anchor, and "/srv/a/b" is entered as "a", then "b". If "b" is a
// link the server reports as "/other", the walk ends with RootEscape. Checking after each step
// catches a detour at once, even if a later segment would lead back inside.
std::expected<std::string, CloudError> enter_remote_folder(FtpSession& session, std::string_view root,
                                                           std::string_view folder) {
  if (auto entered = ftp::ftp_change_dir(*session.connection, root); !entered) {
    return std::unexpected(ftp_error_to_cloud(entered.error(), session.cancelled));
  }
  auto anchor = ftp_current_folder(session);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  auto below = relative_to_root(root, folder);
  if (!below) return std::unexpected(std::move(below.error()));
  std::string_view rest = *below;
  while (!rest.empty()) {
    const std::size_t end = rest.find('/');
    const std::string_view segment = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Doubled slashes leave empty segments, which are not folders to enter.
    if (segment.empty()) continue;
    if (is_cancelled(session.cancelled)) return std::unexpected(CloudErrorKind::Cancelled);
    if (auto stepped = ftp::ftp_change_dir(*session.connection, segment); !stepped) {
      return std::unexpected(ftp_error_to_cloud(stepped.error(), session.cancelled));
    }
    auto here = ftp_current_folder(session);
    if (!here) return std::unexpected(std::move(here.error()));
    if (!is_within_root(*anchor, *here)) return std::unexpected(CloudErrorKind::RootEscape);
  }
  return anchor;
}

// Takes the session by value, so it is destroyed on return. The result of QUIT is ignored because
// the work is already done.
void close_ftp_session(FtpSession session) {
  if (session.connection) (void)ftp::ftp_quit(*session.connection);
}

// For root "/srv", "/srv/a/b" gives "a/b" and "/srv" itself gives an empty text, which makes the
// folder walk take no steps.
std::expected<std::string, CloudError> relative_to_root(std::string_view root, std::string_view path) {
  if (!is_within_root(root, path)) return std::unexpected(CloudErrorKind::OutsideCloudFolder);
  if (path.starts_with(root)) path.remove_prefix(root.size());
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(path);
}

// "/srv/a.txt" gives "a.txt", a path without a slash is returned whole, and one ending in "/" has
// no name.
std::optional<std::string> remote_file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// "a.txt" becomes ".a.txt.upload-" and a new UUID, so two uploads of the same file do not write to
// one temporary. It has no folder part, which keeps the later rename within one folder.
std::string upload_temporary_name(std::string_view name) {
  std::string temporary = ".";
  temporary += name;
  temporary += ".upload-";
  temporary += common::text::new_uuid_v4();
  return temporary;
}

// Cancellation is asked first, because the watch's shutdown looks like an ordinary connection
// failure to the FTP calls. A listing over its limit is also reported as FileTooLarge.
CloudError ftp_error_to_cloud(const ftp::FtpError& error, const ftp::CancelProbe& cancelled) {
  if (is_cancelled(cancelled)) return CloudErrorKind::Cancelled;
  if (error.kind() == ftp::FtpErrorKind::ListingLimit || error.kind() == ftp::FtpErrorKind::TransferLimit) {
    return CloudErrorKind::FileTooLarge;
  }
  return CloudErrorKind::ProtocolFailed;
}

}  // namespace brackmoor::cloud::transfer
