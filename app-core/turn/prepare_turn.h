// Turning one chat message into a turn that is ready to run, in three
// steps: the chat's facts are read under the core lock; the tools and
// instructions are built from them without it, as they call the tool
// families, the subagent registry and the turn's neighbours; then one
// holding of the core and run locks checks the facts again (built anew
// when they changed) and adds the user message, the running assistant
// message, the chat's first title and the registered running turn.
#pragma once

#include "app-core/turn/turn_state.h"

#include <memory>
#include <string>
#include <vector>

namespace brackmoor::core {

inline constexpr const char* kChooseChatFirstText = "Choose a chat first.";
inline constexpr const char* kArchivedWorktreeText = "Restore this archived worktree before continuing its chats.";
inline constexpr const char* kConfigureModelFirstText = "Configure a provider and model first.";
inline constexpr const char* kTooManyFilesText = "Attach up to eight text files per message.";
inline constexpr const char* kTooManyImagesText = "Attach up to four images per message.";
inline constexpr const char* kWaitForUnlockText = "Wait until the app is unlocked and the update restart has finished.";
inline constexpr const char* kChatAlreadyWorkingText = "This chat is already working.";
inline constexpr const char* kNewChatTitle = "New chat";

/// A turn's tools and instructions built ahead of its preparation, from the
/// chat's facts and the host's environment as they were then: the queue
/// drain builds them while its save is written. The preparation takes them
/// only when it finds the same facts and is handed the same environment;
/// otherwise it builds anew.
struct TurnPrebuild;
struct TurnPrebuildDeleter {
  void operator()(TurnPrebuild* prebuild) const;
};
using PrebuiltTurn = std::unique_ptr<TurnPrebuild, TurnPrebuildDeleter>;

/// Builds the next turn of chat `chat_id` ahead; nothing when the chat's
/// facts refuse a turn now (its preparation then refuses it as before) or
/// when its build reads more than the facts (a chat of a model pair, whose
/// instructions name its subagent jobs).
PrebuiltTurn prebuild_turn(const std::shared_ptr<AppCore>& core, const std::string& chat_id,
                           const bj::value& host_environment);

/// Prepares the turn of one message. On success the chat ends with the new
/// user message and the running assistant message and the run state holds
/// the chat's running turn; on failure nothing changed. A chat that already
/// has a running turn is refused with "This chat is already working.".
Result<PreparedTurn> prepare_turn(const std::shared_ptr<AppCore>& core, const std::string& chat_id, std::string prompt,
                                  std::vector<std::string> image_ids, std::vector<std::string> file_ids,
                                  TurnOptions options, bj::value host_environment, std::string worklist_note,
                                  PrebuiltTurn prebuilt = {});

}  // namespace brackmoor::core
