/*
 * Carries out three internal host actions as free functions over the lock hooks and the handler
 * chain. The two locking actions work through the hooks first and then pass their action on, so
 * the local steps have been attempted before the chain hears of it. The third only raises a
 * request and does not touch the chain. A hook may be empty, so each is tested before its call.
 */
#include "engine/host/lock_service_actions.h"

#include "engine/host_requests.h"
#include "engine/window_events.h"

#include <optional>
#include <utility>

namespace brackmoor::engine::host {

namespace lock_service_actions_detail {

/// `first` with the text of `second` appended after "; ", keeping the kind
/// of `first` where that kind carries a text.
CoreError joined_failure(const CoreError& first, const CoreError& second) {
  // Storage "disk full" joined with Invalid "no link" becomes Storage "disk full; no link"; the
  // second error's kind is lost.
  std::string text = first.display();
  text += kLockFailureSeparator;
  text += second.display();
  switch (first.kind()) {
    case common::CoreErrorKind::Invalid:
      return CoreError::invalid(std::move(text));
    case common::CoreErrorKind::Cancelled:
      return CoreError::cancelled(std::move(text));
    case common::CoreErrorKind::Storage:
      return CoreError::storage(std::move(text));
    // Kinds not listed above come out as Service, so the joined text survives even where the first
    // kind does not.
    default:
      return CoreError::service(std::move(text));
  }
}

}  // namespace lock_service_actions_detail

// Hooks and chain are held by value because the coroutine uses them after suspending, when
// references to the caller's objects could dangle.
Task<Result<core::HostActionOutcome>> lock_services_action(AppLockHooks hooks,
                                                           std::shared_ptr<core::NativeServiceHandler> chain,
                                                           bj::object args, core::HostActionContext context) {
  if (hooks.abort_account_limits_refresh) hooks.abort_account_limits_refresh();
  if (hooks.stop_codex_sign_in) co_await hooks.stop_codex_sign_in();
  std::optional<CoreError> mcp_failure;
  if (hooks.disconnect_mcp_servers) {
    auto disconnected = co_await hooks.disconnect_mcp_servers();
    if (!disconnected) mcp_failure = std::move(disconnected.error());
  }
  // One service that failed to let go must not leave the others unlocked
  // while the app reports itself locked: the chain always hears the lock.
  auto outcome = co_await chain->handle_native_action(kLockServicesAction, std::move(args), std::move(context));
  if (!mcp_failure) co_return outcome;
  if (!outcome) co_return std::unexpected(lock_service_actions_detail::joined_failure(*mcp_failure, outcome.error()));
  // The chain succeeded here, but its outcome is dropped so that the caller does not take the lock
  // as complete.
  co_return std::unexpected(std::move(*mcp_failure));
}

Task<Result<core::HostActionOutcome>> hide_private_surfaces_action(AppLockHooks hooks, DesktopLinkPtr link,
                                                                   std::shared_ptr<core::NativeServiceHandler> chain,
                                                                   bj::object args, core::HostActionContext context) {
  if (hooks.clear_pet_visibility) hooks.clear_pet_visibility();
  if (hooks.set_pets_unlocked) hooks.set_pets_unlocked(false);
  // Sent before the hide request, so the window has been told to drop its notifications even if
  // hiding it fails.
  bj::object blank;
  blank["notifications"] = bj::array();
  blank["notification"] = nullptr;
  (void)emit_window_event(*link, "pet-assistant", "brackmoor:pet-state", bj::value(std::move(blank)), false);
  bj::object hide;
  hide["window"] = "pet-assistant";
  hide["op"] = "hide";
  bj::value hide_args(std::move(hide));
  core::CancelHandle scope = core::new_cancel_scope();
  (void)co_await send_host_request(link, "window-op", std::move(hide_args), std::move(scope));
  co_return co_await chain->handle_native_action(kHidePrivateSurfacesAction, std::move(args), std::move(context));
}

core::HostActionOutcome pet_clear_missing_chat_action(const AppLockHooks& hooks) {
  if (hooks.raise_pet_clear_missing_chat) hooks.raise_pet_clear_missing_chat();
  return core::HostActionOutcome{true, {}};
}

}  // namespace brackmoor::engine::host
