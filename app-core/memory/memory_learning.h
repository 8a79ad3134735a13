// A model's request to remember an exact passage of a message of a visible
// chat of the project: the passage must really be there, and an
// assistant's words never become the user's decisions or outcomes.
#pragma once

#include "app-core/core/core_names.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace brackmoor::core {

class AppCore;

inline constexpr std::string_view kLearnQuoteBoundsText = "Supply a bounded exact source quote";
inline constexpr std::string_view kLearnSourceUnavailableText = "Source unavailable";
inline constexpr std::string_view kLearnSourceNotVisibleText = "Source must be a visible chat in this project";
inline constexpr std::string_view kLearnQuoteAbsentText = "The exact quote is not present in that source";
inline constexpr std::string_view kLearnSourceNotCompletedText = "Source is not a completed conversation message";
inline constexpr std::string_view kLearnAssistantClaimText =
    "Assistant claims cannot become user-approved decisions or outcomes";

/// Learns the quote ("chatId" or the chat itself, "messageId", "quote",
/// "kind", …) through the host's "learn"; a success sends
/// "project-memory-changed".
Task<Result<bj::value>> learn_project_memory(AppCore& core, std::string chat_id, bj::object args);

}  // namespace brackmoor::core
