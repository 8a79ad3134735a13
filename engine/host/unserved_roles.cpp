/*
 * Gives fixed answers in place of services that do not exist here, so callers need no special case
 * for them. Calls that would change or stop something do nothing, questions get an empty or
 * negative answer, and requests that need a real result fail with the shared unavailable error.
 * Only project memory consults the object's state, the app lock it was built with.
 */
#include "engine/host/unserved_roles.h"

#include "app-core/core/core_work.h"
#include "engine/app_lock/app_lock_operations.h"

#include <utility>

namespace brackmoor::engine::host {

namespace {

Result<bj::value> service_unavailable() {
  return std::unexpected(common::CoreError::invalid(core::kActionUnavailableText));
}

}  // namespace

void UnservedRoles::index_chat(core::Chat) {}

void UnservedRoles::unindex_chat(std::string_view) {}

Task<Result<bj::value>> UnservedRoles::search_chat(std::string, std::string, std::size_t, std::size_t,
                                                   std::vector<std::string>) {
  co_return service_unavailable();
}

Task<Result<bj::value>> UnservedRoles::chat_memory_search(std::vector<core::Chat>, std::string, std::size_t,
                                                          std::size_t) {
  co_return service_unavailable();
}

Task<Result<bj::value>> UnservedRoles::project_memory_operation(std::string operation, std::string, std::string,
                                                                std::vector<core::Chat>, bj::object) {
  // The lock is checked before the operation name, so a locked app gets the lock's refusal for a
  // listing and for unsupported operations alike.
  if (auto unlocked = ensure_host_unlocked(*privacy_lock_); !unlocked) {
    co_return std::unexpected(std::move(unlocked.error()));
  }
  if (operation != "list") co_return service_unavailable();
  co_return bj::value(bj::object{{"records", bj::array()}, {"total", 0}});
}

Task<void> UnservedRoles::stop_command_jobs(std::string) { co_return; }

bool UnservedRoles::command_jobs_running(std::optional<std::string>) { return false; }

// An empty optional means the name is not handled here; a filled one is the answer, whether it
// holds an error or a success. The prefix test takes "remote-x" but not "remote".
std::optional<Result<core::HostActionOutcome>> UnservedRoles::host_action(std::string_view method) {
  if (method.starts_with("remote-")) {
    return Result<core::HostActionOutcome>(std::unexpected(common::CoreError::invalid(kLocalAccessUnavailableText)));
  }
  if (method == "core:account-refresh-all") {
    return Result<core::HostActionOutcome>(
        std::unexpected(common::CoreError::invalid(core::kActionUnavailableText)));
  }
  // The pet controller would clear a chat that no longer exists.
  if (method == "core:pet-clear-missing-chat") return core::HostActionOutcome{.value = true, .effects = {}};
  return std::nullopt;
}

std::optional<bj::value> UnservedRoles::provider_account_limits(std::string_view) { return std::nullopt; }

Task<void> UnservedRoles::refresh_provider_account_limits(std::string) { co_return; }

Task<Result<bj::value>> UnservedRoles::chat_image_unavailable() { co_return service_unavailable(); }

// Returns an owned copy, so the result does not depend on the buffer behind the view.
std::string UnservedRoles::save_inline_image(std::string_view text) { return std::string(text); }

std::optional<std::string> UnservedRoles::cloud_edit_id_for_change() { return std::nullopt; }

}  // namespace brackmoor::engine::host
