// Reading a new queued prompt from a command's arguments: its text and
// attachment limits, and its place in the chat's queue.
#pragma once

#include "app-core/core/core_names.h"
#include "app-core/records/chat.h"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace brackmoor::core {

inline constexpr const char* kQueuedPromptLengthText = "Enter a message of up to 100,000 characters.";
inline constexpr const char* kInvalidAttachmentsText = "Invalid attachments.";
inline constexpr const char* kAttachmentCountText = "Attach up to four images and eight text files per message.";
inline constexpr const char* kQueueFullText = "This chat already has 20 queued prompts.";

/// Characters (code points) a prompt may have, white space around it included.
inline constexpr std::size_t kMaxQueuedPromptChars = 100'000;
inline constexpr std::size_t kMaxQueuedImages = 4;
inline constexpr std::size_t kMaxQueuedFiles = 8;
/// Attachment names kept with one prompt; the rest are dropped.
inline constexpr std::size_t kMaxAttachmentNames = 12;
/// Characters of an attachment name that are kept.
inline constexpr std::size_t kMaxAttachmentNameChars = 200;
inline constexpr std::size_t kMaxQueuedPrompts = 20;

/// The prompt's text trimmed of Unicode white space when the value is a
/// string of 1 to 100,000 characters (counted before trimming) that is not
/// blank; else Invalid kQueuedPromptLengthText.
Result<std::string> read_queued_prompt_text(const bj::value* value);

/// Checks the arguments ("prompt", "imageIds", "fileIds",
/// "attachmentNames", "steering") in that order, then the room in the
/// chat's queue, and puts the new prompt first or last. Answers a copy of
/// what was stored; a refusal changes nothing.
Result<QueuedPrompt> validate_queued_prompt(Chat& chat, const bj::object& args, bool at_front);

/// The string items of a list that holds only strings, in order.
std::vector<std::string> collect_json_strings(const bj::array& items);

/// The entries {"id", "name"} whose id is one of `attached_ids` and whose
/// name is text, the name cut to 200 characters; at most `limit` of them.
bj::array filter_attachment_names(const bj::array& names, const std::vector<std::string>& attached_ids,
                                  std::size_t limit);

}  // namespace brackmoor::core
