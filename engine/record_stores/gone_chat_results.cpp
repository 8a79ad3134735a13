#include "engine/record_stores/gone_chat_results.h"

#include "app-core/core/app_core.h"
#include "app-core/core/locked_steps.h"
#include "app-core/mutate_projects/removed_projects.h"
#include "common/async/offload.h"
#include "records/record_stores/record_stores.h"
#include "records/tool_evidence/tool_evidence_store.h"

#include <set>
#include <string>

namespace brackmoor::engine::record_stores_unit {

namespace {

/// The chats that still keep their results: the workspace's and the archived ones; none when unknown.
std::optional<std::set<std::string>> kept_chats(core::AppCore& core) {
  auto kept = core::archived_chat_ids(core.data_dir);
  if (!kept) return std::nullopt;
  read_workspace(core, [&](const core::WorkspaceState& workspace) {
    for (const core::Chat& chat : workspace.chats) kept->insert(chat.id);
  });
  return kept;
}

/// Blocking: the whole sweep, on the pool.
std::size_t sweep(core::AppCore& core, records::ToolEvidenceStore& store) {
  auto owners = records::tool_evidence_chats(store);
  if (!owners || owners->empty()) return 0;
  const auto kept = kept_chats(core);
  if (!kept) return 0;
  std::set<std::string> gone;
  for (const std::string& chat_id : *owners) {
    if (!kept->contains(chat_id)) gone.insert(chat_id);
  }
  auto removed = records::remove_tool_evidence_of_chats(store, gone);
  return removed ? *removed : 0;
}

}  // namespace

common::async::Task<std::size_t> remove_results_of_gone_chats(std::shared_ptr<core::AppCore> core,
                                                              std::shared_ptr<records::RecordStores> stores,
                                                              common::async::BlockingPool& blocking_pool) {
  if (!stores || !stores->tool_evidence || !core->storage_notices.empty()) co_return 0;
  auto work = [core, store = stores->tool_evidence] { return sweep(*core, *store); };
  auto removed = co_await common::async::offload_unless_lost(blocking_pool, std::move(work));
  co_return removed.value_or(0);
}

}  // namespace brackmoor::engine::record_stores_unit
