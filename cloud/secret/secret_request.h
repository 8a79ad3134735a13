// What the executor of approved secret actions hands to the blocking FTPS,
// SFTP and SSH side of one action: the checked request, and the limits that
// both sides keep to.
#pragma once

#include "common/os/files.h"
#include "common/text/named_values.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::cloud::secret {

/// A file copy moves at most this much per read and per write.
inline constexpr std::size_t kSecretCopyPiece = 32'768;
/// A listing result holds at most this many entries.
inline constexpr std::size_t kMostSecretListEntries = 250;

/// What an approved action does on the server.
enum class SecretOperation : std::uint8_t { Test, Exec, List, Download, Upload };

inline constexpr common::text::NamedValues<SecretOperation, 5> kSecretOperationNames{{
    {"test", SecretOperation::Test},
    {"exec", SecretOperation::Exec},
    {"list", SecretOperation::List},
    {"download", SecretOperation::Download},
    {"upload", SecretOperation::Upload},
}};

/// The operation of that name ("test", "exec", "list", "download" or
/// "upload", byte for byte); none for another.
constexpr std::optional<SecretOperation> secret_operation_named(std::string_view name) {
  return common::text::value_named(kSecretOperationNames, name);
}

/// One action, already checked by the executor: the byte limit within 1 to
/// 536,870,912, the remote path normalised and inside the connection's
/// root, a command only for "exec" (1 to 48,000 bytes without NUL), and a
/// local file for "download" and "upload".
struct SecretTransferRequest {
  /// For "download" the private target file, opened empty; for "upload"
  /// the approved snapshot to send, read from its current position. Not
  /// open for the other operations. Closed when the request goes.
  common::os::UniqueFd local_file;
  /// None for a name no action knows, which is refused as an invalid path.
  std::optional<SecretOperation> operation;
  /// The path the action names.
  std::string remote_path;
  /// The command line of "exec".
  std::optional<std::string> command;
  /// The approved transfer limit in bytes.
  std::uint64_t byte_limit = 0;
};

}  // namespace brackmoor::cloud::secret
