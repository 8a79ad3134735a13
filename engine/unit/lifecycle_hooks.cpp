#include "engine/unit/lifecycle_hooks.h"

#include <optional>
#include <ranges>
#include <utility>

namespace brackmoor::engine {

CoreError joined_failure(const CoreError& first, const CoreError& second) {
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
    default:
      return CoreError::service(std::move(text));
  }
}

void LifecycleHookList::bind(std::vector<core::LifecycleHooks> hooks) { *hooks_.lock() = std::move(hooks); }

std::vector<core::LifecycleHooks> LifecycleHookList::hooks() const { return *hooks_.lock(); }

Task<Status> run_start_hooks(std::vector<core::LifecycleHooks> hooks) {
  for (const auto& hook : hooks) {
    if (!hook.started) continue;
    if (auto started = co_await hook.started(); !started) co_return started;
  }
  co_return Status{};
}

Task<Status> run_lock_hooks(std::vector<core::LifecycleHooks> hooks) {
  std::optional<CoreError> failure;
  for (const auto& hook : hooks) {
    if (!hook.lock) continue;
    auto locked = co_await hook.lock();
    if (locked) continue;
    failure = failure ? joined_failure(*failure, locked.error()) : std::move(locked.error());
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return Status{};
}

void run_locking_hooks(const std::vector<core::LifecycleHooks>& hooks) {
  for (const auto& hook : hooks) {
    if (hook.locking) hook.locking();
  }
}

Task<void> run_unlock_hooks(std::vector<core::LifecycleHooks> hooks, bool unlocked) {
  for (const auto& hook : hooks) {
    if (hook.unlock) co_await hook.unlock(unlocked);
  }
}

Task<void> run_release_hooks(std::vector<core::LifecycleHooks> hooks, std::string chat_id) {
  for (const auto& hook : hooks) {
    if (hook.release_chat) co_await hook.release_chat(chat_id);
  }
}

Task<void> run_shutdown_hooks(std::vector<core::LifecycleHooks> hooks) {
  for (const auto& hook : std::views::reverse(hooks)) {
    if (hook.shutdown) co_await hook.shutdown();
  }
}

Task<void> run_completion_hooks(std::vector<core::LifecycleHooks> hooks) {
  for (const auto& hook : hooks) {
    if (hook.completed) co_await hook.completed();
  }
}

}  // namespace brackmoor::engine
