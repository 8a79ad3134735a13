#include "cloud/ftp/ftp_data.h"

#include "cloud/ftp/ftp_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brackmoor::cloud::ftp {

namespace {

// The registry's refusal of a fifth data socket, as an I/O error of its own.
class SocketLimitCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ftp-data-sockets"; }
  std::string message(int) const override { return "FTP data socket limit exceeded"; }
};

std::error_code socket_limit_error() {
  static const SocketLimitCategory category;
  return {1, category};
}

// The first place in `text` that reads `open`, `count` runs of ASCII
// digits separated by `separator`, then `close` (the patterns
// "\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)" of a PASV reply and
// "\(\|\|\|(\d+)\|\)" of an EPSV reply): the digit runs; none when no
// place does.
std::optional<std::vector<std::string_view>> reply_numbers(std::string_view text, std::string_view open, char separator,
                                                           std::size_t count, std::string_view close) {
  for (std::size_t from = text.find(open); from != std::string_view::npos; from = text.find(open, from + 1)) {
    std::string_view rest = text.substr(from + open.size());
    std::vector<std::string_view> numbers;
    for (std::size_t n = 0; n < count; ++n) {
      std::size_t digits = 0;
      while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
      if (digits == 0) break;
      numbers.push_back(rest.substr(0, digits));
      rest.remove_prefix(digits);
      if (n + 1 < count) {
        if (!rest.starts_with(separator)) break;
        rest.remove_prefix(1);
      }
    }
    if (numbers.size() == count && rest.starts_with(close)) return numbers;
  }
  return std::nullopt;
}

// A matched number that must fit `most`; none when it does not.
std::optional<unsigned> matched_number(std::string_view digits, unsigned most) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > most) return std::nullopt;
  return value;
}

// The reply's numbers: text not in UTF-8 is malformed, none found refuses
// the reply.
FtpResult<std::vector<std::string_view>> match_reply(FtpReply& reply, std::string& text, std::string_view open,
                                                     char separator, std::size_t count, std::string_view close) {
  auto readable = reply_text(reply);
  if (!readable) return std::unexpected(FtpError::invalid_syntax());
  text = std::move(*readable);
  auto numbers = reply_numbers(text, open, separator, count, close);
  if (!numbers) return std::unexpected(FtpError::unexpected_reply(std::move(reply)));
  return std::move(*numbers);
}

FtpResult<SocketAddress> peer_with_port(const FtpConnection& connection, std::uint16_t port) {
  auto peer = connection.tcp().peer_address();
  if (!peer) return std::unexpected(FtpError::io(peer.error()));
  auto address = SocketAddress::parse(peer->ip_text(), port);
  if (!address) return std::unexpected(FtpError::io(address.error()));
  return *address;
}

FtpResult<FtpReply> command_and_reply(FtpConnection& connection, const FtpCommand& command, ReplyStatus expected) {
  if (auto sent = ftp_send_command(connection, command); !sent) return std::unexpected(std::move(sent.error()));
  return ftp_read_reply(connection, expected);
}

// The transfer command, then the connection to the passive data address.
FtpResult<TcpConnection> send_and_connect(FtpConnection& connection, const FtpCommand& transfer,
                                          const SocketAddress& address) {
  if (auto sent = ftp_send_command(connection, transfer); !sent) return std::unexpected(std::move(sent.error()));
  auto connected = connection.data_connector()(address);
  if (!connected) return std::unexpected(FtpError::io(connected.error()));
  return std::move(*connected);
}

FtpResult<TcpConnection> passive(FtpConnection& connection, const FtpCommand& transfer) {
  auto reply = command_and_reply(connection, FtpCommand::passive(), ReplyStatus::PassiveMode);
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::string text;
  auto match = match_reply(*reply, text, "(", ',', 6, ")");
  if (!match) return std::unexpected(std::move(match.error()));
  unsigned numbers[6];
  for (std::size_t i = 0; i < 6; ++i) {
    const auto number = matched_number((*match)[i], 255);
    if (!number) return std::unexpected(FtpError::unexpected_reply(std::move(*reply)));
    numbers[i] = *number;
  }
  const auto port = static_cast<std::uint16_t>(numbers[4] * 256 + numbers[5]);
  FtpResult<SocketAddress> address = std::unexpected(FtpError::invalid_syntax());
  if (connection.use_control_peer_address()) {
    address = peer_with_port(connection, port);
  } else {
    const std::string ip = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
                           std::to_string(numbers[2]) + "." + std::to_string(numbers[3]);
    auto parsed = SocketAddress::parse(ip, port);
    address = parsed ? FtpResult<SocketAddress>(*parsed) : std::unexpected(FtpError::io(parsed.error()));
  }
  if (!address) return std::unexpected(std::move(address.error()));
  return send_and_connect(connection, transfer, *address);
}

FtpResult<TcpConnection> extended_passive(FtpConnection& connection, const FtpCommand& transfer) {
  auto reply = command_and_reply(connection, FtpCommand::extended_passive(), ReplyStatus::ExtendedPassiveMode);
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::string text;
  auto match = match_reply(*reply, text, "(|||", '|', 1, "|)");
  if (!match) return std::unexpected(std::move(match.error()));
  const auto port = matched_number((*match)[0], 65'535);
  if (!port) return std::unexpected(FtpError::unexpected_reply(std::move(*reply)));
  auto address = peer_with_port(connection, static_cast<std::uint16_t>(*port));
  if (!address) return std::unexpected(std::move(address.error()));
  return send_and_connect(connection, transfer, *address);
}

FtpResult<TcpConnection> active(FtpConnection& connection, const FtpCommand& transfer) {
  auto local = connection.tcp().local_address();
  if (!local) return std::unexpected(FtpError::io(local.error()));
  if (local->is_ipv6()) {
    return std::unexpected(FtpError::io(std::make_error_code(std::errc::address_family_not_supported)));
  }

  // The listener is closed however this ends.
  common::os::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!listener) return std::unexpected(FtpError::io(common::os::last_error()));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      ::listen(listener.get(), 1) != 0) {
    return std::unexpected(FtpError::io(common::os::last_error()));
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return std::unexpected(FtpError::io(common::os::last_error()));
  }
  std::string announced = local->ip_text();
  std::replace(announced.begin(), announced.end(), '.', ',');
  const unsigned port = ntohs(bound.sin_port);
  announced += "," + std::to_string(port / 256) + "," + std::to_string(port % 256);
  if (auto ok = command_and_reply(connection, FtpCommand::port(announced), ReplyStatus::CommandOk); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto sent = ftp_send_command(connection, transfer); !sent) return std::unexpected(std::move(sent.error()));

  const auto deadline = std::chrono::steady_clock::now() + connection.active_timeout();
  for (;;) {
    const int accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    // Linux hands out the accepted socket blocking, as every socket of the
    // client is, whatever the listener's flags.
    if (accepted >= 0) return TcpConnection(common::os::UniqueFd(accepted));
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(FtpError::io(common::os::last_error()));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(FtpError::io(std::make_error_code(std::errc::timed_out)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

std::expected<std::size_t, std::error_code> DataSocketRegistry::add(const TcpConnection& socket) {
  const auto sockets = sockets_.lock();
  if (sockets->size() >= kMostSockets) return std::unexpected(socket_limit_error());
  auto copy = socket.duplicate();
  if (!copy) return std::unexpected(copy.error());
  sockets->push_back(std::move(*copy));
  return sockets->size() - 1;
}

void DataSocketRegistry::forget(std::size_t number) {
  const auto sockets = sockets_.lock();
  if (number < sockets->size()) (*sockets)[number].reset();
}

void DataSocketRegistry::shut_down_all() {
  const auto sockets = sockets_.lock();
  for (const auto& socket : *sockets) {
    if (socket) (void)::shutdown(socket.get(), SHUT_RDWR);
  }
}

void DataSocketRegistry::release() {
  const auto sockets = sockets_.lock();
  sockets->clear();
}

std::size_t DataSocketRegistry::size() const {
  const auto sockets = sockets_.lock();
  return sockets->size();
}

std::expected<DataSocketRelease, std::error_code> observe_data_socket(const std::shared_ptr<DataSocketRegistry>& registry,
                                                                      const TcpConnection& socket) {
  auto number = registry->add(socket);
  if (!number) return std::unexpected(number.error());
  return [registry, number = *number] { registry->forget(number); };
}

void set_data_socket_observer(FtpConnection& connection, std::shared_ptr<DataSocketRegistry> registry) {
  connection.set_data_socket_observer(
      [registry = std::move(registry)](const TcpConnection& socket) { return observe_data_socket(registry, socket); });
}

FtpDataConnection::FtpDataConnection(std::unique_ptr<TcpConnection> plain, DataSocketRelease release)
    : plain_(std::move(plain)), release_(std::move(release)) {}
FtpDataConnection::FtpDataConnection(std::unique_ptr<FtpTlsStream> tls, DataSocketRelease release)
    : tls_(std::move(tls)), release_(std::move(release)) {}
// A moved-from connection holds nothing to close or release.
FtpDataConnection::FtpDataConnection(FtpDataConnection&& other) noexcept
    : plain_(std::move(other.plain_)), tls_(std::move(other.tls_)), release_(std::exchange(other.release_, {})) {}
FtpDataConnection& FtpDataConnection::operator=(FtpDataConnection&& other) noexcept {
  if (this != &other) {
    (void)close();
    plain_ = std::move(other.plain_);
    tls_ = std::move(other.tls_);
    release_ = std::exchange(other.release_, {});
  }
  return *this;
}
FtpDataConnection::~FtpDataConnection() { (void)close(); }

std::expected<std::size_t, std::error_code> FtpDataConnection::read_some(std::span<char> into) {
  return tls_ ? tls_->read_some(into) : plain_->read_some(into);
}

std::expected<void, std::error_code> FtpDataConnection::write_all(std::string_view bytes) {
  return tls_ ? tls_->write_all(bytes) : plain_->write_all(bytes);
}

const TcpConnection& FtpDataConnection::tcp() const noexcept { return tls_ ? tls_->tcp() : *plain_; }

std::expected<void, std::error_code> FtpDataConnection::flush() {
  // A TLS session writes each record to its socket as it is made.
  if (tls_) return {};
  return plain_->shutdown(SHUT_WR);
}

std::expected<void, std::error_code> FtpDataConnection::close() { return close_with(SHUT_WR); }

std::expected<void, std::error_code> FtpDataConnection::close_both_ways() { return close_with(SHUT_RDWR); }

std::expected<void, std::error_code> FtpDataConnection::close_with(int shutdown_how) {
  std::expected<void, std::error_code> closed;
  if (tls_) {
    // After ABOR nothing the server sent counts.
    if (shutdown_how == SHUT_WR) drain_ftp_tls_stream(*tls_);
    closed = close_ftp_tls_stream(*tls_);
  }
  // The observer's copy of the socket would keep it open past this close.
  if (tls_ || plain_) (void)tcp().shutdown(shutdown_how);
  tls_.reset();
  plain_.reset();
  if (release_) std::exchange(release_, {})();
  return closed;
}

FtpResult<FtpDataConnection> ftp_open_data_connection(FtpConnection& connection, FtpCommand transfer) {
  FtpResult<TcpConnection> socket = std::unexpected(FtpError::invalid_syntax());
  switch (connection.data_mode()) {
    case DataMode::Passive:
      socket = passive(connection, transfer);
      break;
    case DataMode::ExtendedPassive:
      socket = extended_passive(connection, transfer);
      break;
    case DataMode::Active:
      socket = active(connection, transfer);
      break;
  }
  if (!socket) return std::unexpected(std::move(socket.error()));

  // A refused socket is closed with `socket`.
  DataSocketRelease release;
  if (const auto& observer = connection.data_socket_observer()) {
    auto seen = observer(*socket);
    if (!seen) return std::unexpected(FtpError::io(seen.error()));
    release = std::move(*seen);
  }
  if (const auto& connector = connection.tls_connector()) {
    // A failed handshake closes the socket with it; the observer lets go too.
    const auto failed = [&](FtpError error) -> FtpResult<FtpDataConnection> {
      if (release) release();
      return std::unexpected(std::move(error));
    };
    if (!connection.tls_server_name()) return failed(FtpError::secure("the connection has no TLS server name"));
    // Servers refuse data connections that do not resume the control
    // connection's session.
    auto tls = connector->connect(*connection.tls_server_name(), std::move(*socket), connection.tls());
    if (!tls) return failed(std::move(tls.error()));
    return FtpDataConnection(std::move(*tls), std::move(release));
  }
  return FtpDataConnection(std::make_unique<TcpConnection>(std::move(*socket)), std::move(release));
}

}  // namespace brackmoor::cloud::ftp
