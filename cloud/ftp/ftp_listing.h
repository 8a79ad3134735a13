// Folder listings of the FTP client: MLSD read line by line under a byte
// limit for the whole listing and a bound on one line, each line parsed and
// handed to a consumer. The lines that name the listed folder itself and
// its parent (types cdir and pdir) are skipped, as blank lines are.
#pragma once

#include "cloud/ftp/fact_line.h"
#include "cloud/ftp/ftp_transfer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::cloud::ftp {

/// The byte limit the storage operations give a listing (4 MiB).
inline constexpr std::uint64_t kListingByteLimit = 4'194'304;
/// The longest listing line, its line end included.
inline constexpr std::size_t kMostListingLineBytes = 65'536;
/// The collecting consumers keep no more entries than this.
inline constexpr std::size_t kMostListingEntries = 10'000;

/// A data connection behind a read buffer of 8,192 bytes.
class BufferedData {
 public:
  explicit BufferedData(FtpDataConnection& data) : data_(data) {}
  /// The data connection under the buffer.
  FtpDataConnection& data() noexcept { return data_; }

 private:
  friend FtpResult<std::optional<std::string>> ftp_read_listing_line(BufferedData& data);
  FtpDataConnection& data_;
  std::array<char, kTransferChunk> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

/// The next line with its line end (a last line without one as it is);
/// none at the end of the data; `ListingLimit` for a line over the bound.
FtpResult<std::optional<std::string>> ftp_read_listing_line(BufferedData& data);

/// What a consumer is given for one line, and how it answers: go on, or an
/// error that ends the listing.
using ListingLine = std::expected<FtpListEntry, FactLineError>;
using ListingConsumer = std::function<FtpResult<void>(ListingLine line)>;

/// MLSD (with `path` when given) within `limit` bytes in all; the token is
/// tested before each non-empty line is parsed. A listing that stops on an
/// error aborts its transfer first.
FtpResult<void> ftp_list_folder(FtpConnection& connection, std::optional<std::string_view> path, std::uint64_t limit,
                                const CancelProbe& cancelled, const ListingConsumer& consumer);
/// The last entry named exactly `name`; refused lines are skipped.
FtpResult<std::optional<FtpListEntry>> ftp_find_entry(FtpConnection& connection, std::optional<std::string_view> path,
                                                      std::uint64_t limit, const CancelProbe& cancelled,
                                                      std::string_view name);
/// Appends the entries but "." and "..", at most `kMostListingEntries` in
/// `into` (what it held counts); a refused line is malformed (TLS-capable
/// connections only).
FtpResult<void> ftp_list_entries(FtpConnection& connection, std::optional<std::string_view> path, std::uint64_t limit,
                                 const CancelProbe& cancelled, std::vector<FtpListEntry>& into);

}  // namespace brackmoor::cloud::ftp
