#include "browser/policy/authorize_browser_url.h"

#include "browser/policy/evaluate_url_policy.h"
#include "browser/policy/origins.h"
#include "browser/policy/url_policy.h"

#include <fmt/format.h>

#include <utility>

namespace brackmoor::browser {
namespace {

using common::CoreError;
using common::Status;
using common::async::Task;

/// The reason of a scope cancelled without one, as the core gives it.
constexpr const char* kCancelledWithoutReason = "Cancelled.";
/// The access level at which the chat opens local previews without asking.
constexpr std::string_view kFullAccess = "full";

// The state of the app once the question is answered (or at once when none
// was asked).
std::optional<CoreError> gate_refusal(const std::optional<AuthorizeCaller>& caller, const AppGates& gates) {
  if (caller && caller->cancel.is_cancelled()) {
    return CoreError::cancelled(caller->cancel.reason().value_or(kCancelledWithoutReason));
  }
  if (gates.closing && gates.closing()) return CoreError::invalid(kAppClosingText);
  if (gates.lock_refusal) {
    if (auto refusal = gates.lock_refusal()) return CoreError::service(std::move(*refusal));
  }
  return std::nullopt;
}

Task<bool> ask_for_preview(const AuthorizeCaller& caller, const std::string& origin) {
  PreviewApproval question{.chat_id = caller.chat_id,
                           .title = kOpenPreviewTitle,
                           .detail = fmt::format(fmt::runtime(kOpenPreviewDetail), origin),
                           .path = caller.path};
  co_return co_await caller.request_approval(std::move(question), caller.cancel);
}

// The grant of a loopback origin, after the user's yes where one is needed.
Task<Status> grant_preview(UrlPolicy& policy, const std::string& origin, const std::optional<AuthorizeCaller>& caller,
                           const AppGates& gates) {
  const bool ask = caller && caller->access != kFullAccess;
  const bool approved = ask ? co_await ask_for_preview(*caller, origin) : true;
  if (auto refusal = gate_refusal(caller, gates)) co_return std::unexpected(std::move(*refusal));
  if (!approved) co_return std::unexpected(CoreError::invalid(kPreviewDeclinedText));
  if (const auto granted = policy.grant_local_preview_origin(origin); !granted) {
    co_return std::unexpected(CoreError::invalid(std::string(fmt_url_policy_error(granted.error()))));
  }
  co_return Status{};
}

}  // namespace

Task<Status> authorize_browser_url(std::shared_ptr<UrlPolicy> policy, std::string address,
                                   std::optional<AuthorizeCaller> caller, AppGates gates) {
  if (const auto origin = parse_loopback_origin(address); origin && !policy->origin_is_granted(*origin)) {
    const auto granted = co_await grant_preview(*policy, *origin, caller, gates);
    if (!granted) co_return granted;
  }
  const auto decision = co_await evaluate_url_policy(
      policy, std::move(address), std::vector<std::string>(kPageSchemes.begin(), kPageSchemes.end()));
  if (!decision) {
    co_return std::unexpected(
        CoreError::invalid(fmt::format(fmt::runtime(kBlockedAddressText), fmt_url_policy_error(decision.error()))));
  }
  co_return Status{};
}

}  // namespace brackmoor::browser
