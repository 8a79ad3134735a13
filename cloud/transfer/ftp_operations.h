// The five storage operations on a saved FTP connection: list a folder,
// download, create, replace and delete a file. Each opens its own session,
// works in the file's folder by bare names, quits and returns.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/ftp/ftp_listing.h"
#include "cloud/transfer/transfer_request.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::cloud::transfer {

/// A listed file's revision: its modification time in whole seconds since
/// 1970 ("0" before it, or when the listing gave none).
std::string ftp_revision(const ftp::FtpListEntry& entry);

/// Lists the current folder into cloud entries of `folder` (the remote path
/// the entries' ids are joined to, and their "parent"): "." and "..", and
/// links, left out; a line or a name the rules refuse is malformed; at most
/// 10,000 entries in `into` (what it held counts).
ftp::FtpResult<void> ftp_list_cloud_entries(ftp::FtpConnection& connection, std::uint64_t limit,
                                            const ftp::CancelProbe& cancelled, std::string_view folder,
                                            std::vector<CloudEntry>& into);

/// One whole upload to the given name in the current folder; `taken` says
/// whether any byte left the source.
using WholeUpload = std::function<ftp::FtpResult<std::uint64_t>(const std::string& name, bool& taken)>;

/// Replaces `name` in the current folder: the content goes to a fresh name
/// beside it first, then RNFR/RNTO puts it in place, so that a failed
/// upload never leaves the file cut short. A server that refuses the rename
/// gets the file written in place (`send` again), after the fresh one is
/// deleted; so does one that refuses the fresh name before a byte of it
/// went (a folder the user may not add to, where the file may be written).
/// `empty`: the content has no byte (a refusal then says nothing of the
/// name). The bytes sent.
ftp::FtpResult<std::uint64_t> ftp_replace_through_temporary(ftp::FtpConnection& connection, const std::string& name,
                                                            bool empty, const WholeUpload& send,
                                                            const ftp::CancelProbe& cancelled);

/// Runs one request on a blocking worker: the root and the path checked,
/// the session opened and walked into the working folder, the one thing
/// done. A replace uploads to a temporary name beside the file and renames
/// it over the file, so that a failed upload leaves the file whole; a
/// server that refuses the rename gets the file written in place.
std::expected<TransferOutput, CloudError> run_ftp_cloud_operation(const TransferRequest& request);

}  // namespace brackmoor::cloud::transfer
