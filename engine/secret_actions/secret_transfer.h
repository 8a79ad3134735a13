// The executor of approved actions on saved connections: an HTTPS entry's
// request goes through the shared HTTPS transport, an FTPS, SFTP or SSH
// entry's operation through the transfers of saved connections. A host key
// that is not the trusted one is recorded in the vault as observed and
// answered with the trust-required object; no password was sent to it.
#pragma once

#include "app-core/cancel/cancel.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"
#include "common/os/files.h"
#include "engine/secret_actions/secret_action_arguments.h"
#include "engine/secret_actions/secret_action_service.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::engine::secret_actions_unit {

inline constexpr std::string_view kTrustRequiredMessage =
    "Verify and explicitly trust this host fingerprint in Project Secrets, then test again. No password was sent.";

/// One approved action, owned by the executor while it runs.
struct SecretTransferCall {
  /// The upload snapshot at its start, or the empty download target; not
  /// open for the other operations.
  common::os::UniqueFd private_file;
  /// For HTTPS entries: the request the user approved.
  std::optional<PreparedHttpsRequest> https;
  SecretActionServiceHandle service;
  /// The "body" argument when it is a text.
  std::optional<std::string> inline_body;
  /// The approved length of the upload snapshot.
  std::uint64_t upload_length = 0;
  core::CancelHandle cancel;
  /// "https", "ftps", "sftp" or "ssh".
  std::string type;
  std::string operation;
  /// Checked against the entry's base path already.
  std::string remote_path;
  std::optional<std::string> command;
  std::uint64_t byte_limit = 0;
  /// Cancelled by the caller when the action stops or runs out of time.
  common::async::CancellationToken token;
};

/// The trust-required answer for `entry` and the key the server showed.
boost::json::object trust_required_result(const boost::json::value& entry, std::string_view fingerprint);

/// Runs the action on `entry` (a whole vault entry, which outlives the
/// call): its result object, or every failure as a core error.
common::async::Task<common::Result<boost::json::object>> run_secret_transfer(SecretTransferCall call,
                                                                             const boost::json::value& entry);

}  // namespace brackmoor::engine::secret_actions_unit
