// The one service behind every action on a saved connection of the Secrets
// vault: what the actions share (the vault, the app lock, the core's cell
// and the HTTPS transport), the two action permits, and the actions running
// now, so that locking or closing the app can stop them all.
#pragma once

#include "app-core/cancel/cancel.h"
#include "common/async/guarded.h"
#include "common/async/semaphore.h"
#include "common/errors/core_error.h"
#include "secret-https/transport/https_transport.h"
#include "services/lock/app_lock.h"
#include "services/vault/vault_service.h"

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {
class CoreHandleCell;
}  // namespace brackmoor::core

namespace brackmoor::engine::secret_actions_unit {

/// How many actions may run at once, from admission to their end.
inline constexpr std::size_t kSecretActionPermits = 2;
/// The reason running actions are stopped with when the app locks or closes.
inline constexpr std::string_view kActionsStoppedReason = "Saved-secret actions stopped.";
/// The refusal of every action once the service closed.
inline constexpr std::string_view kActionsClosingText = "Saved-secret actions are closing.";

class SecretActionService {
 public:
  SecretActionService(services::VaultServiceHandle vault, std::shared_ptr<services::PrivacyLock> lock,
                      std::weak_ptr<core::CoreHandleCell> core_cell, secret_https::HttpsTransport https);
  SecretActionService(const SecretActionService&) = delete;
  SecretActionService& operator=(const SecretActionService&) = delete;

  const services::VaultServiceHandle& vault() const noexcept { return vault_; }
  const services::PrivacyLock& lock() const noexcept { return *lock_; }
  const std::weak_ptr<core::CoreHandleCell>& core_cell() const noexcept { return core_cell_; }
  const secret_https::HttpsTransport& https() const noexcept { return https_; }
  common::async::BlockingPool& blocking_pool() const noexcept { return vault_->blocking_pool(); }
  /// Waiters are served in arrival order; closed for good by close().
  common::async::Semaphore& permits() noexcept { return permits_; }

  /// Keeps a weak reference to an admitted action's scope.
  void admit(const core::CancelHandle& action);
  /// Cancels every admitted action that still lives, with
  /// kActionsStoppedReason (a scope keeps an earlier reason), and forgets
  /// them all. Never waits for an action to end.
  void stop();
  /// stop(), then every waiting and later action fails with
  /// kActionsClosingText.
  void close();

 private:
  services::VaultServiceHandle vault_;
  std::shared_ptr<services::PrivacyLock> lock_;
  std::weak_ptr<core::CoreHandleCell> core_cell_;
  secret_https::HttpsTransport https_;
  common::async::Semaphore permits_{kSecretActionPermits};
  common::async::Guarded<std::vector<core::WeakCancelHandle>> running_;
};

using SecretActionServiceHandle = std::shared_ptr<SecretActionService>;

/// The service over the one vault service, the app lock and the core's
/// cell, with a fresh HTTPS transport; a service error with the transport's
/// failure.
common::Result<SecretActionServiceHandle> start_secret_actions(services::VaultServiceHandle vault,
                                                               std::shared_ptr<services::PrivacyLock> lock,
                                                               std::weak_ptr<core::CoreHandleCell> core_cell);

/// The service's stop().
void stop_secret_actions(SecretActionService& service);

/// The action's scope is live (else its Cancelled error) and the app is not
/// locked (else the lock's Service error).
common::Status ensure_action_may_continue(const SecretActionService& service, const core::CancelHandle& action);

}  // namespace brackmoor::engine::secret_actions_unit
