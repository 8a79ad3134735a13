/*
 * Answers the native providers' questions about the lock, the settings and the reporting skill.
 * Lock and settings are read anew on each call, so a change shows at the next one, while the skill
 * text stays as it was at construction. Both settings readers go through the cell to the core and
 * return copies.
 */
#include "engine/provider_runtime/app_native_environment.h"

#include "app-core/core/app_core.h"
#include "app-core/core/locked_steps.h"
#include "services/lock/app_lock.h"

#include <utility>

namespace brackmoor::engine {

AppNativeEnvironment::AppNativeEnvironment(std::string reporting_skill, std::shared_ptr<core::CoreHandleCell> cell,
                                           std::shared_ptr<services::PrivacyLock> lock)
    : reporting_skill_(std::move(reporting_skill)), cell_(std::move(cell)), lock_(std::move(lock)) {}

bool AppNativeEnvironment::is_unlocked() const { return !services::is_app_locked(*lock_); }

std::optional<core::ExecutionSettings> AppNativeEnvironment::execution_settings() const {
  auto core = cell_->application_core();
  // An empty answer means there is no core or it is closing, not that default settings apply.
  if (!core) return std::nullopt;
  if (with_run_state(**core, [](core::RunState& run) { return run.closing; })) return std::nullopt;
  return read_workspace(**core, [](const core::WorkspaceState& workspace) { return workspace.execution; });
}

std::optional<core::ContextSettings> AppNativeEnvironment::context_settings() const {
  auto core = cell_->application_core();
  if (!core) return std::nullopt;
  if (with_run_state(**core, [](core::RunState& run) { return run.closing; })) return std::nullopt;
  return read_workspace(**core, [](const core::WorkspaceState& workspace) { return workspace.context_settings; });
}

std::string AppNativeEnvironment::reporting_skill() const { return reporting_skill_; }

}  // namespace brackmoor::engine
