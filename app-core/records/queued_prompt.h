// A prompt waiting in a chat's queue.
#pragma once

#include "common/json/record_reader.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

namespace bj = boost::json;

struct QueuedPrompt {
  std::string id;                      ///< "id"
  std::string prompt;                  ///< "prompt": the prompt text
  std::vector<std::string> image_ids;  ///< "imageIds": attached image records
  std::vector<std::string> file_ids;   ///< "fileIds": attached file records
  bj::array attachment_names;          ///< "attachmentNames": each as the JSON value it was given as
  bool steering = false;               ///< "steering": deliver into the running turn
  std::string at;                      ///< "at": when it was queued
  /// Members the record does not name, in stored order.
  bj::object extra;
  friend bool operator==(const QueuedPrompt&, const QueuedPrompt&) = default;
};

enum class QueuedPromptField {
  Id,
  Prompt,
  ImageIds,
  FileIds,
  AttachmentNames,
  Steering,
  At,
  Extra,  ///< any other key
};

/// The field named by `key`, compared exactly.
QueuedPromptField queued_prompt_field_index(std::string_view key);
/// Every field always (steering also when false), then the extra members.
bj::object queued_prompt_to_value(const QueuedPrompt& prompt);
/// The same members, into either form of record_fields.h.
template <class Fields>
void write_queued_prompt_fields(Fields& out, const QueuedPrompt& prompt);
/// Reads a queued prompt; "id" and "prompt" are required.
common::json::RecordResult<QueuedPrompt> queued_prompt_from_value(const bj::value& value,
                                                                  const common::json::RecordPath& path = {});
common::json::RecordResult<QueuedPrompt> queued_prompt_from_value(bj::value&& value,
                                                                  const common::json::RecordPath& path = {});

}  // namespace brackmoor::core
