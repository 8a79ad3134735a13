// The host methods over the saved-changes store: "activity-detail" and
// "change-preview" read a chat's stored texts back for the front end, and
// "restore-change" puts one changed file back and records the restore.
#pragma once

#include "app-core/core/chat_workspace.h"
#include "app-core/core/core_effect.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <boost/json/object.hpp>

#include <filesystem>
#include <memory>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::core {
class CoreHandleCell;
}  // namespace brackmoor::core

namespace brackmoor::engine::saved_changes_unit {

inline constexpr const char* kChooseChatFirstText = "Choose a chat first.";
inline constexpr const char* kActivityNotFoundText = "Activity not found in this chat.";
inline constexpr const char* kSavedChangeNotFoundText = "Saved change not found in this chat.";
inline constexpr const char* kAlreadyRestoredText = "This change has already been restored.";
inline constexpr const char* kNoFilePathText = "Saved change has no file path.";
inline constexpr const char* kRestoreWorkerStoppedText = "Restore worker stopped.";
inline constexpr const char* kChatGoneText = "Chat no longer exists.";
inline constexpr const char* kSavedChangeGoneText = "Saved change no longer exists.";
/// The longest detail text "activity-detail" answers, in characters.
inline constexpr std::size_t kActivityDetailCharacters = 200'000;

/// What the saved-change methods work with.
struct SavedChangeServices {
  std::shared_ptr<core::CoreHandleCell> core_cell;  ///< reaches the application core
  std::filesystem::path data_dir;                   ///< the data folder; the restore's commit stores its texts there
  std::filesystem::path store;                      ///< the saved-changes store inside it
  common::async::BlockingPool* blocking_pool = nullptr;  ///< where store reads and the restore run
};

/// "activity-detail" {"ref"}: {"text": the first 200,000 characters of the
/// stored detail, "truncated"} for a "detailRef" that an activity of the
/// context's chat holds ("Activity not found in this chat." otherwise).
common::async::Task<common::Result<core::HostActionOutcome>> activity_detail_action(SavedChangeServices services,
                                                                                   boost::json::object args,
                                                                                   core::HostActionContext context);

/// "change-preview" {"changeId"}: the preview of the first saved change of
/// the context's chat whose "id" equals "changeId" as a JSON value.
common::async::Task<common::Result<core::HostActionOutcome>> change_preview_action(SavedChangeServices services,
                                                                                  boost::json::object args,
                                                                                  core::HostActionContext context);

/// "restore-change" {"changeId"}: writes the saved change's before text back
/// (on the blocking pool, at the chat's access), then under the core lock
/// marks the change "restoredAt" and appends an assistant message that
/// records the restore, saves the workspace and answers null with a state
/// refresh. The file is restored before anything is recorded.
common::async::Task<common::Result<core::HostActionOutcome>> restore_change_action(SavedChangeServices services,
                                                                                  boost::json::object args,
                                                                                  core::HostActionContext context);

}  // namespace brackmoor::engine::saved_changes_unit
