// What the executor of approved secret actions hands to the blocking FTPS,
// SFTP and SSH side of one action: the checked request, and the limits that
// both sides keep to.
#pragma once

#include "common/os/files.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace brackmoor::cloud::secret {

/// A file copy moves at most this much per read and per write.
inline constexpr std::size_t kSecretCopyPiece = 32'768;
/// A listing result holds at most this many entries.
inline constexpr std::size_t kMostSecretListEntries = 250;

/// One action, already checked by the executor: the byte limit within 1 to
/// 536,870,912, the remote path normalised and inside the connection's
/// root, a command only for "exec" (1 to 48,000 bytes without NUL), and a
/// local file for "download" and "upload".
struct SecretTransferRequest {
  /// For "download" the private target file, opened empty; for "upload"
  /// the approved snapshot to send, read from its current position. Not
  /// open for the other operations. Closed when the request goes.
  common::os::UniqueFd local_file;
  /// "test", "exec", "list", "download" or "upload".
  std::string operation;
  /// The path the action names.
  std::string remote_path;
  /// The command line of "exec".
  std::optional<std::string> command;
  /// The approved transfer limit in bytes.
  std::uint64_t byte_limit = 0;
};

}  // namespace brackmoor::cloud::secret
