/*
 * Gets the vault under the caller's cancel handle, then searches it for one entry on the blocking
 * pool, so the coroutine's own thread never waits for the search. Each stage hands its error
 * straight back, and the entry is returned only if the action may still continue once the search
 * is over.
 */
#include "engine/secret_actions/secret_lookup.h"

#include "common/async/offload.h"

#include <utility>

namespace brackmoor::engine::secret_actions_unit {

common::async::Task<common::Result<boost::json::object>> lookup_saved_secret(std::string project_id,
                                                                             std::optional<std::string> entry_id,
                                                                             const boost::json::object& arguments,
                                                                             SecretActionServiceHandle service,
                                                                             core::CancelHandle cancel) {
  // A missing tag, or one that is not a text, becomes an empty text. `arguments` is only a
  // reference and is not read after this step.
  const boost::json::value* tag = arguments.if_contains("tag");
  std::string wanted_tag = tag && tag->is_string() ? std::string(tag->get_string()) : std::string();
  auto obtaining = services::obtain_secrets_vault(service->vault(), cancel);
  auto vault = co_await std::move(obtaining);
  if (!vault) co_return std::unexpected(std::move(vault.error()));

  // The search owns its ids and its handle on the vault, so nothing it uses lives in this
  // coroutine's frame.
  auto search = [vault = *vault, project_id = std::move(project_id), entry_id = std::move(entry_id),
                 wanted_tag = std::move(wanted_tag)] {
    return services::find_project_secret(*vault, project_id, entry_id, wanted_tag);
  };
  // Not raced against the scope: a stop during the search is seen after it.
  auto searching = common::async::offload_unless_lost(service->blocking_pool(), std::move(search));
  auto found = co_await std::move(searching);
  // Two layers: the outer is empty when the search gave no answer, the inner holds the search's
  // own error.
  if (!found) co_return std::unexpected(common::CoreError::invalid(std::string(kLookupStoppedText)));
  if (!*found) co_return std::unexpected(std::move(found->error()));
  if (auto live = ensure_action_may_continue(*service, cancel); !live)
    co_return std::unexpected(std::move(live.error()));
  co_return std::move(**found);
}

}  // namespace brackmoor::engine::secret_actions_unit
