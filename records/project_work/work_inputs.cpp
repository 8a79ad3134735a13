/*
 * Checks JSON given for reports, findings, evidence, reviewers and verification records, and
 * rebuilds each as a fresh value that holds known keys only, with text trimmed and defaults filled
 * in. A report request passes each finding to normalize_finding, which passes each evidence entry
 * on in turn; nearly all text ends up in validate_text_value. The first failed check ends the call
 * with a storage error, so a caller gets a complete result or none. item_fingerprint hashes a
 * finding and relies on the normalized shape, so normalize_finding has to come first. Nothing is
 * kept between calls.
 */
#include "records/project_work/work_inputs.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/text/text.h"

#include <boost/json/array.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace brackmoor::records {

namespace bj = boost::json;

namespace work_inputs_detail {

// The limit for values that pass through string_only; other fields name their own limit at the
// call.
constexpr std::size_t kIdentifierMax = 200;

/// The four fields that take a string only: anything else, null included, is
/// refused as a required field would be.
WorkResult<std::string> string_only(const bj::value& value, std::string_view label) {
  // The message is the one validate_text_value gives for a required field, so a wrong type and a
  // blank string read alike to the caller.
  if (!value.is_string())
    return std::unexpected(common::CoreError::storage(text_rule_message(label, kIdentifierMax, true)));
  return validate_text_value(value.get_string(), label, kIdentifierMax, true);
}

/// A line number: a JSON integer from 1 to 2^63 - 1 (no fraction, no exponent).
std::optional<std::int64_t> positive_line(const bj::value& value) {
  // Boost.JSON parses 3.0 and 1e2 as doubles and integers above 2^63 - 1 as uint64, so the
  // is_int64 test turns all of these away. A value built in code from an unsigned type is refused
  // too, even when it is small.
  if (!value.is_int64() || value.get_int64() < 1) return std::nullopt;
  return value.get_int64();
}

/// Whether a model-given path leaves the project: read with "\" as "/", a
/// leading "/", a ".." segment, a NUL, or a drive letter's colon.
bool escapes_project(std::string_view path) {
  // The test is on the text alone and never looks at the file system. It is strict: "src/../a.cpp"
  // is refused although it would resolve inside the project, while "src/a..b" passes because ".."
  // has to be a whole segment.
  if (path.find('\0') != std::string_view::npos) return true;
  // A colon as the second character is enough, so "C:notes.txt", which has no slash after the
  // drive, is caught as well.
  if (path.size() >= 2 && path[1] == ':') return true;
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (!slashed.empty() && slashed.front() == '/') return true;
  std::size_t start = 0;
  // Walks the segments between slashes. For "src/.." the second pass has start 4 and end 6, and
  // finds "..". Without the fallback of end to the full size, a last segment with no slash after
  // it would not be delimited.
  while (start <= slashed.size()) {
    std::size_t end = slashed.find('/', start);
    if (end == std::string::npos) end = slashed.size();
    if (std::string_view(slashed).substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Needs a path or a reference, and accepts both. Text comes back trimmed, with an empty string for
// a field that was not given, while line numbers stay absent when not given; the canonical text
// depends on that difference.
WorkResult<bj::object> normalize_evidence_entry(const bj::value& value) {
  const bj::object* entry = value.if_object();
  if (!entry) return std::unexpected(common::CoreError::storage(std::string(kInvalidEvidenceEntryText)));
  auto path = read_text_field(*entry, "path", "Evidence path", 2000, false);
  if (!path) return std::unexpected(std::move(path.error()));
  // Runs on the trimmed path, so leading spaces cannot hide a leading slash. An empty path is let
  // through here because a reference alone may locate the evidence.
  if (!path->empty() && escapes_project(*path))
    return std::unexpected(common::CoreError::storage(std::string(kEvidencePathText)));
  auto reference = read_text_field(*entry, "reference", "Evidence reference", 2000, false);
  if (!reference) return std::unexpected(std::move(reference.error()));
  if (path->empty() && reference->empty())
    return std::unexpected(common::CoreError::storage(std::string(kEvidenceLocationText)));
  auto excerpt = read_text_field(*entry, "excerpt", "Evidence excerpt", 1500, false);
  if (!excerpt) return std::unexpected(std::move(excerpt.error()));
  std::optional<std::int64_t> line;
  std::optional<std::int64_t> end_line;
  // A key that is present must hold a valid number: null is refused here, whereas a null text
  // field counts as absent.
  if (const bj::value* given = entry->if_contains("line")) {
    line = positive_line(*given);
    if (!line) return std::unexpected(common::CoreError::storage(std::string(kEvidenceLinesText)));
  }
  if (const bj::value* given = entry->if_contains("endLine")) {
    end_line = positive_line(*given);
    if (!end_line) return std::unexpected(common::CoreError::storage(std::string(kEvidenceLinesText)));
    // An end without a start is refused, and the !line test also guards the dereference after it.
    // Equal numbers are a valid one-line range: 10 to 10 passes, 10 to 9 does not.
    if (!line || *line > *end_line) return std::unexpected(common::CoreError::storage(std::string(kEvidenceRangeText)));
  }
  bj::object normal;
  normal["path"] = std::move(*path);
  normal["excerpt"] = std::move(*excerpt);
  normal["reference"] = std::move(*reference);
  if (line) normal["line"] = *line;
  if (end_line) normal["endLine"] = *end_line;
  return normal;
}

std::string text_of(const bj::object& object, std::string_view key) {
  return std::string(common::json::text_member(object, key));
}

}  // namespace work_inputs_detail

// The match is exact, so a status in another letter case or with spaces around it is not
// recognized.
bool is_item_status(std::string_view status) {
  return std::find(std::begin(kItemStatuses), std::end(kItemStatuses), status) != std::end(kItemStatuses);
}

// A missing key and a JSON null give the same output, so text built from these pieces stays well
// formed whichever keys the object has.
void append_member_json(std::string& out, const bj::object& object, std::string_view key) {
  if (const bj::value* value = object.if_contains(key)) {
    common::json::write(out, *value);
  } else {
    out += "null";
  }
}

// The wording follows the required flag, so callers must pass the same flag they validate with.
std::string text_rule_message(std::string_view label, std::size_t max, bool required) {
  return required ? fmt::format("{} must be nonempty text up to {} characters.", label, max)
                  : fmt::format("{} must be text up to {} characters.", label, max);
}

WorkResult<std::string> validate_text_value(std::string_view text, std::string_view label, std::size_t max,
                                            bool required) {
  // The limit applies to the text as given, before trimming: a 180-character title with one
  // trailing space counts 181 and is refused at a limit of 180.
  if (common::text::count_scalars(text) > max)
    return std::unexpected(common::CoreError::storage(text_rule_message(label, max, required)));
  std::string_view trimmed = common::text::trim(text);
  // Tested after trimming, so text of spaces alone fails a required field, while an optional one
  // becomes an empty string.
  if (required && trimmed.empty())
    return std::unexpected(common::CoreError::storage(text_rule_message(label, max, required)));
  return std::string(trimmed);
}

WorkResult<std::string> read_text_field(const bj::object& object, std::string_view key, std::string_view label,
                                        std::size_t max, bool required) {
  const bj::value* value = object.if_contains(key);
  // Missing and null are treated alike: an error when required, otherwise an empty string. Any
  // other type is an error even for an optional field, so callers cannot tell "absent" from
  // "blank" by the result.
  if (!value || value->is_null()) {
    if (required) return std::unexpected(common::CoreError::storage(text_rule_message(label, max, required)));
    return std::string();
  }
  if (!value->is_string()) return std::unexpected(common::CoreError::storage(text_rule_message(label, max, required)));
  return validate_text_value(value->get_string(), label, max, required);
}

// Accepts a null pointer, so the result of if_contains can be passed directly. The comparison is
// case-sensitive: "Bug" gives "task". Changing this mapping also changes fingerprints, because
// item_fingerprint compares an item's kind with it.
std::string_view default_item_kind(const bj::value* category) {
  if (category && category->is_string()) {
    if (category->get_string() == "feature") return "feature";
    if (category->get_string() == "bug") return "bug";
  }
  return "task";
}

WorkResult<bj::object> normalize_finding(const bj::value& value) {
  using namespace work_inputs_detail;
  const bj::object* finding = value.if_object();
  if (!finding) return std::unexpected(common::CoreError::storage(std::string(kInvalidFindingText)));
  std::string severity = "P2";
  // An absent, non-string or empty severity keeps the default P2. Any other string must match
  // exactly, without trimming, so "p1" and " P1" are errors.
  if (const bj::value* given = finding->if_contains("severity"); given && given->is_string() &&
                                                                  !given->get_string().empty()) {
    const std::string_view text = given->get_string();
    if (text != "P0" && text != "P1" && text != "P2" && text != "P3") {
      return std::unexpected(common::CoreError::storage(std::string(kInvalidSeverityText)));
    }
    severity = std::string(text);
  }
  auto title = read_text_field(*finding, "title", "Finding title", 180, true);
  if (!title) return std::unexpected(std::move(title.error()));
  std::string category = "correctness";
  // An empty string keeps the default, but a string of spaces is not empty here, goes on to
  // validation as required text and is refused.
  if (const bj::value* given = finding->if_contains("category"); given && given->is_string() &&
                                                                  !given->get_string().empty()) {
    auto checked = validate_text_value(given->get_string(), "Category", 80, true);
    if (!checked) return std::unexpected(std::move(checked.error()));
    category = std::move(*checked);
  }
  auto details = read_text_field(*finding, "details", "Finding details", 6000, false);
  if (!details) return std::unexpected(std::move(details.error()));
  auto suggested_fix = read_text_field(*finding, "suggestedFix", "Suggested fix", 4000, false);
  if (!suggested_fix) return std::unexpected(std::move(suggested_fix.error()));
  auto acceptance = read_text_field(*finding, "acceptance", "Acceptance criteria", 4000, false);
  if (!acceptance) return std::unexpected(std::move(acceptance.error()));
  std::string kind;
  // Stricter than severity: once the key is present, null, an empty string or another type is an
  // error. Only a missing key leads to the derived kind.
  if (const bj::value* given = finding->if_contains("kind")) {
    const bj::string* text = given->if_string();
    if (!text || (*text != "task" && *text != "bug" && *text != "feature")) {
      return std::unexpected(common::CoreError::storage(std::string(kInvalidKindText)));
    }
    kind = std::string(*text);
  } else {
    // Derived from the checked category, default included: category "bug" gives "bug", and the
    // default "correctness" gives "task".
    const bj::value category_value(category);
    kind = std::string(default_item_kind(&category_value));
  }
  bj::array evidence;
  // A value that is not an array counts as no evidence. The entry count is tested before any entry
  // is read, and one bad entry fails the whole finding.
  if (const bj::value* given = finding->if_contains("evidence"); given && given->is_array()) {
    const bj::array& entries = given->get_array();
    if (entries.size() > kMaxEvidenceEntries)
      return std::unexpected(common::CoreError::storage(std::string(kTooManyEvidenceText)));
    for (const bj::value& entry : entries) {
      auto normal = normalize_evidence_entry(entry);
      if (!normal) return std::unexpected(std::move(normal.error()));
      evidence.emplace_back(std::move(*normal));
    }
  }
  // The evidence array is written even when empty, because item_fingerprint fails on a finding
  // without that key.
  bj::object normal;
  normal["title"] = std::move(*title);
  normal["kind"] = std::move(kind);
  normal["category"] = std::move(category);
  normal["severity"] = std::move(severity);
  normal["details"] = std::move(*details);
  normal["evidence"] = std::move(evidence);
  normal["suggestedFix"] = std::move(*suggested_fix);
  normal["acceptance"] = std::move(*acceptance);
  return normal;
}

WorkResult<std::optional<bj::object>> parse_reviewer_metadata(const bj::value* value) {
  // Success has two forms: an empty optional when no reviewer was given, and an object otherwise.
  // Callers must test the result first and the optional inside it second.
  if (!value || value->is_null()) return std::optional<bj::object>();
  const bj::object* reviewer = value->if_object();
  if (!reviewer) return std::unexpected(common::CoreError::storage(std::string(kInvalidReviewerText)));
  auto provider = read_text_field(*reviewer, "provider", "Reviewer provider", 200, true);
  if (!provider) return std::unexpected(std::move(provider.error()));
  auto model = read_text_field(*reviewer, "model", "Reviewer model", 200, false);
  if (!model) return std::unexpected(std::move(model.error()));
  auto mode = read_text_field(*reviewer, "mode", "Reviewer mode", 80, false);
  if (!mode) return std::unexpected(std::move(mode.error()));
  bj::object normal;
  normal["provider"] = std::move(*provider);
  normal["model"] = std::move(*model);
  normal["mode"] = std::move(*mode);
  return std::optional<bj::object>(std::move(normal));
}

WorkResult<bj::object> parse_verification_record(const bj::value& value) {
  using namespace work_inputs_detail;
  const bj::object* record = value.if_object();
  if (!record) return std::unexpected(common::CoreError::storage(std::string(kInvalidVerificationText)));
  // Neither part is required here: an empty object yields an empty summary and an empty reference
  // list, so a caller that needs proof has to test for content itself.
  auto summary = read_text_field(*record, "summary", "Verification summary", 4000, false);
  if (!summary) return std::unexpected(std::move(summary.error()));
  std::vector<std::string> refs;
  if (const bj::value* given = record->if_contains("evidenceRefs"); given && given->is_array()) {
    const bj::array& entries = given->get_array();
    // The limit counts entries as given, before duplicates are dropped.
    if (entries.size() > kMaxVerificationRefs)
      return std::unexpected(common::CoreError::storage(std::string(kTooManyVerificationRefsText)));
    for (const bj::value& entry : entries) {
      auto ref = string_only(entry, "Evidence reference");
      if (!ref) return std::unexpected(std::move(ref.error()));
      refs.push_back(std::move(*ref));
    }
  }
  bj::array unique;
  // Keeps the first of equal references and the order cited. The texts are already trimmed, so
  // "a", "b", " a " becomes "a", "b". Each entry is compared with all earlier ones, which stays
  // cheap because the list is bounded.
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (std::find(refs.begin(), refs.begin() + static_cast<std::ptrdiff_t>(i), refs[i]) ==
        refs.begin() + static_cast<std::ptrdiff_t>(i)) {
      unique.emplace_back(refs[i]);
    }
  }
  bj::object normal;
  normal["summary"] = std::move(*summary);
  normal["evidenceRefs"] = std::move(unique);
  return normal;
}

// Writes the keys in a fixed order, whatever order the object holds them in, and leaves out line
// numbers that are absent: {"path":"a.cpp","line":3,"excerpt":"","reference":"r1"}. This text
// feeds the fingerprint, so a change of order, spacing or keys would stop new findings from
// matching stored fingerprints.
std::string evidence_entry_canonical_text(const bj::object& entry) {
  using namespace work_inputs_detail;
  std::string out = "{\"path\":";
  append_member_json(out, entry, "path");
  if (entry.contains("line")) {
    out += ",\"line\":";
    append_member_json(out, entry, "line");
  }
  if (entry.contains("endLine")) {
    out += ",\"endLine\":";
    append_member_json(out, entry, "endLine");
  }
  out += ",\"excerpt\":";
  append_member_json(out, entry, "excerpt");
  out += ",\"reference\":";
  append_member_json(out, entry, "reference");
  out += '}';
  return out;
}

// Entries keep their array order, so the same evidence listed in another order gives a different
// text. An empty array gives "[]"; a value that is not an array is an error.
WorkResult<std::string> evidence_canonical_text(const bj::value& evidence) {
  const bj::array* entries = evidence.if_array();
  if (!entries) return std::unexpected(common::CoreError::storage(std::string(kInvalidNormalizedEvidenceText)));
  std::string out = "[";
  bool first = true;
  for (const bj::value& entry : *entries) {
    if (!first) out += ',';
    first = false;
    // A normalized array holds objects only; anything else writes as an empty entry.
    static const bj::object kEmpty;
    out += evidence_entry_canonical_text(entry.is_object() ? entry.get_object() : kEmpty);
  }
  out += ']';
  return out;
}

// Identity rests on title, category, details, evidence and, in some cases, kind. Severity,
// suggested fix and acceptance criteria are left out, so findings that differ only in those share
// a fingerprint.
WorkResult<std::string> item_fingerprint(const bj::object& finding) {
  using namespace work_inputs_detail;
  const bj::value* evidence = finding.if_contains("evidence");
  // A missing key is turned into the same error as a value that is not an array, so both leave
  // through the one check below.
  auto evidence_text =
      evidence ? evidence_canonical_text(*evidence)
               : WorkResult<std::string>(std::unexpect,
                                         common::CoreError::storage(std::string(kInvalidNormalizedEvidenceText)));
  if (!evidence_text) return std::unexpected(std::move(evidence_text.error()));
  // Case and runs of whitespace in the title do not count: "Null  Check" and "null check" hash
  // alike. Details and evidence go in as stored, so any difference there changes the hash.
  const std::string title_key = common::text::collapse_whitespace(common::text::to_lower(text_of(finding, "title")));
  const std::string category_key = common::text::to_lower(text_of(finding, "category"));
  std::string text = "{\"title\":";
  common::json::write_string(text, title_key);
  text += ",\"category\":";
  common::json::write_string(text, category_key);
  text += ",\"details\":";
  append_member_json(text, finding, "details");
  text += ",\"evidence\":";
  text += *evidence_text;
  text += '}';
  // The kind is added only when it differs from the one its category implies. Category "bug" with
  // kind "bug" adds nothing, while kind "task" under it appends |kind:"task", so the two get
  // separate fingerprints.
  if (text_of(finding, "kind") != default_item_kind(finding.if_contains("category"))) {
    text += "|kind:";
    append_member_json(text, finding, "kind");
  }
  return common::crypto::sha256_hex(text);
}

// Only checks and copies: whether the project, items or earlier report exist is not tested here.
WorkResult<ReviewReportInput> check_report_request(const bj::value& request) {
  using namespace work_inputs_detail;
  static const bj::object kNoKeys;
  // A request that is not an object is read as one with no keys, so it fails with the projectId
  // message. The object is static because fields refers to it for the rest of the call.
  const bj::object& fields = request.is_object() ? request.get_object() : kNoKeys;
  ReviewReportInput input;
  const bj::value* project = fields.if_contains("projectId");
  if (!project || !project->is_string())
    return std::unexpected(common::CoreError::storage(text_rule_message("projectId", 200, true)));
  auto project_id = validate_text_value(project->get_string(), "projectId", 200, true);
  if (!project_id) return std::unexpected(std::move(project_id.error()));
  input.project_id = std::move(*project_id);
  auto chat_id = read_text_field(fields, "chatId", "chatId", 200, false);
  if (!chat_id) return std::unexpected(std::move(chat_id.error()));
  input.chat_id = std::move(*chat_id);
  auto title = read_text_field(fields, "title", "Report title", 180, true);
  if (!title) return std::unexpected(std::move(title.error()));
  input.title = std::move(*title);
  auto summary = read_text_field(fields, "summary", "summary", 10000, false);
  if (!summary) return std::unexpected(std::move(summary.error()));
  input.summary = std::move(*summary);
  // An absent or non-string actor is recorded as "model". Any other string than the two accepted
  // ones, the empty string included, is an error.
  input.actor = "model";
  if (const bj::value* actor = fields.if_contains("actor"); actor && actor->is_string()) {
    if (actor->get_string() != "user" && actor->get_string() != "model") {
      return std::unexpected(common::CoreError::storage(std::string(kInvalidReportActorText)));
    }
    input.actor = std::string(actor->get_string());
  }
  // Findings may be left out, but a key that is present must hold an array; null is refused. One
  // invalid finding rejects the whole report.
  if (const bj::value* findings = fields.if_contains("findings")) {
    if (!findings->is_array() || findings->get_array().size() > kMaxReportFindings) {
      return std::unexpected(common::CoreError::storage(std::string(kTooManyFindingsText)));
    }
    for (const bj::value& finding : findings->get_array()) {
      auto normal = normalize_finding(finding);
      if (!normal) return std::unexpected(std::move(normal.error()));
      input.findings.push_back(std::move(*normal));
    }
  }
  // Unlike findings, a value that is not an array is passed over. References are trimmed but keep
  // their order and any duplicates, so code that links them has to cope with repeats.
  if (const bj::value* refs = fields.if_contains("itemRefs"); refs && refs->is_array()) {
    if (refs->get_array().size() > kMaxItemRefs)
      return std::unexpected(common::CoreError::storage(std::string(kTooManyItemRefsText)));
    for (const bj::value& ref : refs->get_array()) {
      auto checked = string_only(ref, "Existing Action Item reference");
      if (!checked) return std::unexpected(std::move(checked.error()));
      input.item_refs.push_back(std::move(*checked));
    }
  }
  // Leaving the key out is the only way to give no previous report: null or blank text is an
  // error. The same holds for requestId below.
  if (const bj::value* previous = fields.if_contains("previousReportRef")) {
    auto checked = string_only(*previous, "Previous report reference");
    if (!checked) return std::unexpected(std::move(checked.error()));
    input.previous_report_ref = std::move(*checked);
  }
  if (const bj::value* request_id = fields.if_contains("requestId")) {
    auto checked = string_only(*request_id, "Report request ID");
    if (!checked) return std::unexpected(std::move(checked.error()));
    input.request_id = std::move(*checked);
  }
  // Here null is allowed and means no reviewer, as does a missing key.
  auto reviewer = parse_reviewer_metadata(fields.if_contains("reviewer"));
  if (!reviewer) return std::unexpected(std::move(reviewer.error()));
  input.reviewer = std::move(*reviewer);
  return input;
}

}  // namespace brackmoor::records
