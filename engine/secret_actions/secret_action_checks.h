// The three stages an action on a saved connection passes before it runs:
// the request checks that turn the entry and the call's arguments into a
// plan, the approval the user gives to what the plan shows (every form of
// the secret in it redacted), and the check after the approval that neither
// the project, the chat nor the saved connection changed meanwhile.
#pragma once

#include "app-core/cancel/cancel.h"
#include "app-core/core/tool_provider.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"
#include "engine/secret_actions/secret_action_arguments.h"
#include "engine/secret_actions/secret_action_service.h"
#include "engine/secret_actions/secret_files.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::engine::secret_actions_unit {

inline constexpr std::string_view kUnsupportedOperationText =
    "This operation is not supported by the saved connection type.";
inline constexpr std::string_view kInvalidAccessText = "Invalid project access.";
inline constexpr std::string_view kReadOnlySecretsText =
    "Read-only chats cannot run commands, upload or download through Secrets.";
inline constexpr std::string_view kBodyTooLargeText = "API request body must be text under 1 MiB.";
inline constexpr std::string_view kBodyNotAcceptedText = "This operation does not accept an inline request body.";
inline constexpr std::string_view kCommandRefusedText = "Provide an SSH command under 12000 characters.";
inline constexpr std::string_view kLocalPathText = "Choose a relative project file path.";
inline constexpr std::string_view kDeclinedText = "Secret action was declined.";
inline constexpr std::string_view kEntryChangedText = "The saved connection changed during approval. Review it again.";
/// The longest inline body, in bytes.
inline constexpr std::size_t kMostInlineBodyBytes = 1'048'576;

/// What the checks made of a call.
struct SecretActionPlan {
  /// The entry's "type" (empty when it is no text).
  std::string connection_type;
  /// The "operation" argument (empty when it is no text).
  std::string operation;
  std::optional<std::string> command;
  std::uint64_t byte_limit = kDefaultTransferBytes;
  std::chrono::nanoseconds time_limit{std::chrono::milliseconds(kDefaultTimeoutMs)};
  /// For "https" only.
  std::optional<PreparedHttpsRequest> https;
  /// The HTTPS request path, or the remote path inside the entry's base path.
  std::string remote_target;
  /// For "upload" and "download": the checked project-relative path.
  std::optional<std::string> local_path;
};

/// The request checks in their order; the first refusal, an invalid error.
common::Result<SecretActionPlan> check_secret_action(const boost::json::value& entry,
                                                     const boost::json::object& arguments, std::string_view access);

/// What the user is shown, redacted with the entry: {"tag", "type", "host",
/// "port", "operation", "remote", "localPath", "method", "command", "body",
/// "maxBytes", "upload"}.
boost::json::value approval_details(const boost::json::value& entry, const boost::json::object& arguments,
                                    const SecretActionPlan& plan, const UploadSnapshot* upload);

/// {"chatId", "title", "detail", "path"}: the title names the details' tag
/// ("Secret" when it is no text), the detail is the details written with an
/// indent of two spaces per level.
boost::json::object approval_request(const std::optional<std::string>& chat_id, std::string_view project_path,
                                     const boost::json::value& details);

/// Asks the user through `requester`; "Secret action was declined." when
/// declined, the scope's Cancelled error when it was stopped meanwhile.
common::async::Task<common::Status> request_action_approval(std::shared_ptr<core::ApprovalRequester> requester,
                                                            boost::json::object request, core::CancelHandle cancel);

/// What an action began with, to check again once the user approved it.
struct ActionStart {
  std::string project_id;
  std::string project_path;
  std::optional<std::string> chat_id;
  std::string access;
};

/// After the approval: the scope and the lock, the project and chat as they
/// were reviewed, then the entry read again (by its "id", by the tag when
/// it has none) and compared with `first` as JSON, secrets included; "The
/// saved connection changed during approval. Review it again." on any
/// difference. The fresh copy.
common::async::Task<common::Result<boost::json::object>> revalidate_after_approval(
    ActionStart start, SecretActionServiceHandle service, core::CancelHandle cancel, const boost::json::value& first,
    const boost::json::object& arguments);

/// The project, chat and access of `start` still hold (the core look-up
/// through the service's core cell).
common::Status recheck_action_access(const SecretActionService& service, const ActionStart& start);

}  // namespace brackmoor::engine::secret_actions_unit
