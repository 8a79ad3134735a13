// How project memories are learned: from user messages that state a
// decision, preference, outcome or handoff in a fixed form; from exact
// quotes of chat messages; and from observed operations of commands. None
// of them brings back a text the user removed.
#pragma once

#include "common/errors/core_error.h"
#include "records/chat_search/chat_indexer.h"

#include <boost/json/fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::common::sqlite {
class Connection;
}

namespace brackmoor::records {

inline constexpr std::string_view kMemoryQuoteMissingText = "Memory requires an exact existing source quote";
inline constexpr std::string_view kMemoryRemovedText = "That removed memory will not be relearned automatically";
inline constexpr std::string_view kObservedOperationInvalidText = "Invalid observed operation";

/// The kind a statement's opening phrase gives it, or none.
std::optional<std::string_view> kind_from_prefix(std::string_view text);
/// Whether a text opens like a question or an example.
bool looks_like_question(std::string_view text);

/// Offers one user message of a project chat to automatic learning; learns
/// it (at the message's own time) when it is a short plain statement of a
/// known kind that was neither learned before nor removed. Writes inside the
/// caller's transaction; only database failures are errors.
common::Status learn_from_user_message(common::sqlite::Connection& connection, std::string_view project_id,
                                       std::string_view chat_id, std::string_view chat_title,
                                       std::string_view message_id, std::string_view text,
                                       std::string_view message_time);

/// The chat indexer's learner: offers each indexed user message of a
/// project chat to `learn_from_user_message`.
UserMessageLearner user_message_learner();

/// Keeps an exact quote of an indexed user or assistant message ("source":
/// "chatId", "messageId", "quote") as a learned memory; the same quote of
/// the same message answers {"id", "existing": true}.
common::Result<boost::json::object> save_project_memory_from_quote(common::sqlite::Connection& connection,
                                                                   std::string_view project_id,
                                                                   const boost::json::object& request);

/// Keeps one memory per observed command and kind: {"learningDisabled":
/// true} while learning is off, {"userChoicePreserved": true, "id"} over a
/// record the user made or removed, {"id", "existing": true} for the same
/// observation, else the record written (superseding a changed one).
common::Result<boost::json::object> learn_observed_operation(common::sqlite::Connection& connection,
                                                             std::string_view project_id,
                                                             const boost::json::object& request);

}  // namespace brackmoor::records
