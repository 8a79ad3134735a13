// The host actions around sign-in pages: "codex-login" starts a Codex
// sign-in attempt, "codex-login-open" and "codex-login-copy" open or copy its
// link, and "openrouter-credits-open" opens one of two OpenRouter account
// pages. The engine never shows such a page: the shell opens it with the
// system's handler ("open-external"), puts it on the clipboard
// ("clipboard"), or a listed browser is started with it.
#pragma once

#include "app-core/core/chat_workspace.h"
#include "app-core/core/core_effect.h"
#include "app-core/records/provider.h"
#include "engine/codex_sign_in/codex_sign_in_service.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brackmoor::core {
class NativeServiceHandler;
}  // namespace brackmoor::core

namespace brackmoor::engine::codex_sign_in_unit {

using common::Status;

inline constexpr std::string_view kOpenRouterCreditsPage = "https://openrouter.ai/settings/credits";
inline constexpr std::string_view kOpenRouterManagementKeysPage = "https://openrouter.ai/settings/management-keys";
inline constexpr std::string_view kUnknownOpenRouterPageText = "Unknown OpenRouter page.";
inline constexpr std::string_view kChooseBrowserText = "Choose a browser.";
inline constexpr std::string_view kInvalidPageText = "Invalid page.";
/// The chain's action that opens a sign-in link in a listed browser.
inline constexpr std::string_view kOpenLoginBrowserAction = "core:open-login-browser";
/// The "browserId" that names the system's default handler.
inline constexpr std::string_view kDefaultBrowserId = "default";

/// What the actions reach outside the sign-in service.
struct SignInPageParts {
  CodexSignInServicePtr service;
  /// A provider draft checked as a provider edit checks it: Locked while
  /// the app is locked, else the checked provider or its refusal.
  std::function<Result<core::Provider>(const bj::value& draft)> validate_provider_draft;
  /// One host request to the shell under the scope; the shell's answer value or its refusal.
  std::function<Task<Result<bj::value>>(std::string method, bj::value args, core::CancelHandle scope)>
      send_host_request;
  /// The host action chain, for the listed browsers of sign-in links when
  /// no platform service serves them.
  std::shared_ptr<core::NativeServiceHandler> chain;
  /// The platform's "core:open-login-browser", when the platform unit serves it.
  std::function<Task<Result<core::HostActionOutcome>>(bj::object args, core::HostActionContext context)>
      open_login_browser;
  /// True while the app lock is engaged.
  std::function<bool()> is_app_locked;
  /// Opens `url` in the listed browser `browser_id`, `approved_host` the
  /// only host it may open; its refusal as the CoreError to answer.
  std::function<Task<Status>(std::string url, std::string browser_id, std::string approved_host,
                             core::CancelHandle scope)>
      open_in_login_browser;
};

/// "codex-login": the arguments are a provider draft.
Task<Result<core::HostActionOutcome>> codex_login_action(const SignInPageParts& parts, bj::object args,
                                                         core::HostActionContext context);
/// "codex-login-copy" {"attemptId"}: the link to the clipboard, {"copied": true}.
Task<Result<core::HostActionOutcome>> codex_login_copy_action(const SignInPageParts& parts, bj::object args,
                                                              core::HostActionContext context);
/// "codex-login-open" {"attemptId", "browserId"}: the link opened, {"opened": true}, or the
/// listed browser's answer.
Task<Result<core::HostActionOutcome>> codex_login_open_action(const SignInPageParts& parts, bj::object args,
                                                              core::HostActionContext context);
/// "openrouter-credits-open" {"page", "browserId"}: the page opened, {"opened": true}.
Task<Result<core::HostActionOutcome>> openrouter_credits_open_action(const SignInPageParts& parts, bj::object args,
                                                                     core::HostActionContext context);

}  // namespace brackmoor::engine::codex_sign_in_unit
