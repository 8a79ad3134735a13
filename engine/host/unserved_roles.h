// The one answer for what no subsystem serves yet, as the desktop has
// always answered without the service: the host roles nobody provides (the
// chat index and project memory, command jobs), the parts of served roles
// whose service is not built (account limits, chat images and attachments,
// cloud edits) and the host methods of services that are not here (remote
// access, the account refresh, the pets).
#pragma once

#include "app-core/core/chat_index_host.h"
#include "app-core/core/command_job_host.h"
#include "app-core/core/core_effect.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::services {
class PrivacyLock;
}  // namespace brackmoor::services

namespace brackmoor::engine::host {

using common::Result;
using common::Status;
using common::async::Task;
namespace bj = boost::json;

inline constexpr const char* kLocalAccessUnavailableText = "Local access is unavailable.";

class UnservedRoles final : public core::ChatIndexHost, public core::CommandJobHost {
 public:
  explicit UnservedRoles(std::shared_ptr<services::PrivacyLock> privacy_lock)
      : privacy_lock_(std::move(privacy_lock)) {}

  // core::ChatIndexHost: no chat is indexed and nothing can be searched.
  void index_chat(core::Chat chat) override;
  void unindex_chat(std::string_view chat_id) override;
  Task<Result<bj::value>> search_chat(std::string chat_id, std::string query, std::size_t limit, std::size_t budget,
                                      std::vector<std::string> filters) override;
  Task<Result<bj::value>> chat_memory_search(std::vector<core::Chat> chats, std::string query, std::size_t limit,
                                             std::size_t budget) override;
  /// No project memory store is kept: once the app lock allows it, a
  /// listing finds no records and the other operations are unavailable.
  Task<Result<bj::value>> project_memory_operation(std::string operation, std::string project_id,
                                                   std::string chat_id, std::vector<core::Chat> chats,
                                                   bj::object args) override;

  // core::CommandJobHost: no command job runs.
  Task<void> stop_command_jobs(std::string chat_id) override;
  bool command_jobs_running(std::optional<std::string> project_id) override;

  /// The answer to a host method whose service is not here, given whatever
  /// the app lock says; none for every other name.
  static std::optional<Result<core::HostActionOutcome>> host_action(std::string_view method);

  // The parts of roles that subsystems serve but whose service is not built.
  /// No account limits are known.
  static std::optional<bj::value> provider_account_limits(std::string_view provider_id);
  /// Nothing to refresh.
  static Task<void> refresh_provider_account_limits(std::string provider_id);
  /// Chat images and attachments are not available.
  static Task<Result<bj::value>> chat_image_unavailable();
  /// An inline image stays as it is.
  static std::string save_inline_image(std::string_view text);
  /// No cloud edits are kept, so no change belongs to one.
  static std::optional<std::string> cloud_edit_id_for_change();

 private:
  std::shared_ptr<services::PrivacyLock> privacy_lock_;
};

}  // namespace brackmoor::engine::host
