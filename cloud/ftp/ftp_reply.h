// The numbered replies of an FTP server and the one error of the FTP client.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace brackmoor::cloud::ftp {

/// A reply's code: the 46 codes the client knows, each its own value;
/// every other code is `Unknown` (0).
enum class ReplyStatus : std::uint16_t {
  Unknown = 0,
  RestartMarker = 110,
  ReadyInMinutes = 120,
  AlreadyOpen = 125,
  AboutToSend = 150,
  CommandOk = 200,
  CommandNotImplemented = 202,
  System = 211,
  Directory = 212,
  File = 213,
  Help = 214,
  Name = 215,
  Ready = 220,
  Closing = 221,
  DataConnectionOpen = 225,
  ClosingDataConnection = 226,
  PassiveMode = 227,
  LongPassiveMode = 228,
  ExtendedPassiveMode = 229,
  LoggedIn = 230,
  LoggedOut = 231,
  LogoutAck = 232,
  AuthOk = 234,
  RequestedFileActionOk = 250,
  PathCreated = 257,
  NeedPassword = 331,
  LoginNeedAccount = 332,
  RequestFilePending = 350,
  NotAvailable = 421,
  CannotOpenDataConnection = 425,
  TransferAborted = 426,
  InvalidCredentials = 430,
  HostUnavailable = 434,
  RequestFileActionIgnored = 450,
  ActionAborted = 451,
  RequestedActionNotTaken = 452,
  BadCommand = 500,
  BadArguments = 501,
  NotImplemented = 502,
  BadSequence = 503,
  NotImplementedParameter = 504,
  NotLoggedIn = 530,
  StoringNeedAccount = 532,
  FileUnavailable = 550,
  PageTypeUnknown = 551,
  ExceededStorage = 552,
  BadFilename = 553,
};

/// The status of `code`; `Unknown` for a code the client does not know.
ReplyStatus reply_status_from_code(unsigned code) noexcept;
/// A fixed description of the status (never put into an error's text).
std::string_view reply_status_text(ReplyStatus status) noexcept;

/// One reply: its status and every line as received, line ends included;
/// the first line begins with the code.
struct FtpReply {
  ReplyStatus status = ReplyStatus::Unknown;
  std::string text;
};

/// The reply's text as UTF-8 without trailing white space (inner line ends
/// stay); none when it is not UTF-8.
std::optional<std::string> reply_text(const FtpReply& reply);
/// "[code] text": the numeric status (0 for `Unknown`) and the reply's
/// text, nothing in its place when that is not UTF-8.
std::string fmt_ftp_reply(const FtpReply& reply);

enum class FtpErrorKind { Io, ListingLimit, TransferLimit, Secure, UnexpectedReply, InvalidSyntax, InvalidAddress };

/// What every operation of the FTP client fails with.
class FtpError {
 public:
  /// A read or write of a connection failed; `text` is the error's own
  /// text (the system's, unless given).
  static FtpError io(std::error_code code, std::string text = {});
  static FtpError listing_limit() { return FtpError(FtpErrorKind::ListingLimit); }
  static FtpError transfer_limit() { return FtpError(FtpErrorKind::TransferLimit); }
  static FtpError secure(std::string text);
  static FtpError unexpected_reply(FtpReply reply);
  static FtpError invalid_syntax() { return FtpError(FtpErrorKind::InvalidSyntax); }
  static FtpError invalid_address(std::string text);

  FtpErrorKind kind() const noexcept { return kind_; }
  /// The I/O error of `Io`.
  std::error_code io_code() const noexcept { return code_; }
  /// The refused reply of `UnexpectedReply`.
  const FtpReply& reply() const noexcept { return reply_; }
  /// The error as it is shown ("Connection error: …", "Invalid response: …").
  std::string text() const;

 private:
  explicit FtpError(FtpErrorKind kind) : kind_(kind) {}

  FtpErrorKind kind_;
  std::error_code code_{};
  std::string detail_{};
  FtpReply reply_{};
};

template <class T>
using FtpResult = std::expected<T, FtpError>;

/// An `Io` error for a connection that ended where more was due.
FtpError ftp_stream_ended();

}  // namespace brackmoor::cloud::ftp
