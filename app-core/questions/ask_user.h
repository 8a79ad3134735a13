// Putting a question set to the user and waiting for the answers: the
// request shown to the front end, its pending entry in the run state, and
// the wait that ends with the answers, the user's dismissal, the work's
// cancellation or the clearing of every user wait.
#pragma once

#include "app-core/cancel/cancel.h"
#include "app-core/core/core_names.h"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace brackmoor::core {

class AppCore;

inline constexpr const char* kDefaultAssistantName = "Your assistant";
inline constexpr const char* kNeedsInputSuffix = " needs your input";
inline constexpr const char* kUnknownProjectName = "Project";
inline constexpr const char* kUnknownChatName = "Chat";
/// The details shown with a question set are cut to this many characters.
inline constexpr std::size_t kQuestionDetailsCharacters = 6'000;

/// Shows the provider's question set (`request`, its "questions") for the
/// chat and waits for the user. The answers object (question text -> answer
/// text), or none when the user dismissed it, the scope was cancelled or the
/// waits were cleared; Locked while the app is locked, Cancelled when the
/// scope already is, Invalid with the refusal of a bad set. Await it on a
/// strand: the wait races the answer against the scope.
Task<Result<std::optional<bj::object>>> ask_user_questions(std::shared_ptr<AppCore> core, std::string chat_id,
                                                            std::string title, std::string details,
                                                            bj::object request, CancelHandle cancel,
                                                            bool allow_custom);

}  // namespace brackmoor::core
