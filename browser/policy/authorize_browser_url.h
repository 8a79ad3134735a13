// Whether a chat's browser session may open an address: a loopback address
// is first granted to the session as a local preview (after the user's yes
// when an agent asks in a chat without full access), then the address is
// evaluated. The core's pieces come in as plain values, so nothing here
// includes the core.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brackmoor::browser {

class UrlPolicy;

/// The title of the question before a loopback origin is granted.
inline constexpr const char* kOpenPreviewTitle = "Open local project preview";
/// Its detail, with the origin text.
inline constexpr const char* kOpenPreviewDetail =
    "Allow this chat to view {}? This grants only this exact origin for this browser session.";
/// The refusal when the user said no.
inline constexpr const char* kPreviewDeclinedText = "Local preview origin access was declined.";
/// A policy refusal, with the refusal's text.
inline constexpr const char* kBlockedAddressText =
    "This address is blocked by browser settings ({}). Local development URLs need an exact origin in "
    "Configure \u2192 Browser.";
/// The refusal while the app closes.
inline constexpr const char* kAppClosingText = "The app is closing.";

/// The question put to the user: the four members of the approval request.
struct PreviewApproval {
  std::string chat_id;  ///< "chatId"
  std::string title;    ///< "title"
  std::string detail;   ///< "detail"
  std::string path;     ///< "path"
};

/// The agent tool call that asks; none when the user asked from the desktop.
struct AuthorizeCaller {
  std::string chat_id;  ///< the chat the call belongs to
  std::string path;     ///< the chat's working folder
  std::string access;   ///< the chat's effective access level ("read", "ask", "workspace", "full")
  /// The call's scope: it abandons the question, and a cancelled one refuses.
  common::async::CancellationToken cancel;
  /// Shows the question and answers true only when the user accepted.
  std::function<common::async::Task<bool>(PreviewApproval, common::async::CancellationToken)> request_approval;
};

/// The state of the app the answer is checked against after the question.
struct AppGates {
  /// Whether the app is closing; never when empty.
  std::function<bool()> closing;
  /// The app lock's refusal text while it is engaged; never when empty.
  std::function<std::optional<std::string>()> lock_refusal;
};

/// Grants a loopback `address` to `policy` as a local preview when it is not
/// configured or granted yet (asking `caller`'s user first unless the
/// desktop asks or the chat has "full" access), then evaluates `address`
/// for the page schemes. A refusal is Cancelled (the caller's reason),
/// Invalid "The app is closing.", Service (the lock's text), Invalid
/// "Local preview origin access was declined.", or Invalid with the policy's
/// text; the grants change only on success of the grant step.
common::async::Task<common::Status> authorize_browser_url(std::shared_ptr<UrlPolicy> policy, std::string address,
                                                          std::optional<AuthorizeCaller> caller, AppGates gates);

}  // namespace brackmoor::browser
