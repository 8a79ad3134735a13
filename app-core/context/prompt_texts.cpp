/*
 * Formats stored JSON records as plain text: a multi-line block for an image with its description
 * and OCR result, and a single line for a cloud attachment. Both functions read members leniently,
 * so a missing member or a record that is not an object still yields text, with fallback words
 * where one is defined.
 */
#include "app-core/context/prompt_texts.h"

#include "common/json/json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace brackmoor::core {
namespace {

namespace cj = common::json;

constexpr std::string_view kNoDescriptionModel = "not available";
constexpr std::string_view kNoDescription = "(not yet available)";
constexpr std::string_view kNoOcrText = "(no text detected)";
constexpr std::string_view kUnknownConfidence = "unknown";
constexpr std::string_view kExtractionNotesLead = "\nExtraction notes: ";
constexpr std::string_view kImageNoteSeparator = "; ";
constexpr std::string_view kCloudEditablePathLead = "; editable local path ";
constexpr std::string_view kCloudReadOnlyNote = "; temporary read-only reference";

// The member's text when it is a non-empty text, else the fallback.
std::string_view text_or(const bj::value& record, std::string_view key, std::string_view fallback) {
  // An empty text counts as missing, so a description stored as "" still shows the fallback.
  const std::string_view text = cj::text_member(record, key);
  return text.empty() ? fallback : text;
}

}  // namespace

std::string image_record_text(const bj::value& record) {
  std::string out = "[Image ";
  out += cj::text_member(record, "id");
  out += ": ";
  out += cj::text_member(record, "name");
  out += "; source: ";
  out += cj::text_member(record, "source");
  out += "; sha256: ";
  out += cj::text_member(record, "sha256");
  out += "]\nVisual description (";
  out += cj::text_member(record, "descriptionStatus");
  out += ", ";
  out += text_or(record, "descriptionModel", kNoDescriptionModel);
  out += "):\n";
  out += text_or(record, "description", kNoDescription);
  out += "\nOCR (";
  out += cj::text_member(record, "ocrStatus");
  out += ", English, confidence ";
  const bj::object* object = record.if_object();
  // The null check on object lets a record of another JSON type pass through as having no
  // confidence.
  const bj::value* confidence = object ? object->if_contains("ocrConfidence") : nullptr;
  if (confidence == nullptr || confidence->is_null()) {
    out += kUnknownConfidence;
  } else {
    // Written as JSON, so a number appears in its JSON form without being converted to text here
    // first.
    cj::write(out, *confidence);
  }
  out += "):\n";
  out += text_or(record, "ocrText", kNoOcrText);
  const bj::value* notes = object ? object->if_contains("notes") : nullptr;
  if (notes != nullptr && notes->is_array() && !notes->get_array().empty()) {
    out += kExtractionNotesLead;
    bool first = true;
    for (const bj::value& note : notes->get_array()) {
      // Entries that are not text are skipped before the separator is considered: "a", 3, "b"
      // gives "a; b".
      if (!note.is_string()) continue;
      if (!first) out += kImageNoteSeparator;
      first = false;
      out += note.get_string();
    }
  }
  return out;
}

std::string cloud_reference_line(const bj::value& attachment) {
  std::string out(cj::text_member(attachment, "name"));
  out += ": ";
  out += cj::text_member(attachment, "id");
  const bj::object* object = attachment.if_object();
  const bj::value* path = object ? object->if_contains("workingPath") : nullptr;
  // The type of this member alone decides the wording: a text marks the attachment as editable at
  // that path, while a missing, null or other value marks it as a read-only reference.
  if (path != nullptr && path->is_string()) {
    out += kCloudEditablePathLead;
    out += path->get_string();
  } else {
    out += kCloudReadOnlyNote;
  }
  return out;
}

}  // namespace brackmoor::core
