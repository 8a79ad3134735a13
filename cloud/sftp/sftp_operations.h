// The five storage operations on a saved SFTP connection: list a folder,
// download, create, replace and delete a file. Each runs on a blocking
// worker, opens its own SSH session, confines its path to the connection's
// root twice (by the path rules before it connects, and by the server's own
// resolution of links after), does the one thing, sends the disconnect
// message and releases everything before it returns.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/transfer/transfer_request.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::cloud::sftp {

/// Reads and writes move at most this much per request.
inline constexpr std::size_t kSftpPiece = 8'192;
/// What each listed entry costs of the listing's byte budget besides its name.
inline constexpr std::uint64_t kSftpEntryOverhead = 64;
/// The description of the disconnect message a finished operation sends.
inline constexpr char kSftpDoneDescription[] = "cloud transfer complete";

/// A remote file's revision: its modification time in whole seconds since
/// 1970 as decimal digits, "0" when the server gave none.
std::string sftp_revision(std::optional<std::uint64_t> modified);

/// True when `expected` is not empty and is not the revision of a file
/// modified at `modified`.
bool remote_revision_changed(std::optional<std::uint64_t> modified, std::string_view expected);

/// Runs one request ("list", "download", "create", "upload" or "delete")
/// over `request.addresses`, blocking. A listing gives the folder's files
/// and folders (links, "." and ".." left out) within 10,000 entries and its
/// byte budget; a download at most 25 MiB with its revision. "upload"
/// replaces an existing regular file, checking the revision it was given:
/// the content goes to a temporary name beside the file and then under its
/// name (OpenSSH's overwriting rename where the server offers it, else a
/// plain rename, else two renames through a backup name beside the file),
/// so that a transfer stopped at any moment leaves the old content or the
/// new; a server that renames in none of these ways, or a folder where the
/// temporary file cannot be made, has the file written in place; where the
/// two renames are the way left, a backup name already taken refuses the
/// replace. A download, a replace and a delete given a revision (the one
/// the link recorded) first settle the backup that a stop between the two
/// renames left, known by that revision (which the renames keep): put back
/// when the file is missing, else removed; the other operations leave that
/// name alone. A download refuses nothing by its revision. "create"
/// makes a new file (mode 0600) and never replaces anything. A host key
/// that is not the trusted one is `HostKeyNeedsTrust` with the key's
/// fingerprint.
std::expected<transfer::TransferOutput, CloudError> run_sftp_cloud_operation(const transfer::TransferRequest& request);

}  // namespace brackmoor::cloud::sftp
