/*
 * Refreshes the model directory, then asks for the models of a snapshot of the providers in
 * parallel tasks and merges the answers into the live workspace by provider id. Because the
 * workspace can change or the app can lock while those tasks run, the lock is checked again after
 * the waits and the merge tolerates providers that have gone. A save happens when ids or their
 * order changed, while the closing event is sent for unchanged lists too.
 */
#include "engine/model_catalog/catalog_refresh.h"

#include "app-core/core/app_core.h"
#include "app-core/core/page_events.h"
#include "app-core/core/readers.h"
#include "app-core/core/saving.h"
#include "app-core/records/model_info.h"
#include "common/async/task_set.h"
#include "engine/provider_runtime/provider_turn_records.h"
#include "providers/catalog/model_capabilities.h"
#include "providers/catalog/model_details.h"

#include <boost/asio/this_coro.hpp>

#include <unordered_set>

namespace brackmoor::engine::model_catalog_unit {

namespace bj = boost::json;
using common::async::Task;

namespace catalog_refresh_local {

// Turns description objects into model records in the same order. A description that does not read
// as a model is dropped without an error, so the result can be shorter than the input.
std::vector<core::ModelInfo> described(const std::vector<bj::object>& details) {
  std::vector<core::ModelInfo> models;
  models.reserve(details.size());
  for (const bj::object& description : details) {
    if (auto model = core::model_info_from_value(bj::value(description))) models.push_back(std::move(*model));
  }
  return models;
}

// Describes the provider's own models again from the catalogue, without asking the provider. It is
// both the normal path for ordinary connections and the fallback when a provider program cannot be
// asked.
std::vector<core::ModelInfo> configured_models(const core::Provider& provider,
                                               const providers::InstalledModelCatalog& catalog) {
  const providers::Provider client = to_client_provider(provider);
  std::vector<bj::object> details;
  details.reserve(provider.models.size());
  for (const core::ModelInfo& model : provider.models) {
    details.push_back(providers::resolve_catalog_details(catalog, client, to_client_model(model)));
  }
  return described(details);
}

// The standard library has no hash for pairs. The factor 31 keeps the two halves from cancelling
// out: with a plain xor, any pair of two equal strings would hash to 0.
struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& pair) const {
    return std::hash<std::string>()(pair.first) ^ (std::hash<std::string>()(pair.second) * 31);
  }
};
using InUse = std::unordered_set<std::pair<std::string, std::string>, PairHash>;

// Collects the provider and model ids that the workspace's own selection and its chats refer to.
// For a chat with several models this includes the selection to be restored afterwards, so that
// model is still there when the chat goes back to it.
InUse models_in_use(const core::WorkspaceState& workspace) {
  InUse in_use;
  auto add = [&](const core::Selection& selection) { in_use.emplace(selection.provider_id, selection.model_id); };
  if (workspace.selection) add(*workspace.selection);
  for (const core::Chat& chat : workspace.chats) {
    if (chat.selection) add(*chat.selection);
    if (chat.multi_model) {
      add(chat.multi_model->primary);
      add(chat.multi_model->secondary);
      if (chat.multi_model->restore_selection) add(*chat.multi_model->restore_selection);
    }
  }
  return in_use;
}

}  // namespace catalog_refresh_local

// The provider and the parts are taken by value, so the coroutine's frame keeps them for as long
// as the task runs.
Task<CollectedModels> collect_provider_models(core::Provider provider, std::shared_ptr<const ModelCatalogParts> parts) {
  using namespace catalog_refresh_local;
  const providers::Provider client = to_client_provider(provider);
  if (core::runs_provider_program(provider.known_protocol())) {
    // A scope of its own: nothing outside cancels it.
    providers::DiscoveryRequest request{.provider = client, .command = provider.command, .api_key = std::nullopt};
    common::async::CancellationToken scope;
    auto found = co_await providers::discover_models_cancellable(parts->discovery, std::move(request), scope);
    if (found) co_return CollectedModels{provider.id, described(*found)};
    co_return CollectedModels{provider.id, configured_models(provider, *parts->catalog)};
  }
  if (providers::is_official_openrouter(client)) {
    std::vector<bj::object> details;
    // Without a live directory the list stays empty. The refresh skips empty lists, so the
    // provider then keeps the models it has.
    if (auto entries = parts->catalog->live_directory_models()) {
      for (const bj::value& entry : *entries) {
        if (auto description = providers::describe_discovered_model(*parts->catalog, client, entry)) {
          details.push_back(std::move(*description));
        }
      }
    }
    co_return CollectedModels{provider.id, described(details)};
  }
  co_return CollectedModels{provider.id, configured_models(provider, *parts->catalog)};
}

bool merge_collected_models(core::WorkspaceState& workspace, std::vector<CollectedModels> collected) {
  using namespace catalog_refresh_local;
  // Gathered once before the loop, which replaces model lists but leaves selections alone, so the
  // set holds for all providers.
  const InUse in_use = models_in_use(workspace);
  bool changed = false;
  for (auto& [id, fresh] : collected) {
    auto provider = std::find_if(workspace.providers.begin(), workspace.providers.end(),
                                 [&](const core::Provider& candidate) { return candidate.id == id; });
    // The provider may have been removed while its models were being collected; its list is then
    // discarded and does not count as a change.
    if (provider == workspace.providers.end()) continue;
    for (const core::ModelInfo& old : provider->models) {
      auto same = std::find_if(fresh.begin(), fresh.end(), [&](const core::ModelInfo& n) { return n.id == old.id; });
      if (same != fresh.end()) {
        // The override belongs to the user, so it replaces whatever value the fresh record
        // brought. Other extra members of the old record are not carried over.
        if (const bj::value* override_value = old.extra.if_contains("contextOverride")) {
          same->extra.insert_or_assign("contextOverride", *override_value);
        }
        continue;
      }
      // Reached when the fresh list lacks the old model. One that a selection names is kept, so
      // the selection still finds its record; the others disappear with the old list.
      if (in_use.contains({id, old.id})) {
        // A copy, because the old list must stay whole for the id comparison below.
        core::ModelInfo kept = old;
        kept.extra.insert_or_assign("catalogRetired", true);
        fresh.push_back(std::move(kept));
      }
    }
    // The sizes are compared first, which also keeps the index within both lists. For example, old
    // ids chosen, gone and fresh id b give b, chosen: both have two entries, but b differs from
    // chosen at index 0, so the list changed.
    bool list_changed = fresh.size() != provider->models.size();
    for (std::size_t i = 0; !list_changed && i < fresh.size(); ++i) list_changed = fresh[i].id != provider->models[i].id;
    changed = changed || list_changed;
    // Assigned even when the ids are equal, so new names and details reach the workspace although
    // the function reports no change.
    provider->models = std::move(fresh);
  }
  return changed;
}

Task<void> run_catalog_refresh(std::shared_ptr<const ModelCatalogParts> parts) {
  auto refreshed = co_await providers::refresh_model_directory(parts->catalog, parts->discovery->client, parts->data_dir,
                                                               *parts->blocking_pool);
  if (!refreshed || parts->is_app_locked()) co_return;
  auto core = parts->core_cell->application_core();
  if (!core) co_return;
  // The tasks work from a copy of the providers, and edits made meanwhile are met by the id lookup
  // in the merge.
  const std::vector<core::Provider> snapshot = core::providers_snapshot(**core);

  common::async::TaskSet<CollectedModels> tasks(co_await boost::asio::this_coro::executor);
  for (const core::Provider& provider : snapshot) tasks.spawn(collect_provider_models(provider, parts));
  std::vector<CollectedModels> collected;
  // Lists collected before such a break are still merged; providers without a list keep their
  // models.
  while (auto outcome = co_await tasks.next()) {
    // A task that failed or was aborted ends the collecting.
    if (outcome->kind != common::async::TaskOutcomeKind::Value || !outcome->value) break;
    // An empty list is taken as no answer. Merging it would drop the provider's models that no
    // selection uses.
    if (!outcome->value->second.empty()) collected.push_back(std::move(*outcome->value));
  }
  // The app can have been locked while the tasks ran, and the workspace must not be changed after
  // that.
  if (core::app_is_locked(**core)) co_return;
  const bool changed = with_workspace(**core, [&](core::WorkspaceState& workspace) {
    return merge_collected_models(workspace, std::move(collected));
  });
  // Changes to names or details alone do not start a save here. When a needed save fails, the
  // event is not sent.
  if (changed) {
    if (auto saved = co_await core::save_workspace(*core); !saved) co_return;
  }
  if (parts->is_app_locked()) co_return;
  // The callback holds its own reference to the catalogue, apart from the parts.
  const auto catalog = parts->catalog;
  bj::array models = core::model_catalog_view(**core, [catalog](const core::Provider& provider, const core::ModelInfo& model) {
    return bj::value(providers::resolve_catalog_details(*catalog, to_client_provider(provider), to_client_model(model)));
  });
  bj::object event;
  event["type"] = core::page_event("catalog-updated");
  event["models"] = std::move(models);
  event["catalogInfo"] = parts->catalog->model_directory_snapshot();
  parts->emit_event(std::move(event));
}

}  // namespace brackmoor::engine::model_catalog_unit
