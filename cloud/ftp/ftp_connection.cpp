#include "cloud/ftp/ftp_connection.h"

#include "cloud/ftp/ftp_tls.h"

#include <openssl/crypto.h>

#include <optional>
#include <utility>

namespace brackmoor::cloud::ftp {

namespace {

// The code of a reply's first line: its first three bytes as a decimal
// number, a leading "+" allowed ("+25" is 25).
std::optional<unsigned> reply_code(std::string_view line) {
  std::string_view digits = line.substr(0, 3);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned code = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    code = code * 10 + static_cast<unsigned>(c - '0');
  }
  return code;
}

// Wipes a line that carried a secret before its memory goes.
struct WipedLine {
  std::string text;
  ~WipedLine() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

}  // namespace

FtpConnection::FtpConnection(FtpConnectionKind kind, std::unique_ptr<TcpConnection> tcp)
    : kind_(kind),
      tcp_(std::move(tcp)),
      control_(tcp_.get()),
      buffer_(std::make_unique<std::array<char, kControlReadBuffer>>()) {}

FtpConnection::FtpConnection(std::unique_ptr<FtpTlsStream> tls, std::shared_ptr<FtpTlsConnector> connector,
                             std::string server_name)
    : kind_(FtpConnectionKind::TlsCapable),
      tls_(std::move(tls)),
      control_(tls_.get()),
      tls_connector_(std::move(connector)),
      tls_server_name_(std::move(server_name)),
      buffer_(std::make_unique<std::array<char, kControlReadBuffer>>()) {}

FtpConnection::FtpConnection(FtpConnection&&) noexcept = default;
FtpConnection& FtpConnection::operator=(FtpConnection&&) noexcept = default;
FtpConnection::~FtpConnection() = default;

const TcpConnection& FtpConnection::tcp() const noexcept { return tls_ ? tls_->tcp() : *tcp_; }

std::expected<TcpConnection, std::error_code> default_data_connector(const SocketAddress& address) {
  return connect_tcp(address);
}

FtpResult<std::string> FtpConnection::read_line() {
  std::string line;
  for (;;) {
    if (buffered_begin_ == buffered_end_) {
      auto got = control_->read_some(std::span<char>(buffer_->data(), buffer_->size()));
      if (!got) return std::unexpected(FtpError::io(got.error()));
      if (*got == 0) return line;
      buffered_begin_ = 0;
      buffered_end_ = *got;
    }
    const std::string_view buffered(buffer_->data() + buffered_begin_, buffered_end_ - buffered_begin_);
    const std::size_t end = buffered.find('\n');
    const std::size_t take = end == std::string_view::npos ? buffered.size() : end + 1;
    if (line.size() + take > kMostReplyLineBytes) return std::unexpected(FtpError::invalid_syntax());
    line.append(buffered.substr(0, take));
    buffered_begin_ += take;
    if (end != std::string_view::npos) return line;
  }
}

FtpResult<FtpConnection> ftp_connect(TcpConnection tcp, FtpConnectionKind kind) {
  FtpConnection connection(kind, std::make_unique<TcpConnection>(std::move(tcp)));
  // A refused or unreadable greeting closes the connection with `connection`.
  auto greeting = ftp_read_reply(connection, ReplyStatus::Ready);
  if (!greeting) return std::unexpected(std::move(greeting.error()));
  connection.greeting_ = reply_text(*greeting);
  return connection;
}

FtpResult<void> ftp_send_command(FtpConnection& connection, const FtpCommand& command) {
  // The line may carry a password: it is wiped once written.
  WipedLine line{command.text()};
  line.text += "\r\n";
  if (auto written = connection.control_->write_all(line.text); !written) {
    return std::unexpected(FtpError::io(written.error()));
  }
  return {};
}

FtpResult<FtpReply> ftp_read_reply(FtpConnection& connection, ReplyStatus expected, std::optional<ReplyStatus> also) {
  auto first = connection.read_line();
  if (!first) return std::unexpected(std::move(first.error()));
  if (first->size() < 5) return std::unexpected(FtpError::invalid_syntax());
  const auto code = reply_code(*first);
  if (!code) return std::unexpected(FtpError::invalid_syntax());

  FtpReply reply{.status = reply_status_from_code(*code), .text = std::move(*first)};
  // The final line begins with the code and a space; where 211 is awaited
  // a line beginning with the code and "-" ends it too.
  const std::string final_mark = reply.text.substr(0, 3) + " ";
  const bool dash_ends = expected == ReplyStatus::System || also == ReplyStatus::System;
  const std::string other_mark = dash_ends ? reply.text.substr(0, 3) + "-" : final_mark;
  std::string_view current = reply.text;
  while (!(current.size() >= 5 && (current.starts_with(final_mark) || current.starts_with(other_mark)))) {
    auto next = connection.read_line();
    if (!next) return std::unexpected(std::move(next.error()));
    // The stream ended inside the reply.
    if (next->empty()) return std::unexpected(ftp_stream_ended());
    if (reply.text.size() + next->size() > kMostReplyBytes) return std::unexpected(FtpError::invalid_syntax());
    const std::size_t at = reply.text.size();
    reply.text += *next;
    current = std::string_view(reply.text).substr(at);
  }

  const bool accepted = reply.status != ReplyStatus::Unknown && (reply.status == expected || reply.status == also);
  if (!accepted) return std::unexpected(FtpError::unexpected_reply(std::move(reply)));
  return reply;
}

FtpResult<void> ftp_login(FtpConnection& connection, std::string_view user, std::string_view password) {
  if (auto sent = ftp_send_command(connection, FtpCommand::user(user)); !sent) return sent;
  auto answered = ftp_read_reply(connection, ReplyStatus::LoggedIn, ReplyStatus::NeedPassword);
  if (!answered) return std::unexpected(std::move(answered.error()));
  if (answered->status == ReplyStatus::LoggedIn) return {};
  {
    FtpCommand pass = FtpCommand::password(password);
    auto sent = ftp_send_command(connection, pass);
    pass.wipe();
    if (!sent) return sent;
  }
  auto logged_in = ftp_read_reply(connection, ReplyStatus::LoggedIn);
  if (!logged_in) return std::unexpected(std::move(logged_in.error()));
  return {};
}

FtpResult<void> ftp_use_binary(FtpConnection& connection) {
  const FtpCommand binary = FtpCommand::type({.kind = TransferType::Kind::Binary});
  if (auto sent = ftp_send_command(connection, binary); !sent) return sent;
  auto reply = ftp_read_reply(connection, ReplyStatus::CommandOk);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

FtpResult<std::string> ftp_working_dir(FtpConnection& connection) {
  if (auto sent = ftp_send_command(connection, FtpCommand::working_folder()); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  auto reply = ftp_read_reply(connection, ReplyStatus::PathCreated);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const auto text = reply_text(*reply);
  if (!text) return std::unexpected(FtpError::invalid_syntax());
  const std::size_t first = text->find('"');
  const std::size_t last = text->rfind('"');
  if (first == std::string::npos || last == first) {
    return std::unexpected(FtpError::unexpected_reply(std::move(*reply)));
  }
  return text->substr(first + 1, last - first - 1);
}

FtpResult<void> ftp_quit(FtpConnection& connection) {
  if (auto sent = ftp_send_command(connection, FtpCommand::quit()); !sent) return sent;
  auto reply = ftp_read_reply(connection, ReplyStatus::Closing);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

}  // namespace brackmoor::cloud::ftp
