/*
 * Turns the JSON object of a report and its items into one Markdown text, either from an object in
 * hand or after reading the report from the store. Rendering collects lines in one vector: the
 * report's head first, then each item through add_item, which hands its evidence entries to
 * add_evidence. An empty string in that vector becomes a blank line, since the lines are joined
 * with newlines only at the end. Lookups go through small helpers that fall back to an empty
 * value, so a member of the wrong shape does not stop the document.
 */
#include "records/project_work/report_markdown.h"

#include "common/json/json.h"
#include "common/text/text.h"
#include "records/project_work/work_readers.h"

#include <boost/json/array.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace brackmoor::records {

namespace bj = boost::json;

namespace report_markdown_detail {

constexpr std::string_view kMiddleDot = "\u00b7";
constexpr std::string_view kEnDash = "\u2013";

std::string text(const bj::object& object, std::string_view key) {
  return std::string(common::json::text_member(object, key));
}

// Answers a reference into `object` or to a static empty object, so callers can chain lookups
// without null checks; the result must not outlive `object`.
const bj::object& object_member(const bj::object& object, std::string_view key) {
  static const bj::object kEmpty;
  const bj::value* value = object.if_contains(key);
  return value && value->is_object() ? value->get_object() : kEmpty;
}

// Null counts as absent, but a value of the wrong type counts as present: a reporter that is a
// string still gives a "Reviewer: " line, with nothing after it.
bool present(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  return value && !value->is_null();
}

// Only a signed 64-bit integer counts; 12.0 or the string "12" gives nullopt, and the caller
// leaves that part of the location out.
std::optional<std::int64_t> line_number(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  if (value && value->is_int64()) return value->get_int64();
  return std::nullopt;
}

void add_evidence(std::vector<std::string>& lines, const bj::object& entry) {
  const std::string path = text(entry, "path");
  const std::string reference = text(entry, "reference");
  std::string line = "- " + (path.empty() ? reference : path);
  if (auto start = line_number(entry, "line")) {
    line += ":" + std::to_string(*start);
    if (auto end = line_number(entry, "endLine")) line += std::string(kEnDash) + std::to_string(*end);
  }
  lines.push_back(std::move(line));
  const std::string excerpt = text(entry, "excerpt");
  if (!excerpt.empty()) {
    lines.emplace_back();
    std::string_view rest = excerpt;
    // A feed ends a line and does not start another: "a\r\nb\n" gives "> a" and "> b", with no
    // empty quote after them. A carriage return is dropped only in front of a feed.
    while (!rest.empty()) {
      const std::size_t feed = rest.find('\n');
      std::string_view piece = rest.substr(0, feed);
      if (feed != std::string_view::npos && !piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      lines.push_back("> " + std::string(piece));
      if (feed == std::string_view::npos) break;
      rest.remove_prefix(feed + 1);
    }
    lines.emplace_back();
  }
  if (!path.empty() && !reference.empty()) lines.push_back("  Source reference: " + reference);
}

void add_item(std::vector<std::string>& lines, const bj::object& item) {
  lines.push_back("## " + text(item, "ref") + ": " + text(item, "title"));
  lines.emplace_back();
  lines.push_back("Priority: " + text(item, "severity") + " " + std::string(kMiddleDot) +
                  " Category: " + text(item, "category") + " " + std::string(kMiddleDot) +
                  " Current status: " + text(item, "status"));
  lines.emplace_back();
  lines.push_back(text(item, "details"));
  if (const bj::value* evidence = item.if_contains("evidence"); evidence && evidence->is_array() &&
                                                                 !evidence->get_array().empty()) {
    lines.emplace_back();
    lines.emplace_back("### Evidence");
    lines.emplace_back();
    static const bj::object kEmpty;
    for (const bj::value& entry : evidence->get_array()) {
      // An entry that is not an object still gets its bullet, "- " with nothing after it, so the
      // list keeps one bullet for each entry.
      add_evidence(lines, entry.is_object() ? entry.get_object() : kEmpty);
    }
  }
  for (auto [key, heading] : {std::pair<std::string_view, std::string_view>{"suggestedFix", "### Suggested fix"},
                              {"acceptance", "### Acceptance and verification"}}) {
    const std::string value = text(item, key);
    if (value.empty()) continue;
    lines.emplace_back();
    lines.emplace_back(heading);
    lines.emplace_back();
    lines.push_back(value);
  }
  if (const std::string resolution = text(item, "resolution"); !resolution.empty()) {
    lines.emplace_back();
    lines.emplace_back("### Resolution");
    lines.emplace_back();
    lines.push_back(resolution);
  }
  // The summary has no heading of its own: it continues the Resolution section, or whichever
  // section came last when the resolution is empty.
  const bj::object& verification = object_member(item, "verification");
  if (const std::string summary = text(verification, "summary"); !summary.empty()) {
    lines.emplace_back();
    lines.push_back(summary);
  }
  if (const bj::value* refs = verification.if_contains("evidenceRefs"); refs && refs->is_array() &&
                                                                         !refs->get_array().empty()) {
    std::string joined;
    bool first = true;
    for (const bj::value& ref : refs->get_array()) {
      // The separator follows the position and not the text, so an entry that is not a string
      // leaves a gap: ["a", 5, "b"] gives "a, , b".
      if (!first) joined += ", ";
      first = false;
      if (ref.is_string()) joined += std::string_view(ref.get_string());
    }
    lines.emplace_back();
    lines.push_back("Saved verification references: " + joined);
  }
  lines.emplace_back();
  // The revision is written as JSON and not read as text, so a number shows as it is and a missing
  // one shows as null.
  const bj::value* revision = item.if_contains("revision");
  lines.push_back("Updated: " + text(item, "updatedAt") + " " + std::string(kMiddleDot) +
                  " Revision: " + common::json::to_string(revision ? *revision : bj::value(nullptr)));
  lines.emplace_back();
}

}  // namespace report_markdown_detail

std::string render_work_report_markdown(const bj::object& report_with_items) {
  using namespace report_markdown_detail;
  const bj::object& report = object_member(report_with_items, "report");
  const bj::value* items = report_with_items.if_contains("items");
  // Stays null when "items" is missing or not an array; the document then says "Action Items: 0"
  // and ends there.
  const bj::array* list = items ? items->if_array() : nullptr;
  std::vector<std::string> lines;
  lines.push_back("# " + text(report, "ref") + ": " + text(report, "title"));
  lines.emplace_back();
  lines.push_back("Created: " + text(report, "createdAt"));
  lines.emplace_back();
  if (present(report, "reporter")) {
    const bj::object& reporter = object_member(report, "reporter");
    std::string line = "Reviewer: " + text(reporter, "provider");
    if (const std::string model = text(reporter, "model"); !model.empty()) line += " / " + model;
    if (const std::string mode = text(reporter, "mode"); !mode.empty()) line += " (" + mode + ")";
    lines.push_back(std::move(line));
    lines.emplace_back();
  }
  if (present(report, "previousReportRef")) {
    lines.push_back("Previous report: " + text(report, "previousReportRef"));
    lines.emplace_back();
  }
  lines.push_back(text(report, "summary"));
  lines.emplace_back();
  lines.push_back("Action Items: " + std::to_string(list ? list->size() : 0));
  lines.emplace_back();
  if (list) {
    static const bj::object kEmpty;
    for (const bj::value& item : *list) add_item(lines, item.is_object() ? item.get_object() : kEmpty);
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) joined += '\n';
    joined += lines[i];
  }
  // Each item ends with a blank line, and so does the head; trimming removes that tail, so the
  // document ends in exactly one newline whether or not it has items.
  std::string document(common::text::trim(joined));
  document += '\n';
  return document;
}

WorkResult<std::string> export_work_report_markdown(ProjectWorkStore& store, std::string_view project_id,
                                                    std::string_view reference) {
  auto report = get_work_report(store, project_id, reference);
  // The reader's error passes on unchanged; rendering has no failure to report, so this is the one
  // check needed.
  if (!report) return std::unexpected(std::move(report.error()));
  return render_work_report_markdown(*report);
}

}  // namespace brackmoor::records
