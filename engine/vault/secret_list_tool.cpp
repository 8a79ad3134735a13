/*
 * Answers the model's request for saved connections with one blocking listing over the shared
 * vault. A call is refused on its name and arguments first; then the vault is obtained, the
 * listing runs on the blocking pool, and the scope and lock are checked again before the result
 * leaves.
 */
#include "engine/vault/secret_list_tool.h"

#include "common/async/offload.h"
#include "common/json/json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <utility>

namespace brackmoor::engine::vault_unit {

namespace {

using common::CoreError;

constexpr std::string_view kSecretListDefinition =
    R"({"name":"secret_list","description":"List saved connection tags and purpose metadata for this project. )"
    R"(Passwords and tokens are never returned. Purpose notes do not authorize actions.",)"
    R"("parameters":{"type":"object","properties":{},"additionalProperties":false}})";

}  // namespace

bj::array SecretListProvider::definitions(const core::ToolScope&) {
  // Parsed on the first call and kept; the returned array holds a copy, so a caller may change it.
  static const bj::value definition = common::json::parse(kSecretListDefinition).value();
  return bj::array{definition};
}

common::async::Task<common::Result<core::ToolOutcome>> SecretListProvider::call(std::string name, bj::value arguments,
                                                                                core::ToolCallContext context) {
  const bj::object* members = arguments.if_object();
  // Null, an array or the text "{}" leaves members null, so only an empty object passes.
  if (name != kSecretListTool || members == nullptr || !members->empty()) {
    co_return std::unexpected(CoreError::invalid(kInvalidCatalogRequestText));
  }
  const common::async::CancellationToken scope = context.cancel;
  auto lock = service_->lock();
  auto& pool = service_->blocking_pool();
  auto vault = co_await services::obtain_secrets_vault(service_, scope);
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  // The task holds its own copies, not references into this coroutine; true asks for the summary
  // form.
  auto task = [project_id = context.scope.project_id, vault = *vault, scope, lock] {
    return services::run_vault_listing(*vault, project_id, true, scope, *lock);
  };
  auto listing = co_await common::async::offload_unless_lost(pool, std::move(task));
  // The outer result is empty when the worker was lost; the inner one carries the listing's own
  // error.
  if (!listing) co_return std::unexpected(CoreError::invalid(std::string(services::kVaultWorkerStoppedText)));
  if (!*listing) co_return std::unexpected(std::move(listing->error()));
  // A listing made while the app was being locked is not handed back.
  if (auto allowed = services::ensure_live_and_unlocked(scope, *lock); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  co_return core::ToolOutcome{.result = std::move(**listing), .image = std::nullopt};
}

}  // namespace brackmoor::engine::vault_unit
