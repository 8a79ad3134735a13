/*
 * Connects the app-lock operations to the running app. The role forwards each request to them with
 * the shared PrivacyLock, the hook list and the host action chain. Opening the unit provides the
 * boot flag, the role and the private surfaces to other units and adds two internal actions to the
 * chain. The boot flag and the role's view of it are one atomic: boot_ready raises it once the
 * shell has answered, and the shutdown hook lowers it.
 */
#include "engine/app_lock/app_lock_unit.h"

#include "app-core/core/native_service_handler.h"
#include "engine/app_lock/app_lock_operations.h"
#include "engine/app_lock/lock_service_actions.h"
#include "engine/app_lock/private_surfaces.h"
#include "engine/unit/lifecycle_hooks.h"
#include "engine/unit/unit_spec.h"

#include <utility>

namespace brackmoor::engine::app_lock_unit {

namespace {

/// Hands an internal action to the chain while it is there, with a context
/// of its own, and forgets the outcome.
Task<void> run_native_action_on(std::weak_ptr<core::NativeServiceHandler> chain, std::string action,
                                bj::object args) {
  // The strong pointer holds the chain's head until the action is finished; a chain that is
  // already gone ends the call quietly.
  auto head = chain.lock();
  if (!head) co_return;
  core::HostActionContext context{.chat_id = std::nullopt, .project = std::nullopt, .access = std::nullopt,
                                  .scope = core::new_cancel_scope()};
  (void)co_await head->handle_native_action(std::move(action), std::move(args), std::move(context));
}

// Takes the pointer by value, so the flag lives as long as this coroutine does.
Task<void> lower_boot_flag(std::shared_ptr<std::atomic<bool>> flag) {
  flag->store(false);
  co_return;
}

}  // namespace

AppLockRole::AppLockRole(std::shared_ptr<services::PrivacyLock> privacy_lock, UpdateReadyNotifier boot_notifier,
                         std::shared_ptr<core::NativeServiceHandler> chain, std::shared_ptr<LifecycleHookList> hooks,
                         std::shared_ptr<std::atomic<bool>> boot_flag)
    : privacy_lock_(std::move(privacy_lock)),
      boot_notifier_(std::move(boot_notifier)),
      chain_(std::move(chain)),
      hooks_(std::move(hooks)),
      boot_flag_(std::move(boot_flag)) {}

Task<Result<bj::value>> AppLockRole::boot_ready() {
  auto booted = co_await boot_notifier_.notify_update_ready();
  // On failure the flag stays down, and background work that waits for it does not begin.
  if (!booted) co_return booted;
  // The pet windows join here: the boot's listeners are told.
  if (boot_) {
    // Sets the same atomic that boot_flag_ points at, then runs the listeners before the answer
    // goes back.
    boot_->raise();
  } else {
    // A role that was given no holder has only its flag and nobody to tell.
    boot_flag_->store(true);
  }
  co_return booted;
}

Task<Result<bj::value>> AppLockRole::app_lock_state() {
  // The namespace is needed here and in the methods below: the bare name would find this member
  // function first.
  co_return bj::value(co_await app_lock_unit::app_lock_state(*privacy_lock_));
}

Task<Result<bj::value>> AppLockRole::unlock_app(bj::value password) {
  // The hook list is read at each call, so units that added hooks after this role was made are
  // included.
  UnlockSteps steps{.hooks = hooks_->hooks(), .run_native_action = {}};
  // A weak pointer, so the callback does not prolong the chain's life.
  steps.run_native_action = [chain = std::weak_ptr(chain_)](std::string action, bj::object args) {
    return run_native_action_on(chain, std::move(action), std::move(args));
  };
  // The operation takes the password by reference; it stays valid because it lives in this
  // coroutine's frame until the await is over.
  auto state = co_await app_lock_unit::unlock_app(*privacy_lock_, std::move(steps), password);
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return bj::value(std::move(*state));
}

Task<Result<bj::value>> AppLockRole::lock_app_now() {
  auto state = co_await app_lock_unit::lock_app_now(*privacy_lock_, hooks_->hooks());
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return bj::value(std::move(*state));
}

Task<Result<bj::value>> AppLockRole::configure_app_lock(bj::value args) {
  // Moved in, so the operation owns the arguments and can overwrite the password texts in them.
  auto state = co_await app_lock_unit::configure_app_lock(*privacy_lock_, std::move(args));
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return bj::value(std::move(*state));
}

Status AppLockRole::ensure_unlocked() { return ensure_host_unlocked(*privacy_lock_); }

Task<Result<core::Unit>> open_app_lock_unit(const UnitContext& context) {
  auto facts = context.need<StartFacts>();
  if (!facts) co_return std::unexpected(std::move(facts.error()));
  auto chain = context.need<core::NativeServiceHandler>();
  if (!chain) co_return std::unexpected(std::move(chain.error()));
  auto hooks = context.need<LifecycleHookList>();
  if (!hooks) co_return std::unexpected(std::move(hooks.error()));
  auto boot = std::make_shared<BootFlag>();
  if (auto provided = context.provide(boot); !provided) co_return std::unexpected(std::move(provided.error()));
  // The role gets the atomic of the same holder that tell_boot passes next. With two different
  // holders, raise() would set one flag while boot_flag() and the shutdown hook worked on the
  // other.
  auto role = std::make_shared<AppLockRole>(context.privacy_lock, UpdateReadyNotifier((*facts)->version, context.link),
                                            *chain, *hooks, BootFlag::of(boot));
  role->tell_boot(boot);
  core::Unit unit;
  if (auto provided = context.provide<core::AppLockHost>(role); !provided) {
    co_return std::unexpected(std::move(provided.error()));
  }

  core::HostMethodRow lock_services;
  lock_services.name = kLockServicesAction;
  lock_services.reach = core::HostMethodReach::Internal;
  // The hooks are asked for when the action runs, not now, when later units have yet to add
  // theirs.
  lock_services.handler = [hooks = *hooks, chain = *chain](bj::object args, core::HostActionContext context) {
    return lock_services_action(hooks->hooks(), chain, std::move(args), std::move(context));
  };
  unit.host_methods.push_back(std::move(lock_services));

  // The units after this one hide their own surfaces first.
  auto surfaces = std::make_shared<PrivateSurfaces>();
  if (auto provided = context.provide(surfaces); !provided) co_return std::unexpected(std::move(provided.error()));
  core::HostMethodRow hide;
  hide.name = kHidePrivateSurfacesAction;
  hide.reach = core::HostMethodReach::Internal;
  hide.handler = [surfaces, link = context.link, chain = *chain](bj::object args, core::HostActionContext context) {
    // Runs as soon as the handler is called, before the task for the link and the rest of the
    // chain is even made.
    surfaces->hide_all();
    return hide_private_surfaces_action(link, chain, std::move(args), std::move(context));
  };
  unit.host_methods.push_back(std::move(hide));

  // Holds the flag alone and not the role. Once it is lowered, gates that read it, such as the
  // account allowances', are shut.
  unit.hooks.shutdown = [flag = role->boot_flag()] { return lower_boot_flag(flag); };
  co_return unit;
}


std::vector<UnitSpec> app_lock_unit_specs() {
  // Both lists mirror the need and provide calls in open_app_lock_unit and have to change with
  // them.
  return {{.name = "app lock",
           .open = open_app_lock_unit,
           .needs = services<StartFacts, core::NativeServiceHandler, LifecycleHookList>(),
           .provides = services<BootFlag, core::AppLockHost, PrivateSurfaces>()}};
}

}  // namespace brackmoor::engine::app_lock_unit
