/*
 * Opens the stores one after another into a shared handle and closes them again. A failed open
 * closes the databases opened before it and hands back its own error, so a caller gets either all
 * four stores or none.
 */
#include "records/record_stores/record_stores.h"

#include "records/chat_search/chat_search_store.h"
#include "records/project_work/project_work_store.h"
#include "records/tool_evidence/tool_evidence_store.h"
#include "records/usage_ledger/usage_ledger.h"

#include <utility>

namespace brackmoor::records {

namespace {

constexpr const char* kToolResultsFolder = "tool-results";

}  // namespace

common::Result<std::shared_ptr<RecordStores>> open_record_stores(const std::filesystem::path& data_folder,
                                                                 const std::filesystem::path& embedding_model_folder) {
  auto stores = std::make_shared<RecordStores>();
  // Each open checks the data folder itself before it touches its file.
  auto project_work = open_project_work_store(data_folder);
  if (!project_work) return std::unexpected(std::move(project_work.error()));
  stores->project_work = std::move(*project_work);

  auto usage_ledger = open_usage_ledger(data_folder);
  if (!usage_ledger) {
    (void)close_project_work_store(*stores->project_work);
    return std::unexpected(std::move(usage_ledger.error()));
  }
  stores->usage_ledger = std::shared_ptr<UsageLedger>(std::move(*usage_ledger));

  // Construction reports no failure, so there is no check here, and this store has no close step
  // in either function.
  stores->tool_evidence = std::make_shared<ToolEvidenceStore>(data_folder / kToolResultsFolder);

  auto chat_search = open_chat_search_store(data_folder, embedding_model_folder);
  // Undoes the earlier opens in reverse order. Their close results are dropped so that the caller
  // sees why the open failed.
  if (!chat_search) {
    (void)close_usage_ledger(*stores->usage_ledger);
    (void)close_project_work_store(*stores->project_work);
    return std::unexpected(std::move(chat_search.error()));
  }
  stores->chat_search = std::move(*chat_search);
  return stores;
}

// Stores that were never set are skipped. The pointers are not reset, so after a failure a further
// call goes through the stores again from the first.
common::Status close_record_stores(RecordStores& stores) {
  if (stores.usage_ledger) {
    if (auto closed = close_usage_ledger(*stores.usage_ledger); !closed) return closed;
  }
  if (stores.chat_search) {
    if (auto closed = close_chat_search_store(*stores.chat_search); !closed) return closed;
  }
  if (stores.project_work) {
    if (auto closed = close_project_work_store(*stores.project_work); !closed) return closed;
  }
  return {};
}

}  // namespace brackmoor::records
