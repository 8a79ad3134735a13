// The texts a turn hands its model besides the conversation: a message as
// the model sees it, transcript entries, the compacted history, retrieved
// messages, saved-result references, and the small selections turn
// preparation and the known-failure checks work on. Pure functions of chat
// data and JSON values: no locks, no waits, no failures.
#pragma once

#include "app-core/core/subagent_service.h"
#include "app-core/records/chat.h"
#include "app-core/records/message.h"
#include "app-core/records/project.h"
#include "app-core/records/skill.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

class TurnNeighbours;

/// The message's "internalPrompt" when that is a text (also empty), else its content.
std::string message_prompt_text(const Message& message);

/// {"id", "role", "content"} of a user or assistant message without an
/// error and with non-blank content; the content is the prompt text with
/// the collected answers, cloud file references and saved-result references
/// appended where they apply. Nothing for any other message.
std::optional<bj::object> transcript_entry(const Message& message);

/// The JSON form of each job, in order (null where a job cannot be written).
bj::array jobs_to_json(TurnNeighbours& neighbours, const std::vector<SubagentJobSnapshot>& jobs);

/// For each key in order: the text under it, else the "message" text of an
/// object under it, else nothing.
std::vector<std::string> command_output_texts(const bj::value& result, std::span<const std::string_view> keys);

/// A chat of the project that a user works in.
struct ProjectUserChat {
  std::string id;
  std::string title;
  friend bool operator==(const ProjectUserChat&, const ProjectUserChat&) = default;
};

/// The project's chats that are neither internal agent, internal native nor
/// Multi-Model worker chats, in chat order.
std::vector<ProjectUserChat> project_user_chats(const std::vector<Chat>& chats, const Project& project);

/// "scope" is "project" and "projectId" is a text equal to the project id.
bool is_project_specific(const bj::value& specific, std::string_view project_id);

/// The sort key that puts the built-in project review skill first: false
/// for it, true for every other skill.
bool review_skill_order(const Skill& skill);

/// The history context text that stands for a compacted history: the last
/// user requests up to the compaction point, then the working summary; empty
/// without a summary.
std::string compaction_history_text(const Chat& chat);

/// Each message's "content" text, or its content array's "text" parts
/// joined by line breaks, else the empty text.
std::vector<std::string> message_content_texts(const bj::array& messages);

/// Each entry reduced to {"role", "content"}.
bj::array role_content_messages(std::span<const bj::object> entries);

/// The entries' text ids, then the user and the assistant message ids.
std::vector<std::string> transcript_message_ids(std::span<const bj::object> entries, std::string_view user_message_id,
                                                std::string_view assistant_message_id);

/// A retrieval hit framed as a <chat-message> block.
std::string retrieved_message_block(const bj::object& hit);
/// "[messageId] role: " and the first 200 characters of the hit's content.
std::string retrieved_message_line(const bj::object& hit);
/// The hits' "messageId" values (null where missing).
bj::array retrieved_message_ids(const bj::array& hits);

/// "tool: id" of a saved tool result reference.
std::string tool_result_reference_line(const bj::value& reference);

}  // namespace brackmoor::core
