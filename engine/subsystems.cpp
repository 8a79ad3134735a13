#include "engine/subsystems.h"

#include "app-core/chat_search/chat_search_unit.h"
#include "app-core/environment/environment_unit.h"
#include "app-core/memory/memory_unit.h"
#include "app-core/subagents/subagents_unit.h"
#include "app-core/usage/usage_reports_unit.h"
#include "engine/account_limits/account_limits_subsystem.h"
#include "engine/app_lock/app_lock_subsystem.h"
#include "engine/browser/browser_subsystem.h"
#include "engine/chat_search/chat_search_subsystem.h"
#include "engine/claude_detection/claude_detection_subsystem.h"
#include "engine/cloud/cloud_subsystem.h"
#include "engine/codex_sign_in/codex_sign_in_subsystem.h"
#include "engine/command_jobs/command_jobs_subsystem.h"
#include "engine/credentials/credential_subsystem.h"
#include "engine/environment/environment_subsystem.h"
#include "engine/file_tools/file_tools_subsystem.h"
#include "engine/git/git_subsystem.h"
#include "engine/host/absent_services.h"
#include "engine/host/desktop_chain.h"
#include "engine/local_history/local_history_subsystem.h"
#include "engine/media/media_subsystem.h"
#include "engine/mcp/mcp_subsystem.h"
#include "engine/model_catalog/model_catalog_subsystem.h"
#include "engine/native_helpers/native_helper_subsystem.h"
#include "engine/native_providers/bridge_folder_unit.h"
#include "engine/pickers/picker_subsystem.h"
#include "engine/pets/pets_subsystem.h"
#include "engine/platform/platform_subsystem.h"
#include "engine/project_work/project_work_subsystem.h"
#include "engine/record_stores/record_store_subsystem.h"
#include "engine/remote_access/remote_access_subsystem.h"
#include "engine/saved_changes/saved_change_subsystem.h"
#include "engine/secret_actions/secret_actions_subsystem.h"
#include "engine/terminal_sessions/terminal_sessions_subsystem.h"
#include "engine/update/update_subsystem.h"
#include "engine/usage_costs/usage_costs_subsystem.h"
#include "engine/vault/vault_subsystem.h"

#ifdef BRACKMOOR_FAULT_INJECTION
#include "engine/remote_access_fixture/remote_access_fixture_subsystem.h"
#endif

namespace brackmoor::engine {

// The closes run from the end, in the order of the host's services at
// shutdown: the remote access server stops first, the boot flag is lowered,
// the pet service closes, then the account limits' refresh and the Codex
// sign-in stop, the MCP servers close, the command jobs are stopped, the
// update service stops and the chain ends, the cloud work stops, the
// helpers' queue is closed, the chat index's worker finishes, the record
// stores close (each checkpointed) and the session's keys go last. A unit
// with no part in that order closes where the reverse of the list puts it.
std::vector<UnitRow> engine_units() {
  return {
      {"credentials", host::open_credential_unit},
      {"record stores", host::open_record_store_unit},
      {"chat search", host::open_chat_search_unit},
      {"native helpers", host::open_native_helper_unit},
      {"environment", host::open_environment_unit},
      {"saved changes", host::open_saved_change_unit},
      {"pickers", host::open_picker_unit},
      {"usage costs", usage::open_usage_costs_unit},
      {"local history", local_history::open_local_history_unit},
      {"git", git::open_git_unit},
      {"file tools", open_file_tools_unit},
      {"secrets vault", vault::open_vault_unit},
      // Actions on the vault's saved connections, over its one service.
      {"saved-secret actions", secret_actions::open_secret_actions_unit},
      {"cloud storage", cloud_unit::open_cloud_unit},
      // The host action chain, made of the links the units before it provide.
      {"desktop chain", host::open_desktop_chain_unit},
      {"command jobs", open_command_jobs_unit},
      {"project work board", open_project_work_unit},
      {"Claude Code detection", open_claude_detection_unit},
      {"MCP servers", open_mcp_unit},
      // Opens the model catalogue, the provider runtime over it and model
      // discovery, in that order.
      {"model catalogue", open_model_catalog_unit},
      {"provider program bridges", open_bridge_folder_unit},
      // Over the bridge folder and the command jobs; its sessions stop once
      // the command jobs have, as the host action chain ends.
      {"terminal sessions", terminal_sessions::open_terminal_sessions_unit, "desktop chain"},
      // The image store describes images with the provider runtime.
      {"media", host::open_media_unit},
      // Over the model discovery and the media service; it lends the sign-in
      // pages their listed browsers, so it opens before them.
      {"platform discovery", platform_unit::open_platform_unit},
      {"Codex sign-in", codex_sign_in::open_codex_sign_in_unit},
      // Opens before the pets and the account services, which need its boot
      // flag; it closes first, as it did when it stood last.
      {"app lock", host::open_app_lock_unit, "pets"},
      // Over the boot flag and the private surfaces of the app lock, yet
      // closing after it: the boot flag is lowered, then the pet thread ends.
      {"pets", pets_unit::open_pets_unit, "account limits"},
      {"account limits", accounts::open_account_limits_unit},
      // Over the boot flag of the app lock; its service stops once the command
      // jobs have, before the rest of the host action chain and the stores.
      {"update", update::open_update_unit, "terminal sessions"},
      {"browser", open_browser_unit},
      // The core's own features: their commands, and what takes part in a turn.
      {"subagents", open_core_unit<core::subagents_unit>},
      {"project memory", open_core_unit<core::project_memory_unit>},
      {"environment receipts", open_core_unit<core::environment_receipts_unit>},
      {"chat search command", open_core_unit<core::chat_search_unit>},
      {"usage reports", open_core_unit<core::usage_reports_unit>},
#ifdef BRACKMOOR_FAULT_INJECTION
      // The end-to-end tests' switches on the remote access service, which
      // only builds with fault injection carry: the remote access unit uses them.
      {"remote access fixture", remote_access::fixture::open_remote_access_fixture_unit},
#endif
      // Last, so that it closes first: the server stops before anything it
      // reaches closes.
      {"remote access", remote_access::open_remote_access_unit},
  };
}

}  // namespace brackmoor::engine
