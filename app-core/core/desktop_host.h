// What the core reaches outside the workspace: the desktop host with its
// operations in their fixed order. The engine supplies the implementation;
// the core only calls it.
#pragma once

#include "app-core/cancel/cancel.h"
#include "app-core/core/chat_workspace.h"
#include "app-core/core/core_effect.h"
#include "app-core/core/core_names.h"
#include "app-core/core/native_service_handler.h"
#include "app-core/core/provider_runtime.h"
#include "app-core/core/tool_provider.h"
#include "app-core/core/turn_event_sink.h"
#include "app-core/core/window_event_sink.h"
#include "app-core/records/chat.h"
#include "app-core/records/project.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::core {

/// Who owns a stored credential and the stored (protected) text, when any.
struct CredentialRecord {
  std::string owner;
  std::optional<std::string> encrypted_key;
};

/// The desktop host. Operation numbers are fixed; asynchronous operations
/// return tasks that own copies of their arguments.
class DesktopHost {
 public:
  virtual ~DesktopHost() = default;

  /* 0 */ virtual Task<Result<HostActionOutcome>> host_action(std::string method, bj::object args,
                                                               HostActionContext context) = 0;
  /* 1 */ virtual Task<Result<bj::value>> boot_ready() = 0;
  /* 2 */ virtual Task<Result<bj::value>> app_lock_state() = 0;
  /* 3 */ virtual Task<Result<bj::value>> unlock_app(bj::value password) = 0;
  /* 4 */ virtual Task<Result<bj::value>> lock_app_now() = 0;
  /* 5 */ virtual Task<Result<bj::value>> configure_app_lock(bj::value args) = 0;
  /* 6 */ virtual Task<bj::value> host_environment() = 0;
  /* 7 */ virtual Task<Result<std::string>> resolve_project_directory(std::string path) = 0;
  /* 8 */ virtual Task<Result<std::string>> prepare_avatar(std::string data_url) = 0;
  /* 9 */ virtual bool credential_available(const CredentialRecord& record) = 0;
  /* 10 */ virtual std::string key_storage_label() = 0;
  /* 11 */ virtual Task<Result<std::optional<std::string>>> store_credential(std::string owner,
                                                                             std::optional<std::string> secret) = 0;
  /* 12 */ virtual void forget_credential(std::string_view owner) = 0;
  /* 13 */ virtual bool provider_key_available(const bj::object& provider) = 0;
  /* 14 */ virtual Status store_change_texts(bj::value& change) = 0;
  /* 15 */ virtual std::string save_inline_image(std::string_view text) = 0;
  /* 16 */ virtual Status activity_detail_preview(bj::value& activity) = 0;
  /* 17 */ virtual Task<Result<bj::value>> store_tool_result(std::string chat_id, std::string tool_name,
                                                             bj::value result) = 0;
  /* 18 */ virtual Task<Result<bj::value>> read_tool_result(std::string result_id, std::string chat_id,
                                                            bj::object args) = 0;
  /// The ledger's result when it recorded the report, else nothing.
  /* 19 */ virtual Result<std::optional<bj::value>> record_usage(const bj::object& report) = 0;
  /* 20 */ virtual Result<bj::value> project_usage_summaries(const std::vector<Project>& projects) = 0;
  /* 21 */ virtual void index_chat(const Chat& chat) = 0;
  /* 22 */ virtual void unindex_chat(std::string_view chat_id) = 0;
  /* 23 */ virtual Result<bj::value> search_chat(std::string_view chat_id, std::string_view query,
                                                 std::size_t limit, std::size_t budget,
                                                 const std::vector<std::string>& filters) = 0;
  /* 24 */ virtual Result<bj::value> chat_memory_search(const std::vector<Chat>& chats, std::string_view query,
                                                        std::size_t limit, std::size_t budget) = 0;
  /* 25 */ virtual Result<bj::value> project_memory_operation(std::string_view operation,
                                                              std::string_view project_id,
                                                              std::string_view chat_id,
                                                              const std::vector<Chat>& chats,
                                                              const bj::object& args) = 0;
  /* 26 */ virtual bj::object probe_environment(const ProjectRef& project, const bj::value& operation) = 0;
  /* 27 */ virtual Task<Result<bj::value>> attachment_record(std::string attachment_id, std::string chat_id,
                                                             CancelHandle scope) = 0;
  /* 28 */ virtual Task<Result<bj::value>> describe_chat_image(std::string image_id, std::string chat_id,
                                                               bj::value turn_values, CancelHandle scope,
                                                               std::shared_ptr<TurnEventSink> events) = 0;
  /* 29 */ virtual Task<Result<bj::value>> import_chat_image(std::string data_url, std::string name,
                                                             std::string source, std::string chat_id) = 0;
  /* 30 */ virtual Task<void> stop_command_jobs(std::string chat_id) = 0;
  /* 31 */ virtual bool command_jobs_running(std::optional<std::string> project_id) = 0;
  /* 32 */ virtual Task<void> release_chat(std::string chat_id) = 0;
  /* 33 */ virtual std::optional<bj::value> take_cloud_entry(std::string_view first, std::string_view second,
                                                             std::string_view third) = 0;
  /* 34 */ virtual std::optional<bj::value> provider_account_limits(std::string_view provider_id) = 0;
  /* 35 */ virtual Task<void> refresh_provider_account_limits(std::string provider_id) = 0;
  /* 36 */ virtual Task<Status> checkpoint_local_history(ProjectRef project, std::string first,
                                                         std::string second) = 0;
  /* 37 */ virtual Task<void> shutdown() = 0;
};

}  // namespace brackmoor::core
