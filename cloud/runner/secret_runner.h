// The saved-connection transfers of the approved secret actions: a vault
// entry of type "ftps", "sftp" or "ssh" made into a connection, the
// action's checks, then the host resolved and the blocking FTPS, SFTP or
// SSH action run on the blocking pool, each step under its own permit of
// the protocol's process-wide gate. Cancellation answers at once; a job
// already running is left to notice the token and end, and only then
// gives its permit back.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/records/cloud_config.h"
#include "common/async/blocking_pool.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/os/files.h"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::cloud::runner {

/// The largest byte limit an action may set (512 MiB).
inline constexpr std::uint64_t kMostSecretTransferBytes = 536'870'912;
/// The longest command of "exec", in bytes.
inline constexpr std::size_t kMostSecretCommandBytes = 48'000;

/// The connection a vault entry of `type` ("ftps", "sftp", "ssh") makes:
/// FTP for exactly "ftps", SFTP for any other type; "id", "basePath" (the
/// root), "host", "username", "password" and "hostFingerprint" as texts
/// (empty when missing or not strings); "port" only from a non-negative
/// JSON integer that fits 16 bits, else 0; always secure; no name and no
/// token.
CloudConfig secret_transfer_config(const boost::json::object& entry, std::string_view type);

/// One action on a saved connection, as the executor hands it over.
struct SavedSecretTransfer {
  CloudConfig connection;
  /// "test", "list", "upload", "download" or "exec".
  std::string operation;
  /// Already joined to the entry's base path; checked again against the root.
  std::string remote_path;
  /// The command line of "exec".
  std::optional<std::string> command;
  /// The approved transfer limit in bytes.
  std::uint64_t byte_limit = 0;
  /// The upload snapshot or the empty download target; may be closed.
  common::os::UniqueFd private_file;
};

/// Checks the action (the byte limit, the operation and its command, the
/// connection's kind, the private file, which is rewound, and the remote
/// path), then resolves the host under one permit of the kind's gate and
/// runs the blocking action under a fresh one; the action's result object,
/// or its error. A host key other than the saved one is `HostKeyNeedsTrust`
/// with the observed fingerprint. Cancelling `token` answers `Cancelled`
/// at once. The private file is handed to the action or closed here.
common::async::Task<std::expected<boost::json::object, CloudError>> run_saved_secret_transfer(
    SavedSecretTransfer transfer, common::async::CancellationToken token, common::async::BlockingPool& pool);

}  // namespace brackmoor::cloud::runner
