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

/// Prepares the turn of one message. On success the chat ends with the new
/// user message and the running assistant message and the run state holds
/// the chat's running turn; on failure nothing changed. A chat that already
/// has a running turn is refused with "This chat is already working.".
Result<PreparedTurn> prepare_turn(const std::shared_ptr<AppCore>& core, const std::string& chat_id, std::string prompt,
                                  std::vector<std::string> image_ids, std::vector<std::string> file_ids,
                                  TurnOptions options, bj::value host_environment, std::string worklist_note);

}  // namespace brackmoor::core
