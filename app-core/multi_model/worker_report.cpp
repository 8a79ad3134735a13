/*
 * Condenses a worker chat's messages into a bounded JSON details object, and turns a job's JSON
 * into the report with guidance for its status. summarize_changed_paths runs three collectors over
 * the same messages, caps their lists and measures the result. worker_report_json reads those
 * lists back from the job's "details" by key, so a key renamed on one side alone silently becomes
 * a default on the other. Messages must come oldest first, since "latest" and "last" are taken by
 * position. Nothing is remembered between calls.
 */
#include "app-core/multi_model/worker_report.h"

#include "app-core/records/message.h"
#include "common/json/json.h"
#include "common/text/text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brackmoor::core {

namespace worker_report_detail {

namespace cj = common::json;

inline constexpr std::string_view kReviewChangesNext =
    "Review the changed paths and evidence with your own tools. Use worker_assign with follow_up true for "
    "corrections.";
inline constexpr std::string_view kWorkerStillRunningNext =
    "The worker is still running. Call worker_wait to keep waiting host-side, or worker_stop to cancel. Do not "
    "report this work as done.";
inline constexpr std::string_view kAssignmentIncompleteNext =
    "The assignment did not complete. Decide whether to correct and reassign (follow_up true), do the work "
    "yourself, or report the problem. A permission denial is not permission to retry another way.";
// Used when a change has no text "status"; the entry is still listed.
inline constexpr std::string_view kUnknownChangeStatus = "modified";

// Bounds of the details, in characters unless named as bytes.
inline constexpr std::size_t kDetailsPathChars = 500;
// Caps the list only: with 75 changed paths, 60 are listed, or 20 once clipped, while
// changedPathCount stays 75.
inline constexpr std::size_t kDetailsChangedPaths = 60;
inline constexpr std::size_t kClippedChangedPaths = 20;
inline constexpr std::size_t kDetailsEvidence = 20;
inline constexpr std::size_t kClippedEvidence = 5;
inline constexpr std::size_t kDetailsFailedTools = 5;
inline constexpr std::size_t kEvidenceToolChars = 80;
inline constexpr std::size_t kEvidencePreviewChars = 160;
inline constexpr std::size_t kFailedToolDetailChars = 240;
inline constexpr std::size_t kDetailsErrorChars = 1000;
inline constexpr std::size_t kDetailsBytes = 24000;
// The report's summary, in characters.
inline constexpr std::size_t kReportSummaryChars = 6000;

// Counts Unicode scalars, not bytes, so a cut never splits a multi-byte character. The result owns
// its text and does not depend on the source.
std::string first_chars(std::string_view text, std::size_t limit) {
  return std::string(common::text::truncate_scalars(text, limit));
}

/// A count of a change read as a floating-point value; 0 when it is no number.
double change_count(const bj::object& change, std::string_view key) {
  // Boost.JSON keeps a number as double, int64 or uint64 depending on how it was made, so each
  // kind is tried: a parsed 12 is an int64 and comes back as 12.0.
  const bj::value* value = change.if_contains(key);
  if (value == nullptr) return 0.0;
  if (const double* d = value->if_double()) return *d;
  if (const std::int64_t* i = value->if_int64()) return static_cast<double>(*i);
  if (const std::uint64_t* u = value->if_uint64()) return static_cast<double>(*u);
  return 0.0;
}

// An absent text becomes JSON null, while a present but empty one stays an empty string.
bj::value optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return bj::value(*text);
}

/// The list's elements that are objects; a missing list has none.
std::vector<const bj::object*> list_objects(const HeapOptional<bj::array>& list) {
  // The pointers borrow from the list, so they hold only while the messages stay alive and
  // unchanged.
  std::vector<const bj::object*> out;
  if (!list) return out;
  for (const bj::value& item : *list) {
    if (const bj::object* object = item.if_object()) out.push_back(object);
  }
  return out;
}

/// The last `count` elements of `items` (all of them when there are fewer).
template <class T>
std::span<const T> last_of(const std::vector<T>& items, std::size_t count) {
  // The result views the vector, which must outlive it. The size check also keeps the unsigned
  // subtraction from wrapping: 25 items with a count of 20 start at offset 5, but 3 items would
  // give a huge offset.
  std::span<const T> all(items);
  return items.size() > count ? all.subspan(items.size() - count) : all;
}

/// Each changed path once, where it first appeared, with its latest change.
std::vector<bj::value> collect_changed_paths(std::span<const Message> messages) {
  std::vector<bj::value> entries;
  // Maps a cut path to its index in entries. Indexes stay right when the vector grows, where
  // pointers would not.
  std::unordered_map<std::string, std::size_t> position;
  for (const Message& message : messages) {
    for (const bj::object* change : list_objects(message.changes)) {
      const auto path = cj::string_member(*change, "path");
      if (!path) continue;
      // The cut text is both what is shown and the lookup key, so paths that agree in their first
      // 500 characters share one entry.
      std::string cut = first_chars(*path, kDetailsPathChars);
      const auto status = cj::string_member(*change, "status");
      bj::object entry;
      entry.reserve(4);
      entry.emplace("path", cut);
      entry.emplace("status", status ? *status : kUnknownChangeStatus);
      entry.emplace("additions", change_count(*change, "additions"));
      entry.emplace("deletions", change_count(*change, "deletions"));
      // entries.size() is the index the entry gets if the path is new. The entry already holds its
      // own copy of the path, so the key can be moved. For changes a, b, a the result is a, b,
      // with a carrying its second change.
      auto [known, added] = position.try_emplace(std::move(cut), entries.size());
      if (added) {
        entries.emplace_back(std::move(entry));
      } else {
        // Replaces the entry instead of adding up: 3 additions followed by 5 for the same path
        // read as 5.
        entries[known->second] = std::move(entry);
      }
    }
  }
  return entries;
}

// Results without a text id are dropped before the last 20 are picked, so they never take the
// place of one that can be referred to.
std::vector<bj::value> collect_evidence(std::span<const Message> messages) {
  std::vector<const bj::object*> results;
  for (const Message& message : messages) {
    for (const bj::object* result : list_objects(message.tool_results)) {
      const bj::value* id = result->if_contains("id");
      if (id != nullptr && id->is_string()) results.push_back(result);
    }
  }
  std::vector<bj::value> entries;
  for (const bj::object* result : last_of(results, kDetailsEvidence)) {
    bj::object entry;
    entry.reserve(3);
    // The filter above ensures that the id exists, so at() cannot throw here.
    entry.emplace("resultId", result->at("id"));
    entry.emplace("tool", first_chars(cj::text_member(*result, "tool"), kEvidenceToolChars));
    entry.emplace("preview", first_chars(cj::text_member(*result, "preview"), kEvidencePreviewChars));
    entries.emplace_back(std::move(entry));
  }
  return entries;
}

// An activity counts only when its category is "tool" and its status is "failed"; a missing member
// matches neither. Each becomes one "title: detail" text, and the newest five are kept in their
// original order.
std::vector<bj::value> collect_failed_tools(std::span<const Message> messages) {
  std::vector<const bj::object*> failed;
  for (const Message& message : messages) {
    for (const bj::object* activity : list_objects(message.activities)) {
      if (cj::string_member(*activity, "category") == "tool" && cj::string_member(*activity, "status") == "failed") {
        failed.push_back(activity);
      }
    }
  }
  std::vector<bj::value> texts;
  for (const bj::object* activity : last_of(failed, kDetailsFailedTools)) {
    std::string text(cj::text_member(*activity, "title"));
    text += ": ";
    text += common::text::truncate_scalars(cj::text_member(*activity, "detail"), kFailedToolDetailChars);
    texts.emplace_back(std::move(text));
  }
  return texts;
}

// Copies the values, so the collected vectors can be used again when the details are clipped.
bj::array to_array(std::span<const bj::value> values) { return bj::array(values.begin(), values.end()); }

/// The member of a job's details, when the details are an object holding it.
const bj::value* details_member(const bj::value* details, std::string_view key) {
  // Null details, details of another kind and a missing key all give null, which copy_or then
  // turns into the default.
  const bj::object* fields = details ? details->if_object() : nullptr;
  return fields ? fields->if_contains(key) : nullptr;
}

// Only a missing member takes the fallback; one that is present as JSON null is copied as null.
bj::value copy_or(const bj::value* value, bj::value fallback) { return value ? *value : std::move(fallback); }

std::string_view guidance_for(std::string_view status) {
  if (status == "completed") return kReviewChangesNext;
  if (status == "running" || status == "stopping") return kWorkerStillRunningNext;
  return kAssignmentIncompleteNext;
}

}  // namespace worker_report_detail

bj::object summarize_changed_paths(std::span<const Message> messages) {
  using namespace worker_report_detail;
  const Message* last_answer = nullptr;
  // Searches from the end, so the newest assistant message supplies the id, model, provider, usage
  // totals and error. Without one, all five are null.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "assistant") {
      last_answer = &*it;
      break;
    }
  }
  const std::vector<bj::value> changed = collect_changed_paths(messages);
  const std::vector<bj::value> evidence = collect_evidence(messages);

  bj::object details;
  // Nine members are added below, and "clipped" may become the tenth.
  details.reserve(10);
  details.emplace("messageId", last_answer ? bj::value(last_answer->id) : bj::value(nullptr));
  details.emplace("model", last_answer ? optional_text(last_answer->model) : bj::value(nullptr));
  details.emplace("provider", last_answer ? optional_text(last_answer->provider) : bj::value(nullptr));
  // first() requires a count no larger than the span, hence the min.
  details.emplace("changedPaths", to_array(std::span(changed).first(std::min(changed.size(), kDetailsChangedPaths))));
  details.emplace("changedPathCount", static_cast<std::uint64_t>(changed.size()));
  details.emplace("evidence", to_array(evidence));
  details.emplace("failedTools", to_array(collect_failed_tools(messages)));
  details.emplace("usageTotals",
                  last_answer && last_answer->usage_totals ? *last_answer->usage_totals : bj::value(nullptr));
  details.emplace("error", last_answer && last_answer->error
                               ? bj::value(first_chars(*last_answer->error, kDetailsErrorChars))
                               : bj::value(nullptr));

  // The caps above count characters and entries, not bytes, so the size still has to be checked.
  if (common::json::measure(details, kDetailsBytes)) return details;
  // Too large for the report: keep fewer entries, never measure again.
  details["changedPaths"] = to_array(std::span(changed).first(std::min(changed.size(), kClippedChangedPaths)));
  // Evidence keeps its newest five entries, whereas the changed paths above keep their first
  // twenty.
  details["evidence"] = to_array(last_of(evidence, kClippedEvidence));
  details["failedTools"] = bj::array();
  details.emplace("clipped", true);
  return details;
}

bj::object worker_report_json(const bj::value& job) {
  using namespace worker_report_detail;
  // Lets a job that is not an object be read as an empty one, so every lookup below falls to its
  // default without a separate branch.
  static const bj::object kNoMembers;
  const bj::object& fields = job.is_object() ? job.get_object() : kNoMembers;
  const bj::value* details = fields.if_contains("details");
  const std::string_view status = cj::text_member(fields, "status");
  const std::string_view result = cj::text_member(fields, "result");
  const bj::value* result_truncated = fields.if_contains("resultTruncated");
  const bj::value* error = fields.if_contains("error");

  bj::object worker;
  worker.reserve(3);
  worker.emplace("provider", cj::member_or_null(fields, "providerName"));
  worker.emplace("model", cj::member_or_null(fields, "modelId"));
  worker.emplace("effort", cj::text_member(fields, "effort"));

  bj::object report;
  report.reserve(14);
  report.emplace("id", cj::member_or_null(fields, "id"));
  report.emplace("status", status);
  // Any other status counts as finished, whether the worker succeeded or not; "next" tells the two
  // apart.
  report.emplace("finished", status != "running" && status != "stopping");
  report.emplace("worker", std::move(worker));
  report.emplace("title", cj::member_or_null(fields, "name"));
  report.emplace("assignment", cj::as_u64_id(fields.if_contains("assignment")).value_or(1));
  report.emplace("summary", first_chars(result, kReportSummaryChars));
  // True when the text is cut here or the job already marks its result as cut. The count uses the
  // same unit as the cut: 6000 scalars give false, 6001 give true.
  report.emplace("summaryTruncated",
                 common::text::count_scalars(result) > kReportSummaryChars ||
                     (result_truncated && result_truncated->is_bool() && result_truncated->get_bool()));
  report.emplace("changedPaths", copy_or(details_member(details, "changedPaths"), bj::array()));
  report.emplace("changedPathCount", copy_or(details_member(details, "changedPathCount"), 0));
  report.emplace("evidence", copy_or(details_member(details, "evidence"), bj::array()));
  report.emplace("failedTools", copy_or(details_member(details, "failedTools"), bj::array()));
  // The job's own error wins; if it is missing or null, the error from the details is used, and
  // failing that null.
  report.emplace("error", error && !error->is_null() ? *error : copy_or(details_member(details, "error"), nullptr));
  report.emplace("next", guidance_for(status));
  return report;
}

}  // namespace brackmoor::core
