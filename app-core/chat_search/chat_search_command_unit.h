// The search of one chat's messages as a unit: the front end's
// "chat-search", answered by the chat index.
#pragma once

#include "app-core/core/core_feature.h"
#include "app-core/core/unit.h"

namespace brackmoor::core {

/// "chat-search": the chat index's matches for "query" in the known chat "chatId".
Unit chat_search_command_unit();

/// The feature "chat search command" among the engine's units.
CoreFeature chat_search_feature();

}  // namespace brackmoor::core
