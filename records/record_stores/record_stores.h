// The engine's durable record stores, opened once at application start and
// closed once at shutdown.
#pragma once

#include "common/errors/core_error.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace brackmoor::records {

class ChatSearchStore;
class ProjectWorkStore;
class ToolEvidenceStore;
class UsageLedger;

/// The four stores; each is shared, so a service that keeps one keeps it
/// alive after this handle is gone.
struct RecordStores {
  std::shared_ptr<ProjectWorkStore> project_work;
  std::shared_ptr<UsageLedger> usage_ledger;
  std::shared_ptr<ToolEvidenceStore> tool_evidence;
  std::shared_ptr<ChatSearchStore> chat_search;
};

/// Opens project-work.sqlite, usage-ledger.sqlite, the tool-results folder's
/// store and chat-search.sqlite in the data folder, in that order, with the
/// runtime's embedding model folder. The first failure ends it with its
/// text, and what was opened before is closed again.
common::Result<std::shared_ptr<RecordStores>> open_record_stores(const std::filesystem::path& data_folder,
                                                                 const std::filesystem::path& embedding_model_folder);

/// Closes the usage ledger, then the chat search store, then the project
/// work store, each checkpointing its database first. The first failure
/// ends it (the stores after it stay open) and is returned. Closing again
/// closes nothing twice.
common::Status close_record_stores(RecordStores& stores);

}  // namespace brackmoor::records
