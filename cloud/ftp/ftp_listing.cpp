/*
 * Runs MLSD over a data connection of its own and streams the result, one line in memory at a
 * time, to a consumer callback. `ftp_list_folder` drives it: open the data connection, read the
 * opening reply, pull lines through one `BufferedData`, then finish or abort the transfer. The
 * other two entry points differ just in the consumer they pass, one keeping a match and one
 * collecting entries. An error from the consumer stops the listing in the same way as a read
 * error.
 */
#include "cloud/ftp/ftp_listing.h"

#include "common/text/text.h"

#include <limits>
#include <utility>

namespace brackmoor::cloud::ftp {

// Bytes after the line end stay in `data` for the next call, so one `BufferedData` has to serve
// the whole listing. With "a\r\nb" buffered, `take` is 3 and "b" begins the next line.
FtpResult<std::optional<std::string>> ftp_read_listing_line(BufferedData& data) {
  std::string line;
  for (;;) {
    if (data.begin_ == data.end_) {
      auto got = data.data_.read_some(data.buffer_);
      if (!got) return std::unexpected(FtpError::io(got.error()));
      if (*got == 0) {
        if (line.empty()) return std::optional<std::string>();
        return std::optional<std::string>(std::move(line));
      }
      data.begin_ = 0;
      data.end_ = *got;
    }
    const std::string_view buffered(data.buffer_.data() + data.begin_, data.end_ - data.begin_);
    const std::size_t end = buffered.find('\n');
    const std::size_t take = end == std::string_view::npos ? buffered.size() : end + 1;
    // Tested before appending, so a server that sends no line end cannot make `line` grow past the
    // bound.
    if (line.size() + take > kMostListingLineBytes) return std::unexpected(FtpError::listing_limit());
    line.append(buffered.substr(0, take));
    data.begin_ += take;
    if (end != std::string_view::npos) return std::optional<std::string>(std::move(line));
  }
}

FtpResult<void> ftp_list_folder(FtpConnection& connection, std::optional<std::string_view> path, std::uint64_t limit,
                                const CancelProbe& cancelled, const ListingConsumer& consumer) {
  auto opened = ftp_open_data_connection(connection, FtpCommand::machine_list(path));
  if (!opened) return std::unexpected(std::move(opened.error()));
  FtpDataConnection data = std::move(*opened);
  // A refused opening closes the data connection with `data`; no ABOR.
  if (auto accepted = ftp_read_reply(connection, ReplyStatus::AboutToSend, ReplyStatus::AlreadyOpen); !accepted) {
    return std::unexpected(std::move(accepted.error()));
  }

  const auto read_all = [&]() -> FtpResult<void> {
    BufferedData buffered(data);
    std::uint64_t total = 0;
    for (;;) {
      auto line = ftp_read_listing_line(buffered);
      if (!line) return std::unexpected(std::move(line.error()));
      if (!*line) return {};
      // The first test keeps the subtraction from wrapping. With a limit of 100 and 60 already
      // read, a line of 40 passes (60 > 60 is false) and one of 41 is refused. Blank and skipped
      // lines count too.
      if ((*line)->size() > limit || total > limit - (*line)->size()) return std::unexpected(FtpError::listing_limit());
      total += (*line)->size();
      std::string_view text = **line;
      while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
      if (!common::text::is_valid_utf8(text)) return std::unexpected(FtpError::invalid_syntax());
      if (text.empty() || names_listed_folder(text)) continue;
      if (cancelled && cancelled()) return std::unexpected(ftp_transfer_cancelled());
      if (auto kept = consumer(parse_fact_line(text)); !kept) return kept;
    }
  };
  // The abort's own result is dropped so that the caller gets the error that stopped the listing.
  if (auto listed = read_all(); !listed) {
    (void)ftp_abort_transfer(connection, std::move(data));
    return listed;
  }
  return ftp_finish_download(connection, std::move(data));
}

// The listing is read to its end even after a match, and a later failure discards the match.
FtpResult<std::optional<FtpListEntry>> ftp_find_entry(FtpConnection& connection, std::optional<std::string_view> path,
                                                      std::uint64_t limit, const CancelProbe& cancelled,
                                                      std::string_view name) {
  std::optional<FtpListEntry> found;
  const ListingConsumer keep_match = [&](ListingLine line) -> FtpResult<void> {
    if (line && line->name == name) found = std::move(*line);
    return {};
  };
  if (auto listed = ftp_list_folder(connection, path, limit, cancelled, keep_match); !listed) {
    return std::unexpected(std::move(listed.error()));
  }
  return found;
}

FtpResult<void> ftp_list_entries(FtpConnection& connection, std::optional<std::string_view> path, std::uint64_t limit,
                                 const CancelProbe& cancelled, std::vector<FtpListEntry>& into) {
  if (connection.kind() != FtpConnectionKind::TlsCapable) {
    return std::unexpected(FtpError::io(std::make_error_code(std::errc::operation_not_supported)));
  }
  const ListingConsumer collect = [&](ListingLine line) -> FtpResult<void> {
    if (!line) return std::unexpected(FtpError::invalid_syntax());
    // Skipped before the size test, so these two never use up a place. On an error, `into` keeps
    // what was appended before it.
    if (line->name == "." || line->name == "..") return {};
    if (into.size() >= kMostListingEntries) return std::unexpected(FtpError::listing_limit());
    into.push_back(std::move(*line));
    return {};
  };
  return ftp_list_folder(connection, path, limit, cancelled, collect);
}

}  // namespace brackmoor::cloud::ftp
