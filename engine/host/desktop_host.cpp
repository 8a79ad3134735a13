#include "engine/host/desktop_host.h"

#include "engine/app_lock/app_lock_operations.h"
#include "engine/unit/lifecycle_hooks.h"

#include <utility>

namespace brackmoor::engine::host {

namespace {

/// Fills `slot` from `fallback` when no subsystem served it.
template <class Role>
void serve_unserved(std::shared_ptr<Role>& slot, const std::shared_ptr<UnservedRoles>& fallback) {
  if (!slot) slot = fallback;
}

template <class Role>
Status require_role(const std::shared_ptr<Role>& slot, std::string_view role) {
  if (slot) return {};
  return std::unexpected(common::CoreError::invalid(kRoleNotServedText + std::string(role) + "."));
}

}  // namespace

HostActionTable::HostActionTable(std::shared_ptr<const core::SubsystemTables> tables,
                                 std::shared_ptr<core::NativeServiceHandler> chain,
                                 std::shared_ptr<services::PrivacyLock> privacy_lock,
                                 std::vector<std::function<Task<void>()>> closes)
    : tables_(std::move(tables)),
      chain_(std::move(chain)),
      privacy_lock_(std::move(privacy_lock)),
      closes_(std::move(closes)) {}

Task<Result<core::HostActionOutcome>> HostActionTable::host_action(std::string method, bj::object args,
                                                                   core::HostActionContext context) {
  if (auto live = core::ensure_not_cancelled(context.scope); !live) co_return std::unexpected(std::move(live.error()));
  const core::HostMethodRow* row = tables_->find_host_method(method);
  const bool served = row && row->handler;
  if (served && (row->reach == core::HostMethodReach::Internal || row->own_lock_refusal)) {
    co_return co_await row->handler(std::move(args), std::move(context));
  }
  if (!served) {
    if (auto answer = UnservedRoles::host_action(method)) co_return std::move(*answer);
  }
  if (auto unlocked = ensure_host_unlocked(*privacy_lock_); !unlocked) {
    co_return std::unexpected(std::move(unlocked.error()));
  }
  if (served) co_return co_await row->handler(std::move(args), std::move(context));
  co_return co_await chain_->handle_native_action(std::move(method), std::move(args), std::move(context));
}

Task<void> HostActionTable::release_chat(std::string chat_id) {
  co_await run_release_hooks(tables_->hooks(), std::move(chat_id));
}

std::optional<bj::value> HostActionTable::take_cloud_entry(std::string_view first, std::string_view second,
                                                           std::string_view third) {
  return chain_->take_cloud_entry(first, second, third);
}

Task<void> HostActionTable::shutdown() {
  for (const auto& close : closes_) co_await close();
}

Result<std::shared_ptr<core::DesktopHost>> assemble_desktop_host(const core::SubsystemTables& tables,
                                                                 std::shared_ptr<core::ActionHost> actions,
                                                                 std::shared_ptr<UnservedRoles> unserved) {
  core::DesktopHost::Roles roles = tables.roles();
  if (roles.actions) {
    return std::unexpected(common::CoreError::invalid(core::kDuplicateRowText + std::string("role actions")));
  }
  roles.actions = std::move(actions);
  serve_unserved(roles.chat_index, unserved);
  serve_unserved(roles.command_jobs, unserved);
  for (Status served : {require_role(roles.app_lock, "app lock"), require_role(roles.credentials, "credentials"),
                        require_role(roles.environment, "environment"), require_role(roles.images, "images"),
                        require_role(roles.local_history, "local history"),
                        require_role(roles.saved_changes, "saved changes"),
                        require_role(roles.tool_results, "tool results"), require_role(roles.usage, "usage")}) {
    if (!served) return std::unexpected(std::move(served.error()));
  }
  return std::make_shared<core::DesktopHost>(std::move(roles));
}

}  // namespace brackmoor::engine::host
