// The app lock as a unit: the app-lock role (the lock status,
// unlocking, locking now, configuring the password and the front end's
// start-up step), the internal actions that lock the services and hide the
// private surfaces, and the boot flag that shutdown lowers.
#pragma once

#include "app-core/core/app_lock_host.h"
#include "common/async/guarded.h"
#include "engine/link/host_requests.h"
#include "engine/unit/unit_context.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace brackmoor::core {
class NativeServiceHandler;
}  // namespace brackmoor::core

namespace brackmoor::engine {
class LifecycleHookList;
}  // namespace brackmoor::engine

namespace brackmoor::engine::app_lock_unit {

/// Raised by "boot-ready", lowered at shutdown: the desktop is ready for
/// background work. The app lock's unit provides it.
struct BootFlag {
  std::atomic<bool> raised{false};
  /// The flag itself, kept alive with its holder.
  static std::shared_ptr<std::atomic<bool>> of(const std::shared_ptr<BootFlag>& flag) {
    return flag ? std::shared_ptr<std::atomic<bool>>(flag, &flag->raised) : nullptr;
  }
  /// Runs `listener` after each raise; it must neither wait nor fail.
  void on_raised(std::function<void()> listener) { listeners.lock()->push_back(std::move(listener)); }
  /// Raises the flag, then tells the listeners.
  void raise() {
    raised.store(true);
    const std::vector<std::function<void()>> told = *listeners.lock();
    for (const auto& listener : told) listener();
  }

 private:
  common::async::Guarded<std::vector<std::function<void()>>> listeners;
};

/// Serves the app-lock role over the shared PrivacyLock.
class AppLockRole final : public core::AppLockHost {
 public:
  AppLockRole(std::shared_ptr<services::PrivacyLock> privacy_lock, UpdateReadyNotifier boot_notifier,
              std::shared_ptr<core::NativeServiceHandler> chain, std::shared_ptr<LifecycleHookList> hooks,
              std::shared_ptr<std::atomic<bool>> boot_flag = std::make_shared<std::atomic<bool>>(false));

  // core::AppLockHost
  /// The shell hears "update-ready"; its answer, {"ready": true, "version"},
  /// is the boot's value (it confirms a trial start) and raises the boot flag.
  Task<Result<bj::value>> boot_ready() override;
  Task<Result<bj::value>> app_lock_state() override;
  Task<Result<bj::value>> unlock_app(bj::value password) override;
  Task<Result<bj::value>> lock_app_now() override;
  Task<Result<bj::value>> configure_app_lock(bj::value args) override;
  Status ensure_unlocked() override;

  /// False until boot_ready succeeds and again after shutdown.
  const std::shared_ptr<std::atomic<bool>>& boot_flag() const { return boot_flag_; }
  /// The boot's listeners, told once boot_ready raised the flag (which is
  /// then this holder's).
  void tell_boot(std::shared_ptr<BootFlag> boot) { boot_ = std::move(boot); }

 private:
  std::shared_ptr<services::PrivacyLock> privacy_lock_;
  UpdateReadyNotifier boot_notifier_;
  std::shared_ptr<core::NativeServiceHandler> chain_;
  std::shared_ptr<LifecycleHookList> hooks_;
  std::shared_ptr<std::atomic<bool>> boot_flag_;
  std::shared_ptr<BootFlag> boot_;
};

/// The app lock's unit, over the chain's head and every unit's hooks; it
/// provides the boot flag.
Task<Result<core::Unit>> open_app_lock_unit(const UnitContext& context);

}  // namespace brackmoor::engine::app_lock_unit
