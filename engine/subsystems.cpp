#include "engine/subsystems.h"

#include "app-core/core/pet_access.h"
#include "engine/app_lock/app_lock_subsystem.h"
#include "engine/claude_detection/claude_detection_subsystem.h"
#include "engine/codex_sign_in/codex_sign_in_subsystem.h"
#include "engine/command_jobs/command_jobs_subsystem.h"
#include "engine/credentials/credential_subsystem.h"
#include "engine/environment/environment_subsystem.h"
#include "engine/file_tools/file_tools_subsystem.h"
#include "engine/git/git_subsystem.h"
#include "engine/host/desktop_chain.h"
#include "engine/host_requests.h"
#include "engine/images/image_subsystem.h"
#include "engine/local_history/local_history_subsystem.h"
#include "engine/mcp/mcp_subsystem.h"
#include "engine/native_helpers/native_helper_subsystem.h"
#include "engine/pickers/picker_subsystem.h"
#include "engine/record_stores/record_store_subsystem.h"
#include "engine/saved_changes/saved_change_subsystem.h"
#include "engine/window_events.h"
#include "services/lock/app_lock.h"

namespace brackmoor::engine {

// The shutdown hooks run from the end: the boot flag is lowered first, then
// the command jobs are stopped, the helpers' queue is closed, the chain ends, the record stores close and
// the session's keys go last.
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

core::Subsystem codex_sign_in_unit(const SubsystemStart& start) {
  codex_sign_in::CodexSignInParts parts;
  parts.core_cell = start.core_cell;
  parts.is_app_locked = [lock = start.privacy_lock] { return services::is_app_locked(*lock); };
  auto emitter = std::make_shared<WindowEventEmitter>(start.link, EventHooks{.is_app_locked = parts.is_app_locked,
                                                                             .forward_questions_to_pets = {}});
  parts.emit_event = [emitter](bj::value event) { emitter->emit(std::move(event)); };
  parts.send_host_request = [link = start.link](std::string method, bj::value args, core::CancelHandle scope) {
    return send_host_request(link, std::move(method), std::move(args), std::move(scope));
  };
  parts.chain = start.chain;
  parts.open_in_login_browser = no_login_browser;
  return codex_sign_in::codex_sign_in_subsystem(std::move(parts));
}

}  // namespace

std::vector<SubsystemFactory> engine_subsystems() {
  // Local history's one service, shared with the Git tool that routes to it.
  auto history = std::make_shared<local_history::LocalHistoryHandle>();
  return {
      host::credential_subsystem,
      host::record_store_subsystem,
      host::desktop_chain_subsystem,
      host::native_helper_subsystem,
      host::environment_subsystem,
      host::saved_change_subsystem,
      host::image_subsystem,
      host::picker_subsystem,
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
      [](const SubsystemStart& start) { return command_jobs_subsystem(start.command_jobs, start.blocking_pool); },
      [](const SubsystemStart& start) { return claude_detection_subsystem(start.core_cell); },
      mcp_servers,
      codex_sign_in_unit,
      host::app_lock_subsystem,
  };
}

}  // namespace brackmoor::engine
