// The HTTPS exchange of a secret action: the approved request sent over the
// shared transport while the action's cancel scope is watched, a download
// made durable on disk, and the small result object the action answers.
#pragma once

#include "common/async/blocking_pool.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"
#include "common/os/files.h"
#include "secret-https/rules/https_authorization.h"
#include "secret-https/rules/https_target.h"
#include "secret-https/transport/https_transport.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::secret_https {

/// The refusals of an action whose private file is not there.
inline constexpr std::string_view kDownloadTargetMissingText = "Private download target missing.";
inline constexpr std::string_view kUploadSnapshotMissingText = "Approved upload snapshot missing.";

/// Where the action's file moves: nowhere, from the snapshot to the server,
/// or from the server to the target.
enum class TransferDirection { None, Upload, Download };

/// One approved HTTPS action, as the secret actions hand it over.
struct SecretHttpsExchange {
  ApprovedHttpsTarget target;
  /// The "Content-Type" value.
  std::optional<std::string> content_type;
  HttpsAuthorization authorization;
  /// The whole exchange's time limit.
  std::chrono::nanoseconds time_limit{0};
  /// The largest body sent or downloaded.
  std::uint64_t byte_limit = 0;
  TransferDirection direction = TransferDirection::None;
  /// The upload snapshot, at its start, or the empty download target.
  common::os::UniqueFd private_file;
  /// The snapshot length the user approved.
  std::uint64_t upload_length = 0;
  /// The arguments' "body" when it is a JSON string; sent unless the action
  /// uploads its snapshot.
  std::optional<std::string> inline_body;
};

/// Sends the exchange through `transport`, raced against `scope`, and
/// answers {"ok", "status", "contentType", "bytes", "body"}: "body" is the
/// answer kept in memory (as UTF-8 with ill-formed bytes replaced by U+FFFD)
/// parsed as JSON when it is one JSON value, else that text as a string, and
/// null for a download. A download's file is on disk before the answer.
///
/// Fails with Invalid and the text of a transport failure, or with
/// kDownloadTargetMissingText or kUploadSnapshotMissingText for a missing
/// private file; with Cancelled (the scope's reason, or "Cancelled.") when
/// the scope is cancelled before the answer, or is found cancelled after the
/// response arrived; with Storage when the download's file cannot be made
/// durable (the system's text, or "background task failed").
common::async::Task<common::Result<boost::json::object>> run_secret_https_exchange(
    HttpsTransport transport, SecretHttpsExchange exchange, common::async::CancellationToken scope,
    common::async::BlockingPool& pool);

}  // namespace brackmoor::secret_https
