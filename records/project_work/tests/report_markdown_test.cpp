// The Markdown document of a review report, from the report with its items
// as the readers answer it.
#include "records/project_work/report_markdown.h"

#include "records/project_work/tests/board_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::records {
namespace {

using testing::json;

// Shared start of the expected documents; it ends with the blank line after Created, so a case
// appends its next paragraph directly.
constexpr const char* kHead = "# RPT-0001: R\n\nCreated: T\n\n";

// Both arguments are pasted in as JSON text, so each must be a complete value: an object for the
// report, an array for the items.
std::string render(const std::string& report, const std::string& items = "[]") {
  return render_work_report_markdown(json(R"({"report":)" + report + R"(,"items":)" + items + "}").as_object());
}

// Builds an array of one item. The extra members follow revision directly, so a nonempty argument
// must begin with its own comma.
std::string item(const std::string& members) {
  return R"([{"ref":"ACT-0001","title":"I","severity":"P1","category":"c","status":"open","details":"D",)"
         R"("updatedAt":"U","revision":3)" + members + "}]";
}

constexpr const char* kItemHead = "## ACT-0001: I\n\nPriority: P1 \u00b7 Category: c \u00b7 Current status: open\n\nD";
constexpr const char* kItemTail = "\n\nUpdated: U \u00b7 Revision: 3\n";
constexpr const char* kReport = R"({"ref":"RPT-0001","title":"R","createdAt":"T","summary":"S"})";

TEST(ReportMarkdown, HeaderLinesReviewerAndPredecessor) {
  // Absent and null members drop their line, but a previous reference of the wrong type (7) keeps
  // the line with empty text. An empty model drops its slash, while a missing provider leaves
  // "Reviewer:  / m". An empty report still gets its title, Created and count lines.
  const std::pair<std::string, std::string> cases[] = {
      {kReport, std::string(kHead) + "S\n\nAction Items: 0\n"},
      {R"({"ref":"RPT-0001","title":"R","createdAt":"T","summary":"S","previousReportRef":"RPT-0000",)"
       R"("reporter":{"provider":"p","model":"m","mode":"full"}})",
       std::string(kHead) + "Reviewer: p / m (full)\n\nPrevious report: RPT-0000\n\nS\n\nAction Items: 0\n"},
      {R"({"ref":"RPT-0001","title":"R","createdAt":"T","summary":"S","reporter":{"provider":"p","model":"","mode":"plan"}})",
       std::string(kHead) + "Reviewer: p (plan)\n\nS\n\nAction Items: 0\n"},
      {R"({"ref":"RPT-0001","title":"R","createdAt":"T","summary":"S","reporter":{"model":"m"},"previousReportRef":7})",
       std::string(kHead) + "Reviewer:  / m\n\nPrevious report: \n\nS\n\nAction Items: 0\n"},
      {R"({"ref":"RPT-0001","title":"R","createdAt":"T","summary":"S","previousReportRef":null,"reporter":null})",
       std::string(kHead) + "S\n\nAction Items: 0\n"},
      {"{}", "# : \n\nCreated: \n\n\n\nAction Items: 0\n"},
  };
  for (const auto& [report, document] : cases) EXPECT_EQ(render(report), document) << report;
}

TEST(ReportMarkdown, ItemSectionsEvidenceAndVerification) {
  const std::string head = std::string(kHead) + "S\n\nAction Items: 1\n\n" + kItemHead;
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {R"(,"evidence":[{"path":"src/a.rs","line":10,"endLine":12},{"path":"src/a.rs","line":10},)"
       R"({"path":"src/a.rs","endLine":12},{"path":"","reference":"tool:1","line":2.5}])",
       "\n\n### Evidence\n\n- src/a.rs:10\u201312\n- src/a.rs:10\n- src/a.rs\n- tool:1"},
      {R"(,"evidence":[{"path":"a","reference":"r","excerpt":"one\r\ntwo\n"}])",
       "\n\n### Evidence\n\n- a\n\n> one\n> two\n\n  Source reference: r"},
      {R"(,"evidence":[{"path":"a","excerpt":"x\n\ny"}])", "\n\n### Evidence\n\n- a\n\n> x\n> \n> y\n"},
      {R"(,"suggestedFix":"F","acceptance":"A","resolution":"R","verification":{"summary":"V","evidenceRefs":["a",5,"b"]})",
       "\n\n### Suggested fix\n\nF\n\n### Acceptance and verification\n\nA\n\n### Resolution\n\nR\n\nV\n\n"
       "Saved verification references: a, , b"},
      {R"(,"title":"**bold** `x`","verification":{"evidenceRefs":[]})", ""},
  };
  for (const auto& [members, middle] : cases) {
    std::string expected = head + middle + kItemTail;
    // The added title repeats a key that the item already has, and the later one is used. The four
    // characters ": I" and line feed first occur in the item heading, so that is the text
    // replaced; the Markdown in the title comes through unescaped.
    if (members.find("**bold**") != std::string::npos) expected.replace(expected.find(": I\n"), 4, ": **bold** `x`\n");
    EXPECT_EQ(render(kReport, item(members)), expected) << members;
  }
}

TEST(ReportMarkdown, RevisionIsWrittenAsJsonAndTheDocumentEndsWithOneLineFeed) {
  // This item has neither updatedAt nor revision: the first is written as empty text, the second
  // as the JSON word null.
  const std::string document = render(kReport, R"([{"ref":"A","details":"D\n\n"}])");
  EXPECT_TRUE(document.ends_with("Updated:  \u00b7 Revision: null\n"));
}

}  // namespace
}  // namespace brackmoor::records
