#include "engine/subsystems.h"

#include "app-core/chat_search/chat_search_unit.h"
#include "app-core/core/pet_access.h"
#include "app-core/environment/environment_unit.h"
#include "app-core/memory/memory_unit.h"
#include "app-core/subagents/subagents_unit.h"
#include "app-core/usage/usage_reports_unit.h"
#include "engine/account_limits/account_limits_subsystem.h"
#include "engine/app_lock/app_lock_subsystem.h"
#include "engine/chat_search/chat_search_subsystem.h"
#include "engine/claude_detection/claude_detection_subsystem.h"
#include "engine/codex_sign_in/codex_sign_in_subsystem.h"
#include "engine/command_jobs/command_jobs_subsystem.h"
#include "engine/command_jobs/command_tools.h"
#include "engine/credentials/credential_subsystem.h"
#include "engine/environment/environment_subsystem.h"
#include "engine/file_tools/file_tools_subsystem.h"
#include "engine/git/git_subsystem.h"
#include "engine/host/desktop_chain.h"
#include "engine/host_requests.h"
#include "engine/images/image_subsystem.h"
#include "engine/local_history/local_history_subsystem.h"
#include "engine/mcp/mcp_subsystem.h"
#include "engine/native_helpers/legacy_key.h"
#include "engine/model_catalog/model_catalog_subsystem.h"
#include "engine/native_helpers/native_helper_subsystem.h"
#include "engine/pickers/picker_subsystem.h"
#include "engine/project_work/project_work_subsystem.h"
#include "engine/record_stores/record_store_subsystem.h"
#include "engine/saved_changes/saved_change_subsystem.h"
#include "engine/vault/vault_subsystem.h"
#include "engine/usage_costs/usage_costs_subsystem.h"
#include "engine/window_events.h"
#include "services/lock/app_lock.h"

namespace brackmoor::engine {

// The shutdown hooks run from the end: the boot flag is lowered first, then
// the command jobs are stopped, the helpers' queue is closed, the chain ends, the chat index's worker
// finishes, the record stores close and the session's keys go last.
namespace {

core::Subsystem mcp_servers(const SubsystemStart& start) {
  McpSubsystemParts parts;
  parts.credentials = start.credentials;
  parts.saved_entries = core::saved_mcp_servers(start.core_cell);
  parts.is_app_locked = [lock = start.privacy_lock] { return services::is_app_locked(*lock); };
  parts.emit_event = [link = start.link](bj::value event) {
    (void)emit_window_event(*link, "main", "brackmoor:event", std::move(event), false);
  };
  return mcp_subsystem(std::move(parts));
}

/// Until platform discovery lists sign-in browsers, none is available here.
Task<common::Status> no_login_browser(std::string, std::string, std::string, core::CancelHandle) {
  co_return std::unexpected(common::CoreError::service("That browser is no longer available."));
}

core::Subsystem secrets_vault(const SubsystemStart& start) {
  // The one vault service of the process, over the credentials' key and
  // legacy-key source. The method list builds the units without the
  // credentials: an absent key stands in there.
  services::CredentialKeyHandle key =
      start.credentials ? start.credentials->credential_key() : services::new_credential_key(std::nullopt).value();
  return vault::vault_subsystem(std::make_shared<services::VaultService>(start.data_dir, std::move(key),
                                                                         host::legacy_key_source(start.native_helpers),
                                                                         start.privacy_lock, *start.blocking_pool));
}

core::Subsystem codex_sign_in_unit(const SubsystemStart& start) {
  codex_sign_in::CodexSignInParts parts;
  parts.core_cell = start.core_cell;
  parts.is_app_locked = [lock = start.privacy_lock] { return services::is_app_locked(*lock); };
  auto emitter = std::make_shared<WindowEventEmitter>(
      start.link, EventHooks{.is_app_locked = parts.is_app_locked, .forward_questions_to_pets = {}});
  parts.emit_event = [emitter](bj::value event) { emitter->emit(std::move(event)); };
  parts.send_host_request = [link = start.link](std::string method, bj::value args, core::CancelHandle scope) {
    return send_host_request(link, std::move(method), std::move(args), std::move(scope));
  };
  parts.chain = start.chain;
  parts.open_in_login_browser = no_login_browser;
  return codex_sign_in::codex_sign_in_subsystem(std::move(parts));
}

core::Subsystem model_catalog_unit(const SubsystemStart& start) {
  ModelCatalogParts parts;
  parts.catalog = start.model_catalog;
  parts.discovery = start.discovery;
  parts.core_cell = start.core_cell;
  parts.data_dir = start.data_dir;
  parts.blocking_pool = start.blocking_pool;
  parts.is_app_locked = [lock = start.privacy_lock] { return services::is_app_locked(*lock); };
  // The catalogue event is droppable: a busy link skips it.
  parts.emit_event = [link = start.link](bj::value event) {
    (void)emit_window_event(*link, "main", "brackmoor:event", std::move(event), true);
  };
  return model_catalog_subsystem(std::move(parts));
}

}  // namespace

std::vector<SubsystemFactory> engine_subsystems() {
  // Local history's one service, shared with the Git tool that routes to it.
  auto history = std::make_shared<local_history::LocalHistoryHandle>();
  return {
      host::credential_subsystem,
      host::record_store_subsystem,
      host::chat_search_subsystem,
      host::desktop_chain_subsystem,
      host::native_helper_subsystem,
      host::environment_subsystem,
      host::saved_change_subsystem,
      host::image_subsystem,
      host::picker_subsystem,
      usage::usage_costs_subsystem,
      [history](const SubsystemStart& start) {
        *history = local_history::open_local_history_service(start.data_dir, start.core_cell, start.privacy_lock,
                                                             *start.blocking_pool);
        return local_history::local_history_subsystem(*history);
      },
      [history](const SubsystemStart& start) {
        git::GitDesktop desktop{
            .is_app_locked = [lock = start.privacy_lock] { return services::is_app_locked(*lock); },
            .send_host_request = [link = start.link](std::string method, bj::value args, core::CancelHandle scope) {
              return send_host_request(link, std::move(method), std::move(args), std::move(scope));
            }};
        return git::git_subsystem(start.git, *history, std::move(desktop));
      },
      [](const SubsystemStart& start) { return file_tools_subsystem(start.data_dir, *start.blocking_pool); },
      secrets_vault,
      [](const SubsystemStart& start) { return command_jobs_subsystem(start.command_jobs, start.blocking_pool); },
      [](const SubsystemStart& start) {
        std::shared_ptr<core::ToolProvider> command_tools;
        if (start.command_jobs) command_tools = std::make_shared<CommandToolProvider>(start.command_jobs, *start.blocking_pool);
        return project_work_subsystem(start, std::move(command_tools));
      },
      [](const SubsystemStart& start) { return claude_detection_subsystem(start.core_cell); },
      mcp_servers,
      codex_sign_in_unit,
      model_catalog_unit,
      accounts::account_limits_subsystem,
      [](const SubsystemStart&) { return core::subagents_unit(); },
      [](const SubsystemStart&) { return core::project_memory_unit(); },
      [](const SubsystemStart&) { return core::environment_receipts_unit(); },
      [](const SubsystemStart&) { return core::chat_search_unit(); },
      [](const SubsystemStart&) { return core::usage_reports_unit(); },
      host::app_lock_subsystem,
  };
}

}  // namespace brackmoor::engine
