/*
 * Routes host actions to the tables' handlers or to the native chain, with the app lock standing
 * between the answers given regardless of it and the rest. The member coroutines reach the tables,
 * the chain and the lock through the object, so it must outlive their tasks. Opening the host is a
 * separate step that checks the required roles before it builds anything.
 */
#include "engine/host/desktop_host.h"

#include "app-core/core/app_lock_host.h"
#include "app-core/core/chat_index_host.h"
#include "app-core/core/command_job_host.h"
#include "app-core/core/credential_host.h"
#include "app-core/core/environment_host.h"
#include "app-core/core/image_host.h"
#include "app-core/core/local_history_host.h"
#include "app-core/core/saved_change_host.h"
#include "app-core/core/tool_result_host.h"
#include "app-core/core/usage_ledger_host.h"
#include "engine/app_lock/app_lock_operations.h"
#include "engine/host/absent_services.h"
#include "engine/unit/lifecycle_hooks.h"

#include <algorithm>
#include <utility>

namespace brackmoor::engine::host_unit {

namespace {

/// Refuses the start when nobody provides `Role`; the refusal names the
/// role in words ("app lock" for app_lock). The start takes the roles.
template <core::HostRole Role>
Status require_role(const core::ServiceRegistry& services) {
  // The registry answers in two layers: a failed lookup is passed on unchanged, while a successful
  // one that holds nothing becomes the refusal below.
  auto found = services.may_use<Role>(kStartUnit);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return {};
  std::string name(Role::kRoleName);
  std::ranges::replace(name, '_', ' ');
  return std::unexpected(common::CoreError::invalid(kRoleNotServedText + name + "."));
}

}  // namespace

HostActionTable::HostActionTable(std::shared_ptr<const core::UnitTables> tables,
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
  // A row without a handler counts as unserved, so its name can still get an absent-service answer
  // or reach the chain.
  const bool served = row && row->handler;
  if (served && (row->reach == core::HostMethodReach::Internal || row->own_lock_refusal)) {
    co_return co_await row->handler(std::move(args), std::move(context));
  }
  if (!served) {
    if (auto answer = absent_service_answer(method)) co_return std::move(*answer);
  }
  // Unserved names are checked here too, so a locked app never hands a name to the chain through
  // this method.
  if (auto unlocked = app_lock_unit::ensure_host_unlocked(*privacy_lock_); !unlocked) {
    co_return std::unexpected(std::move(unlocked.error()));
  }
  if (served) co_return co_await row->handler(std::move(args), std::move(context));
  co_return co_await chain_->handle_native_action(std::move(method), std::move(args), std::move(context));
}

// The chain's own unit registers a release hook, so calling chain_ here as well would release the
// chat there twice.
Task<void> HostActionTable::release_chat(std::string chat_id) {
  co_await run_release_hooks(tables_->hooks(), std::move(chat_id));
}

std::optional<bj::value> HostActionTable::take_cloud_entry(std::string_view first, std::string_view second,
                                                           std::string_view third) {
  return chain_->take_cloud_entry(first, second, third);
}

Task<void> HostActionTable::shutdown() {
  // A close starts after the one before it has finished, which is what keeps the close order.
  for (const auto& close : closes_) co_await close();
}

Result<std::shared_ptr<core::DesktopHost>> open_desktop_host(std::shared_ptr<const core::ServiceRegistry> services) {
  // The list is built in full before the loop, and the refusal names the earliest missing role:
  // with the credentials and the images both unprovided, it names the credentials. List elements
  // are const, so the loop copies each Status to be able to move its error out.
  for (Status provided :
       {require_role<core::AppLockHost>(*services), require_role<core::CredentialHost>(*services),
        require_role<core::EnvironmentHost>(*services), require_role<core::ImageHost>(*services),
        require_role<core::LocalHistoryHost>(*services), require_role<core::SavedChangeHost>(*services),
        require_role<core::ToolResultHost>(*services), require_role<core::UsageLedgerHost>(*services)}) {
    if (!provided) return std::unexpected(std::move(provided.error()));
  }
  return std::make_shared<core::DesktopHost>(std::move(services));
}

}  // namespace brackmoor::engine::host_unit
