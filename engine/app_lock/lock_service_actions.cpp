/*
 * Carries a lock out to the rest of the engine in two coroutines that each do their own part first
 * and then hand the action down the native service chain. A failure in that first part does not
 * stop the hand-over: lock_services_action folds it into the answer afterwards, while
 * hide_private_surfaces_action drops it.
 */
#include "engine/app_lock/lock_service_actions.h"

#include "engine/unit/lifecycle_hooks.h"
#include "engine/link/host_requests.h"
#include "engine/link/window_events.h"

#include <utility>

namespace brackmoor::engine::app_lock_unit {

Task<Result<core::HostActionOutcome>> lock_services_action(std::vector<core::LifecycleHooks> hooks,
                                                           std::shared_ptr<core::NativeServiceHandler> chain,
                                                           bj::object args, core::HostActionContext context) {
  Status hooks_locked = co_await run_lock_hooks(std::move(hooks));
  // One service that failed to let go must not leave the others unlocked
  // while the app reports itself locked: the chain always hears the lock.
  auto outcome = co_await chain->handle_native_action(kLockServicesAction, std::move(args), std::move(context));
  if (hooks_locked) co_return outcome;
  // The hooks' error goes in first and gives the joined error its kind: Storage "disk full" with
  // Service "browser busy" becomes Storage "disk full; browser busy".
  if (!outcome) co_return std::unexpected(joined_failure(hooks_locked.error(), outcome.error()));
  co_return std::unexpected(std::move(hooks_locked.error()));
}

Task<Result<core::HostActionOutcome>> hide_private_surfaces_action(DesktopLinkPtr link,
                                                                   std::shared_ptr<core::NativeServiceHandler> chain,
                                                                   bj::object args, core::HostActionContext context) {
  // Empty state goes out before the hide request, so a failed hide comes after the attempt to
  // blank the window.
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

}  // namespace brackmoor::engine::app_lock_unit
