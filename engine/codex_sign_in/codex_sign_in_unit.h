// The Codex sign-in as a unit: the one sign-in service, the host
// actions "codex-login", "codex-login-open", "codex-login-copy" and
// "openrouter-credits-open", and the stop of a pending attempt when the app
// locks and when the engine ends.
#pragma once

#include "app-core/core/unit.h"
#include "engine/unit/unit_context.h"
#include "engine/codex_sign_in/sign_in_pages.h"

#include <memory>

namespace brackmoor::core {
class CoreHandleCell;
}  // namespace brackmoor::core

namespace brackmoor::engine::codex_sign_in_unit {

/// What the platform unit lends the sign-in pages: its "core:open-login-browser"
/// and the opening of a page in a listed browser.
struct LoginBrowserReach {
  decltype(SignInPageParts::open_login_browser) open_login_browser;
  decltype(SignInPageParts::open_in_login_browser) open_page;
};

/// What the registration needs from the engine.
struct CodexSignInParts {
  /// Reaches the core for the provider drafts.
  std::shared_ptr<core::CoreHandleCell> core_cell;
  /// True while the app lock is engaged.
  std::function<bool()> is_app_locked;
  /// The application's emitter of window events.
  std::function<void(bj::value event)> emit_event;
  /// One host request to the shell.
  decltype(SignInPageParts::send_host_request) send_host_request;
  /// The host action chain.
  std::shared_ptr<core::NativeServiceHandler> chain;
  /// Opens a page in a listed browser.
  decltype(SignInPageParts::open_in_login_browser) open_in_login_browser;
  /// The platform's "core:open-login-browser"; none: the chain's.
  decltype(SignInPageParts::open_login_browser) open_login_browser;
  /// The Codex side of an attempt and the clock; empty: the real ones.
  CodexSignInRunner sign_in;
  std::shared_ptr<SignInClock> clock;
};

/// A provider draft checked by the provider edit's own rules under the core
/// lock; Locked while the app is locked.
Result<core::Provider> validate_provider_draft(const core::CoreHandleCell& cell, bool app_locked,
                                               const bj::value& draft);

/// The registration, with its service.
core::Unit make_codex_sign_in_unit(CodexSignInParts parts);

/// The unit over the host action chain; until platform discovery lists
/// sign-in browsers, none is available.
Task<Result<core::Unit>> open_codex_sign_in_unit(const UnitContext& context);

}  // namespace brackmoor::engine::codex_sign_in_unit
