/*
 * Builds the chain of handlers that takes native actions and provides its head to the other units.
 * The desktop handle is the innermost link and gives the final answers; a cloud link, when one is
 * provided, goes around it. The unit's two hooks hold the same head, so releasing a chat and
 * shutting down enter the chain from the outside.
 */
#include "engine/host/desktop_chain.h"

#include "engine/app_lock/app_lock_operations.h"
#include "engine/app_lock/lock_service_actions.h"
#include "engine/unit/unit_spec.h"

#include <utility>

namespace brackmoor::engine::host_unit {

namespace {

// Takes the chain by value so that the coroutine's own frame keeps it alive across the await, even
// if the hook that started it is destroyed.
Task<void> release_chain_chat(std::shared_ptr<core::NativeServiceHandler> chain, std::string chat_id) {
  co_await chain->release_chat(std::move(chat_id));
}

Task<void> shut_chain_down(std::shared_ptr<core::NativeServiceHandler> chain) { co_await chain->shutdown(); }

}  // namespace

Task<Result<std::optional<bj::value>>> DesktopNativeHandle::start_command() { co_return std::nullopt; }

Task<Result<HostActionOutcome>> DesktopNativeHandle::handle_native_action(std::string method, bj::object,
                                                                          HostActionContext) {
  // An outer link that passes a lock name inward gets success with no effects here.
  if (method == app_lock_unit::kLockServicesAction || method == app_lock_unit::kUnlockServicesAction || method == app_lock_unit::kHidePrivateSurfacesAction) {
    co_return HostActionOutcome{.value = true, .effects = {}};
  }
  co_return std::unexpected(CoreError::invalid("The native service has no handler for " + method + "."));
}

Task<Result<bj::value>> DesktopNativeHandle::resolve_cloud_attachment(std::string, std::string, std::string,
                                                                      std::string, core::CancelHandle) {
  co_return std::unexpected(CoreError::invalid("Cloud attachment was not resolved by its owner."));
}

Task<void> DesktopNativeHandle::release_chat(std::string) { co_return; }

std::optional<bj::value> DesktopNativeHandle::take_cloud_entry(std::string_view, std::string_view,
                                                               std::string_view) {
  return std::nullopt;
}

Task<void> DesktopNativeHandle::shutdown() { co_return; }

Task<Result<core::Unit>> open_desktop_chain_unit(const UnitContext& context) {
  std::shared_ptr<core::NativeServiceHandler> chain = std::make_shared<DesktopNativeHandle>();
  // The lookup can fail, which ends the open, or succeed with an empty link, which leaves the
  // desktop as the whole chain.
  auto cloud = context.may_use<CloudChainLink>();
  if (!cloud) co_return std::unexpected(std::move(cloud.error()));
  if (*cloud) chain = (*cloud)->over(std::move(chain));
  // Wrapping must be done by now: the pointer is provided and copied into both hooks as it stands,
  // so they would miss a link added later.
  if (auto provided = context.provide(chain); !provided) co_return std::unexpected(std::move(provided.error()));
  core::Unit unit;
  unit.hooks.release_chat = [chain](std::string chat_id) { return release_chain_chat(chain, std::move(chat_id)); };
  unit.hooks.shutdown = [chain] { return shut_chain_down(chain); };
  co_return unit;
}


std::vector<UnitSpec> host_unit_specs() {
  return {{.name = "desktop chain",
           .open = open_desktop_chain_unit,
           .may_use = services<CloudChainLink>(),
           .provides = services<core::NativeServiceHandler>(),
           // The update service, the chain's outermost link, stops before the chain.
           .closes_after = {"update"}}};
}

}  // namespace brackmoor::engine::host_unit
