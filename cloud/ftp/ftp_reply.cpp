/*
 * Maps reply codes to statuses and descriptions through one sorted table, turns replies into
 * printable text, and builds and words the client's errors. Both table look-ups go through
 * `status_row`. An `UnexpectedReply` error carries the whole reply and formats it only when
 * `FtpError::text` is called, while the kinds with a detail string store it when they are made.
 */
#include "cloud/ftp/ftp_reply.h"

#include "common/text/text.h"

#include <algorithm>
#include <array>
#include <utility>

namespace brackmoor::cloud::ftp {

namespace {

// One known status with its fixed description; the numeric value of `status` is the search key, so
// the code is not stored separately.
struct StatusRow {
  ReplyStatus status;
  std::string_view text;
};

// In code order, for the look-up by code.
constexpr std::array<StatusRow, 46> kStatuses{{
    {ReplyStatus::RestartMarker, "restart marker reply"},
    {ReplyStatus::ReadyInMinutes, "service ready in (n) minutes"},
    {ReplyStatus::AlreadyOpen, "data connection already open, transfer starting"},
    {ReplyStatus::AboutToSend, "file status okay, about to open data connection"},
    {ReplyStatus::CommandOk, "command okay"},
    {ReplyStatus::CommandNotImplemented, "command not implemented"},
    {ReplyStatus::System, "system status, or system help reply"},
    {ReplyStatus::Directory, "directory status"},
    {ReplyStatus::File, "file status"},
    {ReplyStatus::Help, "help message"},
    {ReplyStatus::Name, "NAME system type"},
    {ReplyStatus::Ready, "service ready for new user"},
    {ReplyStatus::Closing, "service closing control connection"},
    {ReplyStatus::DataConnectionOpen, "data connection open; no transfer in progress"},
    {ReplyStatus::ClosingDataConnection, "closing data connection"},
    {ReplyStatus::PassiveMode, "entering passive mode"},
    {ReplyStatus::LongPassiveMode, "entering long passive mode"},
    {ReplyStatus::ExtendedPassiveMode, "entering extended passive mode"},
    {ReplyStatus::LoggedIn, "user logged in, proceed. Logged out if appropriate."},
    {ReplyStatus::LoggedOut, "user logged out; service terminated"},
    {ReplyStatus::LogoutAck, "logout command noted, will complete when transfer done"},
    {ReplyStatus::AuthOk, "specifies that the server accepts the authentication mechanism specified by the client"},
    {ReplyStatus::RequestedFileActionOk, "requested file action okay"},
    {ReplyStatus::PathCreated, "pathname created"},
    {ReplyStatus::NeedPassword, "user name okay, need password"},
    {ReplyStatus::LoginNeedAccount, "need account for login"},
    {ReplyStatus::RequestFilePending, "requested file action pending further information"},
    {ReplyStatus::NotAvailable, "service not available, closing control connection"},
    {ReplyStatus::CannotOpenDataConnection, "can't open data connection"},
    {ReplyStatus::TransferAborted, "connection closed; transfer aborted"},
    {ReplyStatus::InvalidCredentials, "invalid username or password"},
    {ReplyStatus::HostUnavailable, "requested host unavailable"},
    {ReplyStatus::RequestFileActionIgnored, "requested file action not taken"},
    {ReplyStatus::ActionAborted, "requested action aborted"},
    {ReplyStatus::RequestedActionNotTaken, "requested action not taken"},
    {ReplyStatus::BadCommand, "syntax error, command unrecognized"},
    {ReplyStatus::BadArguments, "syntax error in parameters or arguments"},
    {ReplyStatus::NotImplemented, "comamnd not implemented"},
    {ReplyStatus::BadSequence, "bad sequence of commands"},
    {ReplyStatus::NotImplementedParameter, "command not implemented for that parameter"},
    {ReplyStatus::NotLoggedIn, "user not logged in"},
    {ReplyStatus::StoringNeedAccount, "need account for storing files"},
    {ReplyStatus::FileUnavailable, "requested action not taken; file unavailable"},
    {ReplyStatus::PageTypeUnknown, "requested action aborted; page type unknown"},
    {ReplyStatus::ExceededStorage, "requested file action aborted; execeeded storage allocation"},
    {ReplyStatus::BadFilename, "requested action not taken; file name not allowed"},
}};

// Binary search for the first row whose code is not below `code`, which is why the table has to
// stay in ascending order: a row out of place could make known codes come back as unknown. Null
// when there is no exact match.
const StatusRow* status_row(unsigned code) noexcept {
  const auto* found = std::lower_bound(kStatuses.begin(), kStatuses.end(), code, [](const StatusRow& row, unsigned c) {
    return static_cast<unsigned>(row.status) < c;
  });
  // The end test comes first because a code above 553 has no row to look at. A code in a gap, such
  // as 240, lands on the row for 250 and is refused by the comparison.
  if (found == kStatuses.end() || static_cast<unsigned>(found->status) != code) return nullptr;
  return found;
}

// The end of `text` without trailing Unicode white space; `text` is UTF-8.
std::size_t end_without_trailing_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // The start of the last character.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // Decodes just the last character, found by stepping back over continuation bytes (10xxxxxx),
    // so a white space of several bytes is removed whole. For "250 OK\r\n", `end` goes from 8 to 7
    // to 6 and stops at "K". The size test guards `last[0]`.
    const std::u32string last = common::text::decode_utf8(text.substr(start, end - start));
    if (last.size() != 1 || !common::text::is_unicode_whitespace(last[0])) break;
    end = start;
  }
  return end;
}

}  // namespace

// The status comes from the table rather than from a cast, so a number without an enumerator
// becomes `Unknown` and never an unnamed enum value.
ReplyStatus reply_status_from_code(unsigned code) noexcept {
  const StatusRow* row = status_row(code);
  return row ? row->status : ReplyStatus::Unknown;
}

// `Unknown` is 0, which has no row, so it gets the fallback text. The view points at a string
// literal and stays valid for the whole run.
std::string_view reply_status_text(ReplyStatus status) noexcept {
  const StatusRow* row = status_row(static_cast<unsigned>(status));
  return row ? row->text : "unknown error code";
}

// The check has to come before the trimming, which steps back by UTF-8 character boundaries. A
// reply of nothing but white space gives an empty string, not none.
std::optional<std::string> reply_text(const FtpReply& reply) {
  if (!common::text::is_valid_utf8(reply.text)) return std::nullopt;
  return reply.text.substr(0, end_without_trailing_space(reply.text));
}

// The code normally shows twice, since the reply's text begins with it: "550 No such file\r\n"
// becomes "[550] 550 No such file". For a code outside the table the brackets hold 0, and the
// received code is then visible only in the text.
std::string fmt_ftp_reply(const FtpReply& reply) {
  return "[" + std::to_string(static_cast<unsigned>(reply.status)) + "] " + reply_text(reply).value_or("");
}

// An empty `text` means that the message of `code` is used; `code` itself is kept either way, so
// callers can still test it through `io_code`.
FtpError FtpError::io(std::error_code code, std::string text) {
  FtpError error(FtpErrorKind::Io);
  error.code_ = code;
  error.detail_ = text.empty() ? code.message() : std::move(text);
  return error;
}

FtpError FtpError::secure(std::string text) {
  FtpError error(FtpErrorKind::Secure);
  error.detail_ = std::move(text);
  return error;
}

// Takes over the reply as received, untrimmed and unchecked; `fmt_ftp_reply` deals with both when
// the error is shown.
FtpError FtpError::unexpected_reply(FtpReply reply) {
  FtpError error(FtpErrorKind::UnexpectedReply);
  error.reply_ = std::move(reply);
  return error;
}

FtpError FtpError::invalid_address(std::string text) {
  FtpError error(FtpErrorKind::InvalidAddress);
  error.detail_ = std::move(text);
  return error;
}

// The two limit kinds and `InvalidSyntax` have fixed texts, as they are made without any detail.
std::string FtpError::text() const {
  switch (kind_) {
    case FtpErrorKind::Io:
      return "Connection error: " + detail_;
    case FtpErrorKind::ListingLimit:
      return "FTP listing exceeds configured byte limit";
    case FtpErrorKind::TransferLimit:
      return "FTP transfer exceeds configured byte limit";
    case FtpErrorKind::Secure:
      return "Secure error: " + detail_;
    case FtpErrorKind::UnexpectedReply:
      return "Invalid response: " + fmt_ftp_reply(reply_);
    case FtpErrorKind::InvalidSyntax:
      return "Response contains an invalid syntax";
    case FtpErrorKind::InvalidAddress:
      return "Invalid address: " + detail_;
  }
  // Reached only if `kind_` holds none of the enumerators; a new kind needs its own case above, or
  // its errors would show as empty text.
  return {};
}

// An orderly end of stream sets no system error, so a code is supplied here: callers see
// `connection_reset`, and the error reads "Connection error: The connection ended early."
FtpError ftp_stream_ended() {
  return FtpError::io(std::make_error_code(std::errc::connection_reset), "The connection ended early.");
}

}  // namespace brackmoor::cloud::ftp
