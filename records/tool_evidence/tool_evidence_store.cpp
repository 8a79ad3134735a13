// The store handle and the JSON forms of a summary and of a page.
#include "records/tool_evidence/tool_evidence_store.h"

#include <boost/json/object.hpp>

namespace brackmoor::records {

boost::json::object ToolEvidenceSummary::to_json() const {
  boost::json::object out;
  // Matches the nine members added below, so the table is allocated once; raise it when adding a
  // member.
  out.reserve(9);
  out.emplace("id", id);
  out.emplace("chatId", chat_id);
  out.emplace("tool", tool);
  out.emplace("at", at);
  out.emplace("characters", characters);
  out.emplace("originalCharacters", original_characters);
  out.emplace("truncated", truncated);
  out.emplace("preview", preview);
  out.emplace("sha256", sha256);
  return out;
}

boost::json::object ToolEvidencePage::to_json() const {
  boost::json::object out;
  out.reserve(8);
  out.emplace("id", id);
  // tool and at are JSON values, copied as they are, so a null goes out as null and not as an
  // empty string.
  out.emplace("tool", tool);
  out.emplace("at", at);
  out.emplace("offset", offset);
  // The key is written either way: a reader knows the last page by a null nextOffset, not by a
  // missing key.
  if (next_offset) {
    out.emplace("nextOffset", *next_offset);
  } else {
    out.emplace("nextOffset", nullptr);
  }
  out.emplace("totalCharacters", total_characters);
  out.emplace("truncatedAtStorage", truncated_at_storage);
  out.emplace("content", content);
  return out;
}

ToolEvidenceStore::ToolEvidenceStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

}  // namespace brackmoor::records
