/*
 * Turns the JSON of saved tool results, file attachments and image attachments into plain text.
 * The functions keep no state and report no errors: a missing member leaves a gap or a fixed
 * fallback phrase in the text.
 */
#include "records/chat_search/index_summaries.h"

#include "common/json/json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
using common::json::text_member;

/// The member's text, or `fallback` when it is missing, not a text or empty.
std::string_view text_or_default(const bj::object& object, std::string_view key, std::string_view fallback) {
  // The view points into `object` or `fallback`, so it must be used while both live; the callers
  // append it at once.
  const std::string_view text = text_member(object, key);
  return text.empty() ? fallback : text;
}

}  // namespace

std::string tool_result_summary(const bj::object& result) {
  const bj::value* truncated = result.if_contains("truncated");
  // Only a real boolean true counts. A missing member or the text "true" gives "storage capped:
  // no".
  const bool capped = truncated != nullptr && truncated->is_bool() && truncated->get_bool();
  std::string summary = "Saved tool result ";
  summary += text_member(result, "id");
  summary += ": ";
  summary += text_member(result, "tool");
  summary += '\n';
  summary += text_member(result, "preview");
  summary += "\nUse read_tool_result for the saved original; storage capped: ";
  summary += capped ? "yes" : "no";
  return summary;
}

std::string file_attachment_summary(const bj::object& attachment) {
  const bj::value* cloud = attachment.if_contains("cloud");
  // Each kind is tested before its accessor is used, so a `cloud` that is not an object simply
  // means no mode.
  const bj::value* mode = cloud != nullptr && cloud->is_object() ? cloud->get_object().if_contains("mode") : nullptr;
  // Only the exact text "edit" selects the working copy wording with its project path. Any other
  // mode, or none, is described as a read-only attachment with its hash.
  const bool edit = mode != nullptr && mode->is_string() && mode->get_string() == "edit";
  std::string summary;
  if (edit) {
    summary = "[Cloud working copy ";
    summary += text_member(attachment, "id");
    summary += ": ";
    summary += text_member(attachment, "name");
    summary += "; local project path ";
    summary += text_member(attachment, "workingPath");
    summary += "]\n";
  } else {
    summary = "[Attached file ";
    summary += text_member(attachment, "id");
    summary += ": ";
    summary += text_member(attachment, "name");
    summary += "; SHA-256: ";
    summary += text_member(attachment, "sha256");
    summary += "; read-only user attachment, not a project path]\n";
  }
  // Both headers end in a newline, so the content starts on its own line.
  summary += text_member(attachment, "content");
  return summary;
}

std::string image_attachment_summary(const bj::object& attachment) {
  const bj::value* confidence = attachment.if_contains("ocrConfidence");
  std::string summary = "[Image ";
  summary += text_member(attachment, "id");
  summary += ": ";
  summary += text_member(attachment, "name");
  summary += "; source: ";
  summary += text_member(attachment, "source");
  summary += "; sha256: ";
  summary += text_member(attachment, "sha256");
  summary += "]\nVisual description (";
  summary += text_member(attachment, "descriptionStatus");
  summary += ", ";
  summary += text_or_default(attachment, "descriptionModel", "not available");
  summary += "):\n";
  summary += text_or_default(attachment, "description", "(not yet available)");
  summary += "\nOCR (";
  summary += text_member(attachment, "ocrStatus");
  summary += ", English, confidence ";
  // A confidence that is present is written out whatever its kind; only a missing one reads
  // "unknown".
  summary += confidence != nullptr ? common::json::to_string(*confidence) : std::string("unknown");
  summary += "):\n";
  summary += text_or_default(attachment, "ocrText", "(no text detected)");
  const bj::value* notes = attachment.if_contains("notes");
  if (notes != nullptr && notes->is_array()) {
    std::string joined;
    bool first = true;
    for (const bj::value& note : notes->get_array()) {
      // Skipped before `first` changes, so entries that are not texts leave no stray separator:
      // ["blurred", 3, "cropped"] becomes "blurred; cropped".
      if (!note.is_string()) continue;
      if (!first) joined += "; ";
      first = false;
      joined += note.get_string();
    }
    // An empty list, or one without texts, adds no "Extraction notes" line.
    if (!joined.empty()) {
      summary += "\nExtraction notes: ";
      summary += joined;
    }
  }
  return summary;
}

}  // namespace brackmoor::records
