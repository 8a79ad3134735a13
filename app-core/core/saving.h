// Saving the workspace: coalesced save passes, the save slot that background
// changes hold, and the transactions that undo a change whose write failed.
#pragma once

#include "app-core/core/app_core.h"
#include "app-core/store/store_files.h"

#include <functional>
#include <memory>
#include <utility>

namespace brackmoor::core {

inline constexpr const char* kSaveInterruptedText = "The workspace save was interrupted.";
inline constexpr const char* kSaveUnconfirmedText =
    "This change could not be confirmed as saved. Restart Wrenhollow and check it before continuing.";
inline constexpr const char* kSaveWorkerStoppedText = "The save worker stopped.";
inline constexpr const char* kSettingsNotSavedMessage =
    "settings.json could not be updated. Your changes are saved in workspace.json and settings will be rebuilt "
    "from it.";

/// Records the change time and waits until a save pass covered this request.
Task<Status> save_workspace(std::shared_ptr<AppCore> core);

/// save_workspace that runs `meanwhile` here once the pass covering this
/// request has copied the records (or ended), while the copy is written:
/// work that needs the core lock and must follow the save's request, done
/// while the save waits for the disk instead of after it.
Task<Status> save_workspace_while_written(std::shared_ptr<AppCore> core, std::move_only_function<void()> meanwhile);

/// One outcome of the store's write as the callers see it; sends the settings
/// notice for a workspace saved without its settings.
Status interpret_save_outcome(AppCore& core, const StoreSaveOutcome& outcome);

/// Ends a pass or a slot holding: raises saved_seq, records an error, frees
/// the slot and wakes every save waiter.
void record_save_result(AppCore& core, std::uint64_t seq, const Status& result);

/// Waits until no save runs, then holds the save slot (one more requested
/// sequence). Give it back with record_save_result.
Task<void> acquire_save_slot(std::shared_ptr<AppCore> core);

/// Encoding error or the store's write outcome of one snapshot.
using SnapshotOutcome = std::expected<StoreSaveOutcome, CoreError>;

/// While the slot is held: stamps the change time and copies the records
/// under the core and store locks, then encodes and writes the copy on the
/// blocking pool. Returns the sequence covered.
Task<std::pair<std::uint64_t, SnapshotOutcome>> write_locked_snapshot(std::shared_ptr<AppCore> core);

/// A workspace change made while the save slot is held: the change runs
/// under the core lock and fills its own undo record; the undo puts back
/// what it replaced.
template <class Output>
struct WorkspaceChange {
  std::function<Result<Output>(WorkspaceState&)> apply;
  std::function<void(WorkspaceState&)> undo;
};

/// Which failed first writes get a second write of the undone state.
enum class RewritePolicy {
  /// Every failure (encoding, failed, unconfirmed, interrupted).
  AfterAnyFailure,
  /// Only where the file's state is unknown (unconfirmed, interrupted).
  WhenUnconfirmed,
};

/// The shared steps of a change that must not outlive a failed save. Runs on
/// the caller's task; run it in a task of its own so it ends even when its
/// caller stops waiting.
Task<Status> run_slot_transaction(std::shared_ptr<AppCore> core, std::function<Status(WorkspaceState&)> apply,
                                  std::function<void(WorkspaceState&)> undo, RewritePolicy policy);

/// Runs a workspace updater as a task of its own: refuses while the app is
/// closing, holds the slot, applies, writes, and undoes and writes again when
/// the write fails. A task that ends without a result answers
/// "The save worker stopped.".
template <class Output>
Task<Result<Output>> run_workspace_updater(std::shared_ptr<AppCore> core, WorkspaceChange<Output> change);

/// Saves in the background; a failure reaches the window as "storage-error".
void spawn_background_save(std::shared_ptr<AppCore> core);
Task<void> run_background_save(std::shared_ptr<AppCore> core);

/// Removes every chat with this id that belongs to a native terminal session
/// and holds no message.
void remove_empty_native_chat(std::vector<Chat>& chats, std::string_view chat_id);

/// Removes the chat when it is an empty native-session chat and drops it
/// from the chat search index; true when it went away.
bool discard_empty_native_chat(AppCore& core, std::string_view chat_id);
/// discard_empty_native_chat, then a background save when a chat went away.
void spawn_discard_empty_native_chat(std::shared_ptr<AppCore> core, std::string_view chat_id);

/// Stores the cloud providers' summary as the setting "cloudProviders";
/// yields the stored summary and the value it replaced.
Task<Result<std::pair<bj::value, std::optional<bj::value>>>> store_cloud_provider_summary(
    std::shared_ptr<AppCore> core, bj::value summary);

/// Saves the workspace once cloud files were staged into the chat, as a
/// task of its own: a caller that stops waiting does not stop the save. A
/// task that ends without a result answers "The save worker stopped.".
Task<Status> save_chat_after_cloud_stage(std::shared_ptr<AppCore> core, std::string chat_id);

namespace detail {
Task<Status> run_detached_status(std::shared_ptr<AppCore> core, std::function<Task<Status>()> body);
Status refuse_when_closing(AppCore& core);
}  // namespace detail

template <class Output>
Task<Result<Output>> run_workspace_updater(std::shared_ptr<AppCore> core, WorkspaceChange<Output> change) {
  if (auto open = detail::refuse_when_closing(*core); !open) co_return std::unexpected(std::move(open.error()));
  auto output = std::make_shared<std::optional<Output>>();
  auto apply = [output, fn = std::move(change.apply)](WorkspaceState& workspace) -> Status {
    auto result = fn(workspace);
    if (!result) return std::unexpected(std::move(result.error()));
    output->emplace(std::move(*result));
    return {};
  };
  std::function<Task<Status>()> body = [core, apply = std::move(apply), undo = std::move(change.undo)]() {
    return run_slot_transaction(core, apply, undo, RewritePolicy::AfterAnyFailure);
  };
  auto status = co_await detail::run_detached_status(core, std::move(body));
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return std::move(**output);
}

}  // namespace brackmoor::core
