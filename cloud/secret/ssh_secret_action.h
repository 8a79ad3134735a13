// The SSH and SFTP side of the approved secret actions on vault
// connections: "test", "exec", "list", "download" and "upload", each on an
// SSH session of its own whose host key must be the pinned one before the
// password is sent. Blocking; it runs on one worker thread beside the
// session's watcher thread.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/ftp/ftp_stream.h"
#include "cloud/ftp/ftp_transfer.h"
#include "cloud/records/cloud_config.h"
#include "cloud/secret/secret_request.h"

#include <boost/json/object.hpp>

#include <expected>
#include <span>

namespace brackmoor::cloud::secret {

/// Runs the action over `addresses` (the connection's resolved host) and
/// returns its result:
///   "test"      {"message", "fingerprint" (the pinned one)}
///   "exec"      {"stdout", "stderr", "bytes", "exitCode", "signal"}
///   "list"      {"entries" (at most 250 of {"name", "size", "type"}), "truncated"}
///   "download"  {"remotePath", "bytes"}, the remote file copied into the local file
///   "upload"    {"remotePath", "bytes"}, the local file copied over the remote one
/// The paths are resolved by the server and must lie inside its resolution
/// of the connection's root (`RootEscape`). A host key that is not the
/// pinned one is `HostKeyNeedsTrust` with the key's fingerprint, and no
/// password is sent. `Cancelled` whenever `cancelled` says so by the end,
/// even when the work was done. The request, with its local file, goes
/// when the call ends.
std::expected<boost::json::object, CloudError> run_ssh_secret_action(const CloudConfig& connection,
                                                                     SecretTransferRequest request,
                                                                     const ftp::CancelProbe& cancelled,
                                                                     std::span<const ftp::SocketAddress> addresses);

}  // namespace brackmoor::cloud::secret
