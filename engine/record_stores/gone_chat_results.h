// The start's sweep of stored tool results whose chat is gone: a deletion
// removes its chat's results once it is saved, and one the engine's end cut
// short between the two (or one made before deletions removed them) leaves
// files no chat names. The next start removes them.
#pragma once

#include "common/async/task.h"

#include <filesystem>
#include <memory>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::core {
class AppCore;
}  // namespace brackmoor::core

namespace brackmoor::records {
struct RecordStores;
}  // namespace brackmoor::records

namespace brackmoor::engine::record_stores_unit {

/// Removes the stored results of every chat that neither the workspace nor
/// a deleted project's archive holds. Nothing goes when the load reported a
/// damaged file (the workspace read may lack chats the damaged one held) or
/// an archive cannot be read. The results are listed before the chats are
/// read: a chat made meanwhile has a new id, which no listed result names.
/// Answers how many files went; never fails.
common::async::Task<std::size_t> remove_results_of_gone_chats(std::shared_ptr<core::AppCore> core,
                                                              std::shared_ptr<records::RecordStores> stores,
                                                              common::async::BlockingPool& blocking_pool);

}  // namespace brackmoor::engine::record_stores_unit
