/*
 * Builds the unit that answers four host actions about sign-in pages. The opening collects
 * collaborators from the unit context, and make_codex_sign_in_unit turns them into one sign-in
 * service and one shared, constant set of page parts that the handlers run over. The lock and
 * shutdown hooks hold that same service, so they stop the attempt a handler started. A missing
 * chain or a failed lookup of the browser reach ends the opening with that error, before a unit is
 * made.
 */
#include "engine/codex_sign_in/codex_sign_in_unit.h"

#include "app-core/core/native_service_handler.h"
#include "engine/link/host_requests.h"
#include "engine/link/window_events.h"
#include "engine/unit/unit_spec.h"

#include "app-core/core/app_core.h"
#include "app-core/mutate_providers/provider_records.h"

#include <array>
#include <utility>

namespace brackmoor::engine::codex_sign_in_unit {

namespace {

using PageAction = Task<Result<core::HostActionOutcome>> (*)(const SignInPageParts&, bj::object,
                                                             core::HostActionContext);

// The registration loop reads nothing but this table, so a new action needs a row here besides its
// function.
constexpr std::array<std::pair<std::string_view, PageAction>, 4> kPageActions = {{
    {"codex-login", codex_login_action},
    {"codex-login-open", codex_login_open_action},
    {"codex-login-copy", codex_login_copy_action},
    {"openrouter-credits-open", openrouter_credits_open_action},
}};

/// Keeps the parts alive for as long as the action runs.
Task<Result<core::HostActionOutcome>> run_page_action(std::shared_ptr<const SignInPageParts> parts, PageAction action,
                                                      bj::object args, core::HostActionContext context) {
  // Awaited here rather than returned, so that this frame, which owns the pointer, outlasts the
  // action that holds only a reference.
  co_return co_await action(*parts, std::move(args), std::move(context));
}

// Adapts the stop to the lock hook, which answers a Status: the hook completes with success only
// after the stop has returned.
Task<Status> stop_for_lock(CodexSignInServicePtr service) {
  co_await stop_pending_codex_sign_in(std::move(service));
  co_return Status{};
}

}  // namespace

Result<core::Provider> validate_provider_draft(const core::CoreHandleCell& cell, bool app_locked,
                                               const bj::value& draft) {
  // The lock is judged first, so a locked app refuses before the core is reached.
  if (app_locked) return std::unexpected(common::CoreError::locked());
  auto core = cell.application_core();
  if (!core) return std::unexpected(std::move(core.error()));
  core::AppCore& app = **core;
  // The workspace reference is used only inside the callback; what leaves it is a provider by
  // value or the refusal.
  return read_workspace(app, [&](const core::WorkspaceState& workspace) {
    return core::provider_from_json(app.data_dir, workspace, draft);
  });
}

core::Unit make_codex_sign_in_unit(CodexSignInParts parts) {
  // Copied, not moved: the service, the draft check and the page parts each keep this function.
  auto is_app_locked = parts.is_app_locked;
  auto service = new_codex_sign_in_service(SignInServiceParts{
      .unlocked = [is_app_locked] { return !is_app_locked(); },
      .emit_event = std::move(parts.emit_event),
      .sign_in = std::move(parts.sign_in),
      .clock = std::move(parts.clock)});
  // Made after the service, which the pages point to. The draft check asks for the lock state on
  // each call, not once at registration.
  auto pages = std::make_shared<const SignInPageParts>(SignInPageParts{
      .service = service,
      .validate_provider_draft =
          [cell = std::move(parts.core_cell), is_app_locked](const bj::value& draft) {
            return validate_provider_draft(*cell, is_app_locked(), draft);
          },
      .send_host_request = std::move(parts.send_host_request),
      .chain = std::move(parts.chain),
      .open_login_browser = std::move(parts.open_login_browser),
      .is_app_locked = is_app_locked,
      .open_in_login_browser = std::move(parts.open_in_login_browser)});

  core::Unit unit;
  for (const auto& [name, action] : kPageActions) {
    core::HostMethodRow row;
    row.name = name;
    // The handler copies the shared pointer into each call, so a running action does not depend on
    // its row.
    row.handler = [pages, action](bj::object args, core::HostActionContext context) {
      return run_page_action(pages, action, std::move(args), std::move(context));
    };
    unit.host_methods.push_back(std::move(row));
  }
  // Both hooks own the service, so it lives at least as long as they do.
  unit.hooks.lock = [service] { return stop_for_lock(service); };
  unit.hooks.shutdown = [service] { return stop_pending_codex_sign_in(service); };
  return unit;
}

namespace {

/// Without platform discovery no sign-in browser is listed.
Task<common::Status> no_login_browser(std::string, std::string, std::string, core::CancelHandle) {
  // Refuses instead of leaving the function empty, because the credits action calls
  // open_in_login_browser without testing it.
  co_return std::unexpected(common::CoreError::service("That browser is no longer available."));
}

}  // namespace

Task<Result<core::Unit>> open_codex_sign_in_unit(const UnitContext& context) {
  auto chain = context.need<core::NativeServiceHandler>();
  if (!chain) co_return std::unexpected(std::move(chain.error()));
  CodexSignInParts parts;
  parts.core_cell = context.core_cell;
  parts.is_app_locked = context.app_lock_probe();
  // Shared, because std::function needs a copyable callable and the emitter must outlive this
  // coroutine.
  auto emitter = std::make_shared<WindowEventEmitter>(
      context.link, EventHooks{.is_app_locked = parts.is_app_locked, .forward_questions_to_pets = {}});
  parts.emit_event = [emitter](bj::value event) { emitter->emit(std::move(event)); };
  parts.send_host_request = [link = context.link](std::string method, bj::value args, core::CancelHandle scope) {
    return send_host_request(link, std::move(method), std::move(args), std::move(scope));
  };
  parts.chain = std::move(*chain);
  // Set before the lookup, so it stays in force when no reach is found. open_login_browser then
  // stays empty, and sign-in links for listed browsers go to the chain.
  parts.open_in_login_browser = no_login_browser;
  auto reach = context.may_use<LoginBrowserReach>();
  if (!reach) co_return std::unexpected(std::move(reach.error()));
  // Two layers: an error in the Result was passed on above, while a null reach only means that the
  // service is absent.
  if (*reach) {
    parts.open_in_login_browser = (*reach)->open_page;
    parts.open_login_browser = (*reach)->open_login_browser;
  }
  co_return make_codex_sign_in_unit(std::move(parts));
}


// The chain is declared as needed and the browser reach as optional, matching the need and may_use
// calls of the opening.
std::vector<UnitSpec> codex_sign_in_unit_specs() {
  return {{.name = "Codex sign-in",
           .open = open_codex_sign_in_unit,
           .needs = services<core::NativeServiceHandler>(),
           .may_use = services<LoginBrowserReach>(),
           // The close sequence stops a pending sign-in once the account limits stopped.
           .closes_after = {"account limits"}}};
}

}  // namespace brackmoor::engine::codex_sign_in_unit
