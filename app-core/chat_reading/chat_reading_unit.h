// Reading chats past the state view, which shows only the open chat's
// newest messages (workspace_store.h): a chat's older messages a page at a
// time, find in a chat over its messages a page does not hold, the pictures
// and files of all of a chat's messages, and the search across every chat.
#pragma once

#include "app-core/core/core_feature.h"
#include "app-core/core/unit.h"

#include <cstddef>

namespace brackmoor::core {

inline constexpr const char* kMessageNotFoundText = "Message not found.";
/// The most messages with hits a "chat-find" answer names.
inline constexpr std::size_t kFindHitMessages = 10'000;
/// The most chats a "search-chats" answer holds, and the hits of each.
inline constexpr std::size_t kSearchChats = 50;
inline constexpr std::size_t kSearchHitsPerChat = 3;

/// "chat-messages" {chatId, before?}: {"messages", "messageCount"}, the
/// newest of the chat's messages before the message "before" (all of them
/// without it) that fit kShownMessageBytes, oldest first, and how many the
/// chat holds.
/// "chat-find" {chatId, query, before?}: {"hits": [{messageId, occurrences}],
/// "more"}, for the messages before "before" (all without it), oldest first,
/// each that holds the query in what its row shows; "more" when the answer
/// stopped at kFindHitMessages.
/// "chat-attachments" {chatId}: {"attachments"}, every picture and file
/// record (an object with a text "id") the chat's messages carry, once each,
/// oldest first.
/// "search-chats" {query}: {"groups": [{chatId, hits: [{messageId, role,
/// excerpt}], more}], "capped"}: the chats a person sees, newest first,
/// whose messages hold the query in their text as it reads (the titles are
/// the page's own to search), each with its first kSearchHitsPerChat hits
/// (one a message) and whether it holds more, up to kSearchChats chats;
/// "capped" when more chats hold it.
Unit chat_reading_unit();

/// The feature "chat reading" among the engine's units.
CoreFeature chat_reading_feature();

}  // namespace brackmoor::core
