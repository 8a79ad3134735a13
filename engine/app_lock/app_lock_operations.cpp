/*
 * Carries out the app-lock operations on a PrivacyLock handed in by the caller, turning the lock
 * service's states into JSON and its refusals into Service errors. The order around the lock
 * differs: locking runs its hooks before the lock engages, unlocking only after the password was
 * accepted. Password texts are overwritten where these functions own them.
 */
#include "engine/app_lock/app_lock_operations.h"

#include "common/crypto/crypto.h"
#include "engine/unit/lifecycle_hooks.h"
#include "services/lock/lock_transitions.h"

#include <boost/json/string.hpp>

#include <optional>
#include <utility>

namespace brackmoor::engine::app_lock_unit {

namespace bj = boost::json;
using common::CoreError;
using common::Result;
using common::Status;
using common::async::Task;

namespace {

Result<bj::object> as_result(std::expected<services::LockState, std::string> state) {
  if (!state) return std::unexpected(CoreError::service(std::move(state.error())));
  return services::lock_state_json(*state);
}

// Copies a text member out of the arguments and overwrites the original,
// which this operation owns.
std::optional<std::string> take_text(bj::object& args, std::string_view key) {
  bj::value* member = args.if_contains(key);
  // A missing member and one of another kind both give nullopt, while an empty text gives an empty
  // string; configure_app_lock tells these apart.
  if (member == nullptr || !member->is_string()) return std::nullopt;
  bj::string& text = member->get_string();
  // Copied before the zeroing, which keeps the length: "abc" leaves three zero bytes in the
  // arguments.
  std::string copy(text.data(), text.size());
  common::crypto::secure_zero(text.data(), text.size());
  return copy;
}

}  // namespace

Status ensure_host_unlocked(const services::PrivacyLock& lock) {
  auto unlocked = services::ensure_unlocked(lock);
  if (!unlocked) return std::unexpected(CoreError::service(std::move(unlocked.error())));
  return {};
}

Task<bj::object> app_lock_state(services::PrivacyLock& lock) {
  const services::LockState state = co_await services::lock_state(lock);
  co_return services::lock_state_json(state);
}

Task<Result<bj::object>> unlock_app(services::PrivacyLock& lock, UnlockSteps steps, const bj::value& password) {
  std::string text;
  if (password.is_string()) text.assign(password.get_string().data(), password.get_string().size());
  auto unlocked = co_await services::lock_unlock(lock, text);
  // Wiped before the result is looked at, so a refused password is overwritten too.
  common::crypto::wipe_string(text);
  if (!unlocked) co_return std::unexpected(CoreError::service(std::move(unlocked.error())));
  // An accepted call can still report a locked app, so success alone does not decide what starts
  // again.
  const bool locked = unlocked->locked;

  // The record lock is released by now; what locking stopped starts again.
  co_await run_unlock_hooks(std::move(steps.hooks), !locked);
  // The hooks have heard either outcome and are finished; the chain is only called for an app that
  // is really open.
  if (!locked) {
    if (steps.run_native_action) {
      std::string action = kUnlockServicesAction;
      bj::object args;
      co_await steps.run_native_action(std::move(action), std::move(args));
    }
  }
  co_return services::lock_state_json(*unlocked);
}

Task<Result<bj::object>> lock_app_now(services::PrivacyLock& lock, std::vector<core::LifecycleHooks> hooks) {
  run_locking_hooks(hooks);
  co_return as_result(co_await services::lock_now(lock));
}

Task<Result<bj::object>> configure_app_lock(services::PrivacyLock& lock, bj::value args) {
  services::LockConfiguration configuration;
  // Arguments that are no object leave the configuration at its defaults.
  if (bj::object* members = args.if_object()) {
    configuration.password = take_text(*members, "password");
    // Only the new password is treated this way; an empty "currentPassword" is passed on as an
    // empty text.
    if (configuration.password && configuration.password->empty()) configuration.password.reset();
    configuration.current_password = take_text(*members, "currentPassword");
    const bj::value* remove = members->if_contains("remove");
    // Neither 1 nor the text "true" removes the password.
    configuration.remove = remove != nullptr && remove->is_bool() && remove->get_bool();
    if (const bj::value* require = members->if_contains("requireOnStartup"); require && require->is_bool()) {
      configuration.require_on_startup = require->get_bool();
    }
  }
  co_return as_result(co_await services::lock_configure(lock, std::move(configuration)));
}

}  // namespace brackmoor::engine::app_lock_unit
