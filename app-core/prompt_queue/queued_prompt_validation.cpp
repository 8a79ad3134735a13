/*
 * Turns a command's JSON arguments into a queued prompt and places it in the chat's queue. The
 * text, the attachment ids and their counts are checked before the queue is touched, and the first
 * check that fails decides the error. Attachment names and the steering flag are read leniently:
 * unusable values are dropped or count as false. No lock is taken here; the send task and steering
 * call in from inside with_workspace, because the chat is edited in place.
 */
#include "app-core/prompt_queue/queued_prompt_validation.h"

#include "app-core/prompt_queue/prompt_queue_edits.h"
#include "common/errors/internal_failure.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "common/text/time.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <optional>

namespace brackmoor::core {

namespace queued_prompt_reading {

/// Absent or null: no ids; a list of strings: those; anything else: none at all.
std::optional<std::vector<std::string>> attachment_ids(const bj::object& args, std::string_view key) {
  const bj::value* value = args.if_contains(key);
  if (!value || value->is_null()) return std::vector<std::string>();
  const bj::array* items = value->if_array();
  if (!items) return std::nullopt;
  // Must come before collect_json_strings, which treats a non-string item as an internal failure
  // rather than as bad input.
  if (!std::all_of(items->begin(), items->end(), [](const bj::value& item) { return item.is_string(); })) {
    return std::nullopt;
  }
  return collect_json_strings(*items);
}

}  // namespace queued_prompt_reading

Result<std::string> read_queued_prompt_text(const bj::value* value) {
  const bj::string* text = value ? value->if_string() : nullptr;
  if (text) {
    const std::string_view given(*text);
    const std::string_view trimmed = common::text::trim(given);
    // The limit applies to the untrimmed text: 100,000 letters plus one trailing space is 100,001
    // and refused, though the trimmed text would fit.
    if (!trimmed.empty() && common::text::count_scalars(given) <= kMaxQueuedPromptChars) {
      return std::string(trimmed);
    }
  }
  return std::unexpected(CoreError::invalid(kQueuedPromptLengthText));
}

Result<QueuedPrompt> validate_queued_prompt(Chat& chat, const bj::object& args, bool at_front) {
  auto prompt = read_queued_prompt_text(args.if_contains("prompt"));
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  auto image_ids = queued_prompt_reading::attachment_ids(args, "imageIds");
  auto file_ids = queued_prompt_reading::attachment_ids(args, "fileIds");
  if (!image_ids || !file_ids) return std::unexpected(CoreError::invalid(kInvalidAttachmentsText));
  if (image_ids->size() > kMaxQueuedImages || file_ids->size() > kMaxQueuedFiles) {
    return std::unexpected(CoreError::invalid(kAttachmentCountText));
  }

  // Names are matched against images and files together, so both id lists are joined by copy here,
  // before they are moved into the entry.
  std::vector<std::string> attached = *image_ids;
  attached.insert(attached.end(), file_ids->begin(), file_ids->end());
  const bj::value* names = args.if_contains("attachmentNames");
  const bj::array* name_list = names ? names->if_array() : nullptr;
  bj::array kept_names = name_list ? filter_attachment_names(*name_list, attached, kMaxAttachmentNames) : bj::array();

  std::vector<QueuedPrompt>& queue = prompt_queue_mut(chat);
  // Checked before inserting, so a queue of 19 grows to 20 and the next prompt is refused, also
  // when it is meant for the front.
  if (queue.size() >= kMaxQueuedPrompts) return std::unexpected(CoreError::invalid(kQueueFullText));

  const bj::value* steering = args.if_contains("steering");
  QueuedPrompt entry;
  entry.id = common::text::new_uuid_v4();
  entry.prompt = std::move(*prompt);
  entry.image_ids = std::move(*image_ids);
  entry.file_ids = std::move(*file_ids);
  entry.attachment_names = std::move(kept_names);
  // Only a JSON true counts; 1 or "true" gives false without an error.
  entry.steering = steering && steering->is_bool() && steering->get_bool();
  entry.at = common::text::now_rfc3339();
  if (at_front) {
    // Inserted as a copy, so that entry can still be returned with the same id and time.
    queue.insert(queue.begin(), entry);
  } else {
    queue.push_back(entry);
  }
  return entry;
}

std::vector<std::string> collect_json_strings(const bj::array& items) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const auto& item : items) {
    const bj::string* text = item.if_string();
    if (!text) common::fail_internal("a list checked to hold only strings holds something else");
    texts.emplace_back(*text);
  }
  return texts;
}

bj::array filter_attachment_names(const bj::array& names, const std::vector<std::string>& attached_ids,
                                  std::size_t limit) {
  bj::array kept;
  for (const auto& entry : names) {
    // Counts kept entries, not those read: with a limit of 12, three malformed entries followed by
    // twelve good ones still yield twelve. An id listed twice is kept twice and uses two places.
    if (kept.size() >= limit) break;
    const bj::object* fields = entry.if_object();
    if (!fields) continue;
    const bj::value* id = fields->if_contains("id");
    const bj::value* name = fields->if_contains("name");
    if (!id || !id->is_string() || !name || !name->is_string()) continue;
    const std::string_view id_text(id->get_string());
    if (std::find(attached_ids.begin(), attached_ids.end(), id_text) == attached_ids.end()) continue;
    // Built anew with two fields, so anything else the caller sent in the entry is not stored.
    bj::object out;
    out["id"] = id->get_string();
    out["name"] = common::text::truncate_scalars(name->get_string(), kMaxAttachmentNameChars);
    kept.push_back(std::move(out));
  }
  return kept;
}

}  // namespace brackmoor::core
