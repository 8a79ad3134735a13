// The start's sweep of what deleted chats left in the stored tool results,
// the chat search index and the subagent registry: a deletion removes its
// chats' results and forgets their subagents' jobs once it is saved, and
// asks the index to drop their rows, and one the engine's end cut short
// between the two (or one made before deletions removed them) leaves results,
// rows and jobs no chat names. The next start removes them.
#pragma once

#include <cstddef>
#include <memory>

namespace brackmoor::core {
class AppCore;
}  // namespace brackmoor::core

namespace brackmoor::records {
struct RecordStores;
}  // namespace brackmoor::records

namespace brackmoor::engine::record_stores_unit {

/// Removes the stored results and the search index's rows of every chat,
/// and forgets the finished subagent jobs of every parent chat, that neither
/// the workspace nor a deleted project's archive holds
/// (app-core/mutate_projects/kept_chats.h: nothing goes while those are
/// unknown). Answers how many results, chats' rows and jobs went; never
/// fails. Blocking.
std::size_t remove_records_of_gone_chats(core::AppCore& core, const std::shared_ptr<records::RecordStores>& stores);

}  // namespace brackmoor::engine::record_stores_unit
