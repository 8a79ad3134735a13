// Loading the workspace from the data folder, and turning it into the two
// documents that a save writes.
#pragma once

#include "app-core/records/workspace_state.h"
#include "app-core/store/store_files.h"
#include "common/errors/core_error.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

/// What the store keeps for itself between saves: the parts of settings.json
/// that it does not know, written back as they were.
struct StoreBookkeeping {
  /// "values" entries that name no registered setting.
  boost::json::object unknown_values;
  /// Top-level members of settings.json other than its own.
  boost::json::object unknown_members;
};

struct LoadedWorkspace {
  WorkspaceState workspace;
  StoreBookkeeping bookkeeping;
  /// Names of the named settings whose stored value was refused and replaced
  /// by its default.
  std::vector<std::string> setting_warnings;
  /// Sentences about files that could not be read and what was kept instead.
  std::vector<std::string> notices;
  /// The length of the workspace text that was loaded (0: none), which the
  /// first save's text will be close to.
  std::size_t workspace_bytes = 0;
};

/// Reads workspace.json and settings.json from the data folder, with the
/// built-in skills of `skills_dir` merged in. A damaged workspace.json is set
/// aside as a recovery copy and the last good copy (.bak) is used where one
/// exists. Fails only when a file cannot be read or set aside at all.
std::expected<LoadedWorkspace, common::CoreError> load_workspace(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& skills_dir);

struct StoreDocuments {
  std::string workspace_json;
  std::string settings_json;
};

/// The texts of workspace.json and settings.json for the workspace as it is;
/// touches no file. `expected_bytes` (the last save's size, say) spares the
/// text's regrowth.
std::expected<StoreDocuments, common::CoreError> encode_store_documents(const WorkspaceState& workspace,
                                                                        const StoreBookkeeping& bookkeeping,
                                                                        std::size_t expected_bytes = 0);

/// The size of the pieces in which save_store_records writes workspace.json.
inline constexpr std::size_t kStorePieceBytes = 1 << 20;

/// Encodes the records and writes both documents as save_store_documents
/// does, with workspace.json's text written in pieces of about
/// `piece_bytes` while it is made, so that the whole text is never held:
/// the same bytes as encode_store_documents gives. An encoding failure
/// gives its error, with the previous workspace.json kept as after a failed
/// write. `workspace_bytes`, when given, gets the workspace text's length
/// once all of it was written. Blocking.
std::expected<StoreSaveOutcome, common::CoreError> save_store_records(
    const std::filesystem::path& data_dir, const WorkspaceState& workspace, const StoreBookkeeping& bookkeeping,
    std::optional<std::int64_t> changed_at_ms, const StoreSaveControl& control = {},
    std::size_t* workspace_bytes = nullptr, std::size_t piece_bytes = kStorePieceBytes);

/// What a save writes, taken together while the workspace cannot change: a
/// copy of the records (the chats' messages shared with them until either
/// side changes) and of the bookkeeping, encoded after that.
struct StoreSnapshot {
  WorkspaceState workspace;
  StoreBookkeeping bookkeeping;
};

/// The snapshot of the workspace as it is; fails (as encoding does) when
/// the copy cannot be made.
std::expected<StoreSnapshot, common::CoreError> snapshot_store(const WorkspaceState& workspace,
                                                              const StoreBookkeeping& bookkeeping);

/// What the core holds beside the workspace for the state view; seen, not
/// copied, while the view is written.
struct StateViewInputs {
  std::string_view app_version;
  std::span<const std::string> setting_warnings;
  std::span<const std::string> storage_notices;
  /// Written as "runningChats" when given (the "state" command's view).
  const std::vector<std::string>* running_chats = nullptr;
};

/// The most bytes of written messages the state view shows of the open
/// chat, and a page of a chat's older messages holds.
inline constexpr std::size_t kShownMessageBytes = std::size_t{2} << 20;

/// Where the newest of `messages` before `end` that fit `budget` bytes of
/// their written form (with the commas between them) begin: at least the one
/// before `end` when there is one, however long it is; `end` when it is 0.
std::size_t newest_messages_from(std::span<const Message> messages, std::size_t end,
                                 std::size_t budget = kShownMessageBytes);

/// The state the front end receives: the workspace in its written form with
/// "appVersion", "settingWarnings" and "storageNotices" (and "runningChats"
/// when given) added. An extra workspace member of one of these names gives
/// way to the view's own. It is bounded by what a page shows: every chat
/// keeps its members, but only the open chat ("activeChatId") shows
/// messages under "messages", its newest within kShownMessageBytes; every
/// chat says beside them how many it holds ("messageCount"). The older ones
/// and the other chats' are read by their own requests.
boost::json::object build_state_view(const WorkspaceState& workspace, const StateViewInputs& inputs);
/// The same view written straight from the records as JSON text, member for
/// member as `build_state_view` followed by the JSON writer.
std::string write_state_view(const WorkspaceState& workspace, const StateViewInputs& inputs);
/// `write_state_view` appended to `out`; with a limit, false (and `out` as
/// it was) when the view would pass `limit` bytes.
bool append_state_view(std::string& out, const WorkspaceState& workspace, const StateViewInputs& inputs,
                       std::size_t limit = std::string::npos);
/// Whether `write_state_view` would be at most `limit` bytes, found without
/// keeping the text: written through a small buffer and counted, up to the limit.
bool state_view_fits(const WorkspaceState& workspace, const StateViewInputs& inputs, std::size_t limit);

}  // namespace brackmoor::core
