// The desktop host: the one implementation of the core's host roles, over
// the services that application start built. A service that is not part of
// the engine yet is an absent handle here.
#pragma once

#include "app-core/core/action_host.h"
#include "app-core/core/app_core.h"
#include "app-core/core/app_lock_host.h"
#include "app-core/core/chat_index_host.h"
#include "app-core/core/command_job_host.h"
#include "app-core/core/credential_host.h"
#include "app-core/core/environment_host.h"
#include "app-core/core/image_host.h"
#include "app-core/core/local_history_host.h"
#include "app-core/core/native_service_handler.h"
#include "app-core/core/saved_change_host.h"
#include "app-core/core/tool_result_host.h"
#include "app-core/core/usage_ledger_host.h"
#include "engine/desktop_link.h"
#include "engine/host_requests.h"
#include "engine/host/app_lock_operations.h"
#include "engine/host/native_helpers.h"
#include "engine/host/pickers.h"
#include "engine/host/saved_change_actions.h"
#include "services/credentials/credential_access.h"
#include "services/lock/app_lock.h"

#include <atomic>
#include <filesystem>
#include <memory>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::records {
struct RecordStores;
}  // namespace brackmoor::records

namespace brackmoor::engine::host {

using core::HostActionContext;
using core::HostActionOutcome;
using core::NativeServiceHandler;

inline constexpr const char* kSessionOnlyKeyLabel = "Session only — unlock your OS keyring to persist API keys";
inline constexpr const char* kProtectedKeyLabel = "OS-protected";

/// What `boot_ready` awaits: the desktop's own readiness step.
class BootHandler {
 public:
  virtual ~BootHandler() = default;
  virtual Task<Result<bj::value>> run() = 0;
};

/// The desktop link's boot step: the engine tells the shell through
/// "update-ready" that this version is up; the shell's answer, {"ready":
/// true, "version"}, is the boot's value (it confirms a trial start).
class DesktopBootHandler final : public BootHandler {
 public:
  explicit DesktopBootHandler(UpdateReadyNotifier notifier) : notifier_(std::move(notifier)) {}
  Task<Result<bj::value>> run() override;

 private:
  UpdateReadyNotifier notifier_;
};

/// The innermost link of the host action chain: the desktop itself.
class DesktopNativeHandle final : public NativeServiceHandler {
 public:
  Task<Result<std::optional<bj::value>>> start_command() override;
  Task<Result<HostActionOutcome>> handle_native_action(std::string method, bj::object args,
                                                       HostActionContext context) override;
  Task<Result<bj::value>> resolve_cloud_attachment(std::string chat_id, std::string attachment_id,
                                                   std::string provider, std::string path,
                                                   core::CancelHandle scope) override;
  Task<void> release_chat(std::string chat_id) override;
  std::optional<bj::value> take_cloud_entry(std::string_view first, std::string_view second,
                                            std::string_view third) override;
  Task<void> shutdown() override;
};

struct HostServicesParts {
  /// The data folder.
  std::filesystem::path data_dir;
  /// The saved-changes store: change texts, activity details and, in its
  /// "images" folder, the saved images.
  std::filesystem::path saved_changes_dir;
  bj::value environment;
  std::shared_ptr<services::PrivacyLock> privacy_lock;
  /// The stored provider keys.
  services::CredentialAccessHandle credentials;
  /// False until boot_ready succeeds and again after shutdown.
  std::shared_ptr<std::atomic<bool>> boot_flag;
  std::shared_ptr<core::CoreHandleCell> core_cell;
  DesktopLinkPtr link;
  std::shared_ptr<BootHandler> boot_handler;
  std::shared_ptr<NativeServiceHandler> chain_head;
  common::async::BlockingPool* blocking_pool = nullptr;
  /// The durable record stores; closed by shutdown.
  std::shared_ptr<records::RecordStores> record_stores;
  /// What locking and unlocking reach in the services start made; the hook
  /// of a service the engine does not have stays empty.
  AppLockHooks service_hooks;
  /// The shell's helper modes (profile pictures); their queue is closed by shutdown.
  NativeHelpersHandle native_helpers;
};

/// Serves every role of the desktop host over the services of application start.
class HostServices final : public core::ActionHost,
                           public core::AppLockHost,
                           public core::ChatIndexHost,
                           public core::CommandJobHost,
                           public core::CredentialHost,
                           public core::EnvironmentHost,
                           public core::ImageHost,
                           public core::LocalHistoryHost,
                           public core::SavedChangeHost,
                           public core::ToolResultHost,
                           public core::UsageLedgerHost,
                           public std::enable_shared_from_this<HostServices> {
 public:
  explicit HostServices(HostServicesParts parts);

  // core::ActionHost
  Task<Result<HostActionOutcome>> host_action(std::string method, bj::object args,
                                              HostActionContext context) override;
  Task<void> release_chat(std::string chat_id) override;
  std::optional<bj::value> take_cloud_entry(std::string_view first, std::string_view second,
                                            std::string_view third) override;
  Task<void> shutdown() override;

  // core::AppLockHost
  Task<Result<bj::value>> boot_ready() override;
  Task<Result<bj::value>> app_lock_state() override;
  Task<Result<bj::value>> unlock_app(bj::value password) override;
  Task<Result<bj::value>> lock_app_now() override;
  Task<Result<bj::value>> configure_app_lock(bj::value args) override;

  // core::ChatIndexHost
  void index_chat(const core::Chat& chat) override;
  void unindex_chat(std::string_view chat_id) override;
  Result<bj::value> search_chat(std::string_view chat_id, std::string_view query, std::size_t limit,
                                std::size_t budget, const std::vector<std::string>& filters) override;
  Result<bj::value> chat_memory_search(const std::vector<core::Chat>& chats, std::string_view query,
                                       std::size_t limit, std::size_t budget) override;
  Result<bj::value> project_memory_operation(std::string_view operation, std::string_view project_id,
                                             std::string_view chat_id, const std::vector<core::Chat>& chats,
                                             const bj::object& args) override;

  // core::CommandJobHost
  Task<void> stop_command_jobs(std::string chat_id) override;
  bool command_jobs_running(std::optional<std::string> project_id) override;

  // core::CredentialHost
  bool credential_available(const core::CredentialRecord& record) override;
  std::string key_storage_label() override;
  Task<Result<std::optional<std::string>>> store_credential(std::string owner,
                                                            std::optional<std::string> secret) override;
  void forget_credential(std::string_view owner) override;
  bool provider_key_available(const bj::object& provider) override;

  // core::EnvironmentHost
  Task<bj::value> host_environment() override;
  Task<Result<std::string>> resolve_project_directory(std::string path) override;
  Task<bj::object> probe_environment(core::ProjectRef project, bj::value operation) override;

  // core::ImageHost
  Task<Result<std::string>> prepare_avatar(std::string data_url) override;
  std::string save_inline_image(std::string_view text) override;
  Result<std::string> resolve_saved_image(std::string_view image) override;
  Task<Result<bj::value>> import_chat_image(std::string data_url, std::string name, std::string source,
                                            std::string chat_id) override;
  Task<Result<bj::value>> describe_chat_image(std::string image_id, std::string chat_id, bj::value turn_values,
                                              core::CancelHandle scope,
                                              std::shared_ptr<core::TurnEventSink> events) override;
  Task<Result<bj::value>> attachment_record(std::string attachment_id, std::string chat_id,
                                            core::CancelHandle scope) override;

  // core::LocalHistoryHost
  Task<Status> checkpoint_local_history(core::ProjectRef project, std::string first, std::string second) override;

  // core::SavedChangeHost
  Status store_change_texts(bj::value& change) override;
  Status activity_detail_preview(bj::value& activity) override;
  std::optional<std::string> cloud_edit_id_for_change(std::string_view chat_id, std::string_view working_folder,
                                                      std::string_view path) override;

  // core::ToolResultHost
  Task<Result<bj::value>> store_tool_result(std::string chat_id, std::string tool_name, bj::value result) override;
  Task<Result<bj::value>> read_tool_result(std::string result_id, std::string chat_id, bj::object args) override;

  // core::UsageLedgerHost
  Task<Result<std::optional<bj::value>>> record_usage(bj::object report) override;
  Result<bj::value> project_usage_summaries(const std::vector<core::Project>& projects) override;
  std::optional<bj::value> provider_account_limits(std::string_view provider_id) override;
  Task<void> refresh_provider_account_limits(std::string provider_id) override;

  /// The first operation of the host action chain: the pets' start command.
  Task<Result<std::optional<bj::value>>> start_command();
  /// The app lock state and whether it is engaged.
  Task<std::pair<bj::value, bool>> host_lock_state();
  /// The answer to one "asset" request of the shell.
  Task<bj::object> serve_asset_request(bj::object request);
  /// What the saved-change host methods work with.
  SavedChangeServices saved_change_services() const;
  /// What the folder, picture and Markdown pickers work with.
  PickerServices picker_services();
  /// The services' lock hooks, with the host action chain behind them.
  AppLockHooks lock_hooks();

  bool app_locked() const;
  /// The app lock's refusal as the Service error the host answers with.
  Status ensure_unlocked() const;
  const std::shared_ptr<NativeServiceHandler>& chain() const { return parts_.chain_head; }
  const DesktopLinkPtr& link() const { return parts_.link; }
  const std::shared_ptr<std::atomic<bool>>& boot_flag() const { return parts_.boot_flag; }
  /// The shell's helper modes (null in hosts built without them).
  const NativeHelpersHandle& native_helpers() const { return parts_.native_helpers; }

 private:
  HostServicesParts parts_;
};

/// Serves one host action: cancellation and app-lock checks, the host's own
/// actions, and the chain for every other name.
Task<Result<HostActionOutcome>> handle_host_action(std::shared_ptr<HostServices> host, std::string method,
                                                   bj::object args, HostActionContext context);

}  // namespace brackmoor::engine::host
