/*
 * Holds what the actions on saved connections share and can cancel the running ones together. Each
 * admitted scope is kept as a weak reference in one guarded list; stopping empties that list and
 * cancels what still lives, while closing also shuts the permits.
 */
#include "engine/secret_actions/secret_action_service.h"

#include <utility>

namespace brackmoor::engine::secret_actions_unit {

SecretActionService::SecretActionService(services::VaultServiceHandle vault,
                                         std::shared_ptr<services::PrivacyLock> lock,
                                         std::weak_ptr<core::CoreHandleCell> core_cell,
                                         secret_https::HttpsTransport https)
    : vault_(std::move(vault)), lock_(std::move(lock)), core_cell_(std::move(core_cell)), https_(std::move(https)) {}

// The weak reference leaves the scope's lifetime with the action; an action has to be admitted
// here for stop() to reach it.
void SecretActionService::admit(const core::CancelHandle& action) { running_.lock()->push_back(action.weak()); }

void SecretActionService::stop() {
  // The guard is held to the end of the function, so an action admitted meanwhile waits and lands
  // in the emptied list, untouched by this stop.
  const auto held = running_.lock();
  std::vector<core::WeakCancelHandle> running = std::exchange(*held, {});
  for (const core::WeakCancelHandle& weak : running) {
    if (std::optional<core::CancelHandle> action = weak.lock()) {
      core::cancel_with_reason(*action, std::string(kActionsStoppedReason));
    }
  }
}

void SecretActionService::close() {
  stop();
  permits_.close();
}

common::Result<SecretActionServiceHandle> start_secret_actions(services::VaultServiceHandle vault,
                                                               std::shared_ptr<services::PrivacyLock> lock,
                                                               std::weak_ptr<core::CoreHandleCell> core_cell) {
  // The trust store is read on the vault's blocking pool at the first
  // request, not here on the way to the first window.
  auto https = secret_https::default_https_transport(&vault->blocking_pool());
  if (!https) return std::unexpected(common::CoreError::service(https.error().text()));
  // The transport was given the vault's blocking pool, so the service keeps the vault too; https_
  // is declared after vault_ and is destroyed before it.
  return std::make_shared<SecretActionService>(std::move(vault), std::move(lock), std::move(core_cell),
                                               std::move(*https));
}

void stop_secret_actions(SecretActionService& service) { service.stop(); }

common::Status ensure_action_may_continue(const SecretActionService& service, const core::CancelHandle& action) {
  return services::ensure_live_and_unlocked(action, service.lock());
}

}  // namespace brackmoor::engine::secret_actions_unit
