// Review report and finding inputs: the text rule every field of the board
// obeys, the checks and normal forms of a report request, a finding with its
// evidence, the reviewer and the verification record, and the canonical
// texts whose SHA-256 recognises an item a project already holds. Pure
// functions: nothing here reads or writes a store.
#pragma once

#include "common/errors/core_error.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::records {

/// A value of the board, or the one sentence that refuses it.
template <class T>
using WorkResult = common::Result<T>;

inline constexpr std::string_view kInvalidReportActorText = "Invalid report actor.";
inline constexpr std::string_view kTooManyFindingsText = "A review report supports up to 40 findings.";
inline constexpr std::string_view kTooManyItemRefsText = "Link at most 100 existing Action Item references.";
inline constexpr std::string_view kInvalidFindingText = "Invalid finding.";
inline constexpr std::string_view kInvalidSeverityText = "Severity must be P0, P1, P2 or P3.";
inline constexpr std::string_view kInvalidKindText = "Action Item kind must be task, bug or feature.";
inline constexpr std::string_view kTooManyEvidenceText = "Supply at most 12 evidence entries.";
inline constexpr std::string_view kInvalidEvidenceEntryText = "Invalid evidence entry.";
inline constexpr std::string_view kEvidencePathText = "Evidence file paths must stay relative to the project.";
inline constexpr std::string_view kEvidenceLocationText = "Evidence needs a project path or source reference.";
inline constexpr std::string_view kEvidenceLinesText = "Evidence lines must be positive integers.";
inline constexpr std::string_view kEvidenceRangeText = "Evidence line range is invalid.";
inline constexpr std::string_view kInvalidReviewerText = "Invalid reviewer metadata.";
inline constexpr std::string_view kInvalidVerificationText = "Invalid verification record.";
inline constexpr std::string_view kTooManyVerificationRefsText =
    "Supply at most 20 verification evidence references.";
inline constexpr std::string_view kInvalidNormalizedEvidenceText = "Invalid normalized evidence.";

inline constexpr std::size_t kMaxReportFindings = 40;
inline constexpr std::size_t kMaxItemRefs = 100;
inline constexpr std::size_t kMaxEvidenceEntries = 12;
inline constexpr std::size_t kMaxVerificationRefs = 20;

/// A checked review report request, ready to be stored.
struct ReviewReportInput {
  std::string project_id;                ///< trimmed, 1–200 characters
  std::string chat_id;                   ///< trimmed, empty when not given
  std::string title;                     ///< trimmed, 1–180 characters
  std::string summary;                   ///< trimmed, empty when not given
  std::string actor;                     ///< "user" or "model"
  std::vector<boost::json::object> findings;  ///< normalized findings, in request order
  std::vector<std::string> item_refs;    ///< existing items to link, trimmed, duplicates kept
  std::optional<std::string> previous_report_ref;
  std::optional<std::string> request_id;
  std::optional<boost::json::object> reviewer;  ///< {"provider", "model", "mode"}
};

/// The five item statuses in their fixed order; the first three are active.
inline constexpr std::string_view kItemStatuses[] = {"open", "in_progress", "blocked", "fixed", "dismissed"};
/// Whether `status` is one of the five, exactly.
bool is_item_status(std::string_view status);

/// Appends the compact JSON text of `object`'s member `key`, or null when missing.
void append_member_json(std::string& out, const boost::json::object& object, std::string_view key);

/// "{label} must be nonempty text up to {max} characters." (required) or
/// "{label} must be text up to {max} characters.".
std::string text_rule_message(std::string_view label, std::size_t max, bool required);

/// The text rule: at most `max` characters counted before trimming, not
/// blank when required; the trimmed text.
WorkResult<std::string> validate_text_value(std::string_view text, std::string_view label, std::size_t max,
                                            bool required);

/// The member `key` through the text rule: absent or null gives "" for an
/// optional field, another kind is refused with the field's message.
WorkResult<std::string> read_text_field(const boost::json::object& object, std::string_view key,
                                        std::string_view label, std::size_t max, bool required);

/// One finding in its normal form: "title", "kind", "category", "severity",
/// "details", "evidence", "suggestedFix", "acceptance".
WorkResult<boost::json::object> normalize_finding(const boost::json::value& finding);

/// No reviewer for an absent value or null; else {"provider", "model", "mode"}.
WorkResult<std::optional<boost::json::object>> parse_reviewer_metadata(const boost::json::value* value);

/// {"summary", "evidenceRefs"} with the references trimmed and later repeats dropped.
WorkResult<boost::json::object> parse_verification_record(const boost::json::value& value);

/// "feature" or "bug" for exactly those categories, "task" for anything else.
std::string_view default_item_kind(const boost::json::value* category);

/// The canonical text of one evidence entry: path, line, endLine, excerpt, reference.
std::string evidence_entry_canonical_text(const boost::json::object& entry);
/// "[" the entries' canonical texts joined by "," "]"; refused when not an array.
WorkResult<std::string> evidence_canonical_text(const boost::json::value& evidence);

/// The 64 lower-case hex digits that recognise the finding's item in a
/// project: title (lower case, white space collapsed), category (lower
/// case), details and evidence, and the kind when it is not the default.
WorkResult<std::string> item_fingerprint(const boost::json::object& finding);

/// A whole review report request, checked in order.
WorkResult<ReviewReportInput> check_report_request(const boost::json::value& request);

}  // namespace brackmoor::records
