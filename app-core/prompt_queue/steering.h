// Steering the running turn of a chat: a Claude Code turn is redirected to
// a prompt put at the front of the queue; a Codex turn takes the text live
// through its steering handle; every other provider refuses.
#pragma once

#include "app-core/core/core_names.h"

#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <string>

namespace brackmoor::core {

class AppCore;
class SteeringHandle;
struct QueuedPrompt;

inline constexpr const char* kSteerTurnFinishedText = "The turn has finished. Send this as the next message.";
inline constexpr const char* kSteerPreparingText =
    "Wait for the current preparation step to finish, or leave this prompt queued.";
inline constexpr const char* kSteerNotQueuedText = "This prompt is no longer queued.";
inline constexpr const char* kSteerTextOnlyText = "Queue attached files for the next turn. Steering supports text only.";
inline constexpr const char* kSteerCodexNotReadyText =
    "Codex is not ready to receive steering yet. Queue the message instead.";
inline constexpr const char* kSteerInFlightText = "A steering message is already being delivered.";
inline constexpr const char* kSteerUnsupportedText = "This provider supports queued follow-ups, not live steering.";
inline constexpr const char* kSteerNotReadyText = "The active conversation is not ready for steering.";

/// The "steer-prompt" work for an existing project chat: true when the
/// running Codex turn took the text, false when the Claude Code turn was
/// redirected (the prompt waits at the queue's front). Nothing is changed
/// when it fails before the redirect or the delivery.
Task<Result<bool>> queue_or_steer_prompt(std::shared_ptr<AppCore> core, std::string chat_id, boost::json::object args);

/// Records the steering message in the chat and the running answer, hands
/// the text to `channel` and keeps or removes every trace of it by the
/// outcome; `queued` is the queued prompt the text came from.
Task<Result<bool>> deliver_live_steering(std::shared_ptr<AppCore> core, std::string chat_id, std::string text,
                                         std::shared_ptr<SteeringHandle> channel, std::optional<QueuedPrompt> queued);

}  // namespace brackmoor::core
