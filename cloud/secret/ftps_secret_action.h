// The FTPS side of the approved secret actions on vault connections:
// "test", "list", "download" and "upload", each on an FTP session of its
// own that is always TLS (implicit on port 990, AUTH TLS on any other), its
// working folder reached one step at a time inside the connection's root.
// Blocking; it runs on one worker thread beside the session's watcher
// thread.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/ftp/fact_line.h"
#include "cloud/ftp/ftp_data.h"
#include "cloud/ftp/ftp_stream.h"
#include "cloud/ftp/ftp_transfer.h"
#include "cloud/records/cloud_config.h"
#include "cloud/secret/secret_request.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace brackmoor::cloud::secret {

/// Runs the action over `addresses` (the connection's resolved host; its
/// "secure" flag is not read) and returns its result:
///   "test"      {"message"}, without reading a listing
///   "list"      {"entries" (the first 250 of {"name", "size", "type"}), "truncated"}
///   "download"  {"remotePath", "bytes"}, the remote file copied into the local file
///   "upload"    {"remotePath", "bytes"}, the local file stored under the remote name
/// "download" and "upload" look the name up in the listing of its folder
/// first: a folder or a link there is `RemoteUnavailable`. A listing over
/// its limits, or an upload that grew past the byte limit while it was
/// sent, is `FileTooLarge`; a file known to be larger than the limit, or
/// a download sent longer, `TransferLimit`. `Cancelled` whenever
/// `cancelled` says so by the end. Every failure ends the session without
/// QUIT. The request, with its local file, goes when the call ends.
std::expected<boost::json::object, CloudError> run_ftps_secret_action(const CloudConfig& connection,
                                                                      SecretTransferRequest request,
                                                                      const ftp::CancelProbe& cancelled,
                                                                      std::span<const ftp::SocketAddress> addresses);

/// The rest of an opened download (the data connection of RETR) into the
/// local file, at most `limit` bytes; the bytes written. `TransferLimit`
/// with the limit past it, `StorageFailed` when the data connection or the
/// local file fails, `Cancelled` once `cancelled` says so.
std::expected<std::uint64_t, CloudError> copy_ftp_download_to_file(ftp::FtpDataConnection& download, int local_file,
                                                                   std::uint64_t limit,
                                                                   const ftp::CancelProbe& cancelled);

/// The first entry named exactly `name`; none when there is none.
const ftp::FtpListEntry* find_listing_entry(std::span<const ftp::FtpListEntry> entries, std::string_view name);

}  // namespace brackmoor::cloud::secret
