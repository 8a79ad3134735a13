// The FTP client's file operations on a logged-in connection: downloads
// into memory under a fixed limit, uploads under the caller's limit, the
// abort of a running transfer, and the one-reply commands CWD, DELE and
// SIZE. Each runs on the calling thread; a transfer tests its caller's
// cancellation between chunks (a wait on the network is ended by the
// caller shutting the sockets down).
#pragma once

#include "cloud/ftp/ftp_data.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace brackmoor::cloud::ftp {

/// One read or write of a transfer moves at most this much.
inline constexpr std::size_t kTransferChunk = 8'192;
/// A download into memory stops here (25 MiB).
inline constexpr std::size_t kMostDownloadBytes = 26'214'400;

/// Whether the caller has cancelled; tested, never waited on.
using CancelProbe = std::function<bool()>;

/// The cancellation of a download ("FTP transfer cancelled") and of an
/// upload ("FTP upload cancelled"): `Io` errors of the kind interrupted.
FtpError ftp_transfer_cancelled();
FtpError ftp_upload_cancelled();

/// RETR on a new data connection, opened by 150 or 125.
FtpResult<FtpDataConnection> ftp_open_download(FtpConnection& connection, std::string_view path);
/// Closes the data connection, then reads 226 or 250.
FtpResult<void> ftp_finish_download(FtpConnection& connection, FtpDataConnection data);
/// The whole file, at most `kMostDownloadBytes`; `capacity` is reserved at
/// first. A failure after the opening sends no ABOR and leaves the
/// server's reply unread.
FtpResult<std::string> ftp_download_to_memory(FtpConnection& connection, std::string_view path, std::size_t capacity,
                                              const CancelProbe& cancelled);

/// STOR on a new data connection, opened by 125 or 150.
FtpResult<FtpDataConnection> ftp_open_upload(FtpConnection& connection, std::string_view path);
/// Closes the data connection, then reads 226 or 250.
FtpResult<void> ftp_finish_upload(FtpConnection& connection, FtpDataConnection data);
/// Uploads `bytes` from `position` on (the position advances), at most
/// `limit` bytes: a longer source has its first `limit` bytes sent, then
/// the transfer is aborted (`TransferLimit`). The bytes sent.
FtpResult<std::uint64_t> ftp_upload_from_memory(FtpConnection& connection, std::string_view path,
                                                std::string_view bytes, std::size_t& position, std::uint64_t limit,
                                                const CancelProbe& cancelled);
/// The same from an open local file, read from its current position
/// (TLS-capable connections only).
FtpResult<std::uint64_t> ftp_upload_from_file(FtpConnection& connection, std::string_view path, int file,
                                              std::uint64_t limit, const CancelProbe& cancelled);

/// ABOR, the data connection closed, then 226 or 426 and one more 226.
FtpResult<void> ftp_abort_transfer(FtpConnection& connection, FtpDataConnection data);

/// CWD, answered by 250.
FtpResult<void> ftp_change_dir(FtpConnection& connection, std::string_view path);
/// DELE, answered by 250.
FtpResult<void> ftp_delete_file(FtpConnection& connection, std::string_view path);
/// SIZE, answered by 213 whose text ends in the size.
FtpResult<std::uint64_t> ftp_file_size(FtpConnection& connection, std::string_view path);

}  // namespace brackmoor::cloud::ftp
