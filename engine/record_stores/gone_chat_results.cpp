/*
 * Hands core::sweep_gone_chats two callbacks: one lists the chats that the stores and the subagent
 * registry still know, the other removes those found gone. Both share `indexed`, so the listing
 * must run before the removal. Each source may be null and is then skipped.
 */
#include "engine/record_stores/gone_chat_results.h"

#include "app-core/core/app_core.h"
#include "app-core/core/subagent_service.h"
#include "app-core/mutate_projects/kept_chats.h"
#include "records/chat_search/chat_search_store.h"
#include "records/record_stores/record_stores.h"
#include "records/tool_evidence/tool_evidence_store.h"

#include <set>
#include <string>

namespace brackmoor::engine::record_stores_unit {

std::size_t remove_records_of_gone_chats(core::AppCore& core, const std::shared_ptr<records::RecordStores>& stores) {
  const std::shared_ptr<records::ToolEvidenceStore> evidence = stores ? stores->tool_evidence : nullptr;
  const std::shared_ptr<records::ChatSearchStore> search = stores ? stores->chat_search : nullptr;
  const std::shared_ptr<core::SubagentService> subagents = core.subagents;
  std::set<std::string> indexed;
  auto list = [&] {
    std::set<std::string> chats;
    if (evidence) {
      // A failed read adds no chats from this store, and the other sources are still swept.
      if (auto owners = records::tool_evidence_chats(*evidence)) chats = std::move(*owners);
    }
    if (search) {
      if (auto found = records::indexed_chats(*search)) indexed = std::move(*found);
      chats.insert(indexed.begin(), indexed.end());
    }
    if (subagents) chats.merge(subagents->finished_job_parents());
    return chats;
  };
  auto remove = [&](const std::set<std::string>& gone, const core::KeptChats&) {
    std::size_t removed = 0;
    if (evidence) removed += records::remove_tool_evidence_of_chats(*evidence, gone).value_or(0);
    for (const std::string& chat_id : gone) {
      // With gone {a, b} and indexed {b}, only b is dropped, counting one however many rows it
      // had. `indexed` stays empty without a search store, so the null pointer is never followed.
      if (indexed.contains(chat_id) && records::remove_chat_from_index(*search, chat_id)) ++removed;
    }
    if (subagents) removed += subagents->forget_chat_jobs(gone);
    return removed;
  };
  return core::sweep_gone_chats(core, list, remove);
}

}  // namespace brackmoor::engine::record_stores_unit
