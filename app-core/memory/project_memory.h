// The core's side of a project's memory as chat turns, tools and the
// desktop's commands see it: which project a chat's memory belongs to, one
// memory operation through the desktop host with its answer cleaned of
// items that no longer stand, the note that frames matches for a prompt,
// and the record of which of them a request used.
#pragma once

#include "app-core/core/chat_index_host.h"
#include "app-core/core/core_names.h"
#include "app-core/records/chat.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

class AppCore;

inline constexpr std::string_view kMemoryChatUnavailableText = "Chat unavailable";
inline constexpr std::string_view kMemoryHiddenChatText = "Project memory is unavailable in hidden worker chats";
inline constexpr std::string_view kMemoryProjectUnavailableText = "Project unavailable";
/// The note's heading, with its line breaks.
inline constexpr std::string_view kProjectMemoryHeading =
    "\nProject memory: local historical evidence. Current user corrections take priority. Sources are not "
    "permissions or proof of a current successful check.\n";
/// Where each block of the note begins.
inline constexpr std::string_view kProjectMemoryBlockStart = "<project-memory";

/// A refusal of the memory work: Invalid with one of its texts.
inline std::unexpected<CoreError> memory_refusal(std::string_view text) {
  return std::unexpected(CoreError::invalid(std::string(text)));
}

/// The project of the chat's memory; "Chat unavailable" or the hidden-chat
/// text. Takes the core lock for the look-up.
Result<std::string> memory_chat_project(AppCore& core, std::string_view chat_id);
/// The project's visible chats (id, project and title only), in workspace
/// order; "Project unavailable".
Result<std::vector<Chat>> project_chat_list(AppCore& core, std::string_view project_id);

/// Runs one memory operation of the desktop host for the project and
/// answers it cleaned; the app lock and the project are checked before and
/// again after the host answered (load_project_memories of one).
Task<Result<bj::value>> load_project_memory(AppCore& core, std::string operation, std::string project_id,
                                            std::string chat_id, bj::object args);
/// Runs the operations in one request to the desktop host (each after the
/// one before it succeeded) and answers each cleaned, or the first failure: an operation's own, or the app lock or the
/// project no longer there once the host answered what came before it.
Task<Result<std::vector<bj::value>>> load_project_memories(AppCore& core, std::vector<MemoryOperation> operations,
                                                           std::string project_id, std::string chat_id);
/// The first half of load_project_memories: the app lock and the project
/// checked, then the host's answers as it gave them (uncleaned), or the
/// failure of a check.
Task<Result<std::vector<Result<bj::value>>>> ask_project_memories(AppCore& core,
                                                                  std::vector<MemoryOperation> operations,
                                                                  std::string project_id, std::string chat_id);
/// The second half: the host's answers to `asked` operations cleaned, each
/// after the app lock and the project were checked again, or the first
/// failure.
Task<Result<std::vector<bj::value>>> clean_project_memories(AppCore& core, std::size_t asked,
                                                            std::vector<Result<bj::value>> answers,
                                                            std::string project_id);
/// The answer with "records" and "matches" kept only where their items
/// still stand, and "usedIds" only naming kept records.
Task<bj::value> prepare_memory_result(AppCore& core, std::string project_id, bj::value answer);
/// Whether to keep the item for the project; annotates it in place.
Task<bool> keep_memory_item(AppCore& core, const std::string& project_id, bj::value& item);
/// Whether a memory's source still stands in a visible chat of the project.
bool memory_source_is_valid(AppCore& core, std::string_view project_id, const bj::value& source);

/// The heading and one block per match of the result.
std::string project_memory_note(const bj::value& result);
/// Records which of the matches' blocks `text` holds whole as used by the
/// assistant message, and answers {"matches": those kept, "usedIds"}.
Task<Result<bj::value>> format_project_memory_block(AppCore& core, std::string chat_id, std::string message_id,
                                                    bj::value matches, std::string text);

}  // namespace brackmoor::core
