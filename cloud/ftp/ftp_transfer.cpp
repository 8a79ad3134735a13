/*
 * Runs file transfers and small file commands over an FTP control connection. A transfer has three
 * stages: the command opens a data connection and its preliminary reply is read, bytes move in
 * chunks, then the data connection closes and a final reply decides success. Uploads from memory
 * and from a file share one loop and differ only in the source callback they hand it. Replies
 * arrive in order on the one control connection, so each step must read its own before the next
 * command goes out. Cancellation is polled between chunks and cannot break into a blocking read or
 * write.
 */
#include "cloud/ftp/ftp_transfer.h"

#include "common/text/text.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace brackmoor::cloud::ftp {

namespace {

bool is_pattern_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The digits that end `text` after white space, blanks after them allowed
// (the pattern "\s+(\d+)\s*$" of a SIZE reply); none when it does not end so.
std::optional<std::string_view> trailing_size(std::string_view text) {
  while (!text.empty() && is_pattern_space(text.back())) text.remove_suffix(1);
  // Counts digits back from the end. "213 1024\r\n" is trimmed to "213 1024", the count stops at 4
  // and "1024" is returned.
  std::size_t digits = 0;
  while (digits < text.size() && text[text.size() - 1 - digits] >= '0' && text[text.size() - 1 - digits] <= '9') {
    ++digits;
  }
  // The test for an all-digit text must come before the index, which would wrap below zero there.
  // "1024" alone and "x1024" both give none, because white space has to stand before the number.
  if (digits == 0 || digits == text.size() || !is_pattern_space(text[text.size() - 1 - digits])) return std::nullopt;
  return text.substr(text.size() - digits);
}

// An empty probe means that the transfer cannot be cancelled; it is tested first because calling
// it would fail.
bool probe_says_cancelled(const CancelProbe& cancelled) { return cancelled && cancelled(); }

// Sends `command` and accepts only `expected`.
FtpResult<FtpReply> one_reply(FtpConnection& connection, const FtpCommand& command, ReplyStatus expected) {
  if (auto sent = ftp_send_command(connection, command); !sent) return std::unexpected(std::move(sent.error()));
  return ftp_read_reply(connection, expected);
}

// The preliminary reply may be either of the two statuses. It is read here so that the final reply
// is the next one waiting when finish_transfer runs.
FtpResult<FtpDataConnection> open_transfer(FtpConnection& connection, FtpCommand command, ReplyStatus first,
                                           ReplyStatus second) {
  auto data = ftp_open_data_connection(connection, std::move(command));
  if (!data) return std::unexpected(std::move(data.error()));
  // A refused opening closes the data connection with `data`.
  if (auto opened = ftp_read_reply(connection, first, second); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return std::move(*data);
}

// Closes before reading: the end of the data connection is how the server learns that an upload is
// complete, so waiting for its reply first could leave both sides waiting. The result of the close
// is dropped, and the server's reply alone decides.
FtpResult<void> finish_transfer(FtpConnection& connection, FtpDataConnection data) {
  (void)data.close();
  auto done = ftp_read_reply(connection, ReplyStatus::ClosingDataConnection, ReplyStatus::RequestedFileActionOk);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Takes up to `into.size()` bytes from an upload's source: the number taken,
// 0 once it is exhausted.
using UploadSource = std::function<std::expected<std::size_t, std::error_code>(std::span<char> into)>;

// Returns the number of bytes written. The source is asked for more until it gives 0, so a short
// read does not end the upload.
FtpResult<std::uint64_t> upload(FtpConnection& connection, std::string_view path, const UploadSource& source,
                                std::uint64_t limit, const CancelProbe& cancelled) {
  auto opened = ftp_open_upload(connection, path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  FtpDataConnection data = std::move(*opened);
  // An upload that stops sends ABOR first; the abort's own result is not
  // the answer.
  const auto abort_with = [&](FtpError error) -> FtpResult<std::uint64_t> {
    (void)ftp_abort_transfer(connection, std::move(data));
    // `data` has been moved from by now, so every use of this helper has to leave the function at
    // once.
    return std::unexpected(std::move(error));
  };
  std::array<char, kTransferChunk> chunk;
  std::uint64_t sent = 0;
  for (;;) {
    if (probe_says_cancelled(cancelled)) return abort_with(ftp_upload_cancelled());
    // The comparison keeps the unsigned subtraction from wrapping.
    const std::uint64_t remaining = sent > limit ? 0 : limit - sent;
    // One byte over what remains is enough to see that the source is longer.
    const std::uint64_t want = remaining == std::numeric_limits<std::uint64_t>::max() ? remaining : remaining + 1;
    // With a limit of 10 and nothing sent, at most 11 bytes are asked for. Had the largest limit
    // been raised by one as well, it would wrap to 0, the source would be asked for nothing, and
    // its 0 would pass for the end of the file.
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(want, chunk.size()));
    auto taken = source(std::span<char>(chunk.data(), size));
    if (!taken) return std::unexpected(FtpError::io(taken.error()));
    if (*taken == 0) {
      // The source may have blocked for a while, so the probe is asked again before the upload is
      // completed on the server.
      if (probe_says_cancelled(cancelled)) return abort_with(ftp_upload_cancelled());
      // Flushed explicitly because finishing ignores the result of the close, and a failure to
      // send the last bytes would go unreported there.
      if (auto flushed = data.flush(); !flushed) return std::unexpected(FtpError::io(flushed.error()));
      if (auto finished = ftp_finish_upload(connection, std::move(data)); !finished) {
        return std::unexpected(std::move(finished.error()));
      }
      return sent;
    }
    // The chunk that crosses the limit is not written, though earlier chunks have already gone
    // out. A source of exactly `limit` bytes passes: the extra request then yields 0.
    if (*taken > remaining) return abort_with(FtpError::transfer_limit());
    if (probe_says_cancelled(cancelled)) return abort_with(ftp_upload_cancelled());
    if (auto written = data.write_all(std::string_view(chunk.data(), *taken)); !written) {
      return std::unexpected(FtpError::io(written.error()));
    }
    sent += *taken;
  }
}

}  // namespace

// Carries the same `interrupted` code as the upload's error; only the text tells them apart.
FtpError ftp_transfer_cancelled() {
  return FtpError::io(std::make_error_code(std::errc::interrupted), "FTP transfer cancelled");
}

FtpError ftp_upload_cancelled() {
  return FtpError::io(std::make_error_code(std::errc::interrupted), "FTP upload cancelled");
}

FtpResult<FtpDataConnection> ftp_open_download(FtpConnection& connection, std::string_view path) {
  return open_transfer(connection, FtpCommand::retrieve(path), ReplyStatus::AboutToSend, ReplyStatus::AlreadyOpen);
}

FtpResult<void> ftp_finish_download(FtpConnection& connection, FtpDataConnection data) {
  return finish_transfer(connection, std::move(data));
}

// `capacity` only sizes the first allocation and does not limit the download. The limit is
// kMostDownloadBytes, which also caps the reservation when a caller passes a huge value.
FtpResult<std::string> ftp_download_to_memory(FtpConnection& connection, std::string_view path, std::size_t capacity,
                                              const CancelProbe& cancelled) {
  auto opened = ftp_open_download(connection, path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  FtpDataConnection data = std::move(*opened);
  std::string bytes;
  bytes.reserve(std::min(capacity, kMostDownloadBytes));
  std::array<char, kTransferChunk> chunk;
  for (;;) {
    // Every failure here closes the data connection with `data`, no ABOR.
    if (probe_says_cancelled(cancelled)) return std::unexpected(ftp_transfer_cancelled());
    auto got = data.read_some(chunk);
    if (!got) return std::unexpected(FtpError::io(got.error()));
    // The end of the data does not prove that the file is whole. The bytes are returned only after
    // the server's final reply confirms the transfer.
    if (*got == 0) {
      if (auto finished = ftp_finish_download(connection, std::move(data)); !finished) {
        return std::unexpected(std::move(finished.error()));
      }
      return bytes;
    }
    // Checked before appending, so the result never grows past the limit; a file of exactly that
    // size is accepted.
    if (bytes.size() + *got > kMostDownloadBytes) return std::unexpected(FtpError::transfer_limit());
    bytes.append(chunk.data(), *got);
  }
}

FtpResult<FtpDataConnection> ftp_open_upload(FtpConnection& connection, std::string_view path) {
  return open_transfer(connection, FtpCommand::store(path), ReplyStatus::AlreadyOpen, ReplyStatus::AboutToSend);
}

FtpResult<void> ftp_finish_upload(FtpConnection& connection, FtpDataConnection data) {
  return finish_transfer(connection, std::move(data));
}

// `position` is where reading starts and is moved on as bytes are taken, before they are written.
// After a failure it can therefore lie beyond what was sent, including the extra byte that reveals
// a source over the limit.
FtpResult<std::uint64_t> ftp_upload_from_memory(FtpConnection& connection, std::string_view path,
                                                std::string_view bytes, std::size_t& position, std::uint64_t limit,
                                                const CancelProbe& cancelled) {
  const UploadSource source = [&](std::span<char> into) -> std::expected<std::size_t, std::error_code> {
    // A position past the end is pulled back to it, which makes an empty upload instead of an
    // underflow in the next subtraction.
    const std::size_t start = std::min(position, bytes.size());
    const std::size_t taken = std::min(into.size(), bytes.size() - start);
    std::copy_n(bytes.data() + start, taken, into.data());
    position = start + taken;
    return taken;
  };
  return upload(connection, path, source, limit, cancelled);
}

// Reads from the descriptor's current offset and leaves it open for the caller. The kind is
// checked before any command is sent, so a refusal leaves both the server and the offset
// untouched.
FtpResult<std::uint64_t> ftp_upload_from_file(FtpConnection& connection, std::string_view path, int file,
                                              std::uint64_t limit, const CancelProbe& cancelled) {
  if (connection.kind() != FtpConnectionKind::TlsCapable) {
    return std::unexpected(FtpError::io(std::make_error_code(std::errc::operation_not_supported)));
  }
  const UploadSource source = [file](std::span<char> into) -> std::expected<std::size_t, std::error_code> {
    for (;;) {
      const ssize_t got = ::read(file, into.data(), into.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      // A signal that arrives before any byte is read is neither an end nor a failure, so the read
      // is repeated.
      if (errno != EINTR) return std::unexpected(common::os::last_error());
    }
  };
  return upload(connection, path, source, limit, cancelled);
}

FtpResult<void> ftp_abort_transfer(FtpConnection& connection, FtpDataConnection data) {
  // A failed ABOR closes the data connection with `data`.
  if (auto sent = ftp_send_command(connection, FtpCommand::abort()); !sent) return sent;
  // A server may answer ABOR only once the transfer's data connection has
  // ended: it ends now, whatever the server still sends.
  (void)data.close_both_ways();
  // Two replies are due: one ends the transfer, which may have completed before the abort reached
  // it, and one answers ABOR itself. Both must be read, or the next command would take the
  // leftover for its own.
  auto first = ftp_read_reply(connection, ReplyStatus::ClosingDataConnection, ReplyStatus::TransferAborted);
  if (!first) return std::unexpected(std::move(first.error()));
  auto second = ftp_read_reply(connection, ReplyStatus::ClosingDataConnection);
  if (!second) return std::unexpected(std::move(second.error()));
  return {};
}

FtpResult<void> ftp_change_dir(FtpConnection& connection, std::string_view path) {
  auto reply = one_reply(connection, FtpCommand::change_folder(path), ReplyStatus::RequestedFileActionOk);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

FtpResult<void> ftp_delete_file(FtpConnection& connection, std::string_view path) {
  auto reply = one_reply(connection, FtpCommand::remove(path), ReplyStatus::RequestedFileActionOk);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

FtpResult<std::uint64_t> ftp_file_size(FtpConnection& connection, std::string_view path) {
  auto reply = one_reply(connection, FtpCommand::size(path), ReplyStatus::File);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const auto text = reply_text(*reply);
  if (!text) return std::unexpected(FtpError::invalid_syntax());
  const auto digits = trailing_size(*text);
  if (!digits) return std::unexpected(FtpError::invalid_syntax());
  // trailing_size does not bound how many digits there are, so the number may still fail to parse;
  // that counts as a malformed reply too.
  const auto size = common::text::parse_u64(*digits);
  if (!size) return std::unexpected(FtpError::invalid_syntax());
  return *size;
}

}  // namespace brackmoor::cloud::ftp
