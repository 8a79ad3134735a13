// The checks and normal forms of the board's inputs, and the item
// fingerprint against python's own json and hashlib.
#include "records/project_work/work_inputs.h"

#include "records/project_work/tests/board_fixture.h"

#include <boost/json/array.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
using testing::json;

/// The refusal of a finding, or "" when it passes.
std::string finding_refusal(const std::string& text) {
  auto normal = normalize_finding(json(text));
  return normal ? std::string() : normal.error().text();
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The limit of 180 is held against characters, not bytes, and before the ends are trimmed. 179
// letters and two spaces are 181 characters and are refused, though 179 would remain after
// trimming, while 180 two-byte letters pass. Three spaces are within the limit but trim to
// nothing, which gets the same refusal.
TEST(TextRule, CountsCharactersBeforeTrimmingAndNamesTheField) {
  const std::string e_acute = "\u00e9";
  struct Case {
    std::string title;
    std::string refusal;
  };
  const std::string required = "Finding title must be nonempty text up to 180 characters.";
  const std::vector<Case> cases = {
      {std::string(180, 'a'), ""},
      {std::string(181, 'a'), required},
      {std::string(179, 'a') + "  ", required},
      {repeat(e_acute, 180), ""},
      {"   ", required},
  };
  for (const Case& c : cases) {
    bj::object finding{{"title", c.title}};
    auto normal = normalize_finding(finding);
    EXPECT_EQ(normal ? std::string() : normal.error().text(), c.refusal) << c.title.size();
  }
  EXPECT_EQ(normalize_finding(json(R"({"title":"  t  "})"))->at("title"), "t");
}

TEST(Findings, NormalFormAndRefusalsInCheckOrder) {
  struct Case {
    const char* finding;
    // Holds one of three things: the normal form as exact JSON text, the text of the refusal, or
    // an empty string for a finding that merely has to pass.
    const char* refusal_or_normal;
  };
  // The first four rows pin the defaults. A null or numeric severity becomes P2 and null details
  // become empty, but details of 5 are refused, and so is a null kind. A missing kind follows the
  // category by exact spelling: "bug" gives bug, while "Bug" gives task. The row with a blank
  // title and the severity "bad" breaks two rules and expects the severity text, so severity is
  // checked before the title.
  const Case cases[] = {
      {R"({"title":"t"})",
       R"({"title":"t","kind":"task","category":"correctness","severity":"P2","details":"","evidence":[],"suggestedFix":"","acceptance":""})"},
      {R"({"title":"t","category":"bug","severity":null,"details":null,"evidence":"x"})",
       R"({"title":"t","kind":"bug","category":"bug","severity":"P2","details":"","evidence":[],"suggestedFix":"","acceptance":""})"},
      {R"({"title":"t","category":"Bug","severity":3})",
       R"({"title":"t","kind":"task","category":"Bug","severity":"P2","details":"","evidence":[],"suggestedFix":"","acceptance":""})"},
      {R"({"title":"t","category":"","severity":""})",
       R"({"title":"t","kind":"task","category":"correctness","severity":"P2","details":"","evidence":[],"suggestedFix":"","acceptance":""})"},
      {R"([1])", "Invalid finding."},
      {R"({"title":"t","severity":"p1"})", "Severity must be P0, P1, P2 or P3."},
      {R"({"title":"t","severity":" P1"})", "Severity must be P0, P1, P2 or P3."},
      {R"({"title":"   ","severity":"bad"})", "Severity must be P0, P1, P2 or P3."},
      {R"({"title":"t","details":5})", "Finding details must be text up to 6000 characters."},
      {R"({"title":"t","category":"  "})", "Category must be nonempty text up to 80 characters."},
      {R"({"title":"t","kind":null})", "Action Item kind must be task, bug or feature."},
      {R"({"title":"t","kind":"Bug"})", "Action Item kind must be task, bug or feature."},
      {R"({"title":"t","evidence":[1]})", "Invalid evidence entry."},
      {R"({"title":"t","evidence":[{}]})", "Evidence needs a project path or source reference."},
      {R"({"title":"t","evidence":[{"path":"a","endLine":5}]})", "Evidence line range is invalid."},
      {R"({"title":"t","evidence":[{"path":"a","line":6,"endLine":5}]})", "Evidence line range is invalid."},
      {R"({"title":"t","evidence":[{"path":"a","line":5,"endLine":5}]})", ""},
      {R"({"title":"t","evidence":[{"reference":"r","line":5}]})", ""},
  };
  for (const Case& c : cases) {
    auto normal = normalize_finding(json(c.finding));
    const std::string got = normal ? common::json::to_string(*normal) : normal.error().text();
    const std::string expected = c.refusal_or_normal;
    if (expected.empty()) {
      EXPECT_TRUE(normal) << c.finding << ": " << got;
    } else {
      EXPECT_EQ(got, expected) << c.finding;
    }
  }
}

TEST(Findings, EvidenceLimitsPathsAndLines) {
  const std::string paths_refused = "Evidence file paths must stay relative to the project.";
  const std::string lines_refused = "Evidence lines must be positive integers.";
  // Paths are refused for a leading slash or backslash, a drive letter or a ".." component with
  // either separator, while "./a" and "a//b" pass. A line must have been parsed as an integer: 1e2
  // equals 100, but Boost.JSON reads it as a double. 9223372036854775807 is the largest int64 and
  // passes; one more is held as a uint64 and is refused.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"path":"src/a.rs"})", ""},        {R"({"path":"./a"})", ""},
      {R"({"path":"a//b"})", ""},            {R"({"path":"src\\a.rs"})", ""},
      {R"({"path":"/etc"})", paths_refused}, {R"({"path":"\\x"})", paths_refused},
      {R"({"path":"a/../b"})", paths_refused}, {R"({"path":"a\\..\\b"})", paths_refused},
      {R"({"path":".."})", paths_refused},   {R"({"path":"../x"})", paths_refused},
      {R"({"path":"C:x"})", paths_refused},  {R"({"path":"C:\\x"})", paths_refused},
      {R"({"path":"\\\\server\\share"})", paths_refused}, {R"({"path":"a\u0000b"})", paths_refused},
      {R"({"path":"a","line":0})", lines_refused},        {R"({"path":"a","line":2.5})", lines_refused},
      {R"({"path":"a","line":"3"})", lines_refused},      {R"({"path":"a","line":-1})", lines_refused},
      {R"({"path":"a","line":1e2})", lines_refused},      {R"({"path":"a","line":null})", lines_refused},
      {R"({"path":"a","line":9223372036854775808})", lines_refused},
      {R"({"path":"a","line":9223372036854775807})", ""},
  };
  for (const auto& [entry, refusal] : cases) {
    EXPECT_EQ(finding_refusal(R"({"title":"t","evidence":[)" + entry + "]}"), refusal) << entry;
  }
  // The path loses its outer spaces but keeps its backslash. The absent excerpt and reference are
  // filled with empty text, while an absent endLine stays absent. Object equality in Boost.JSON
  // ignores member order, so the order is not tested here.
  EXPECT_EQ(normalize_finding(json(R"({"title":"t","evidence":[{"path":" src\\a.rs ","line":3}]})"))->at("evidence"),
            json(R"([{"path":"src\\a.rs","excerpt":"","reference":"","line":3}])"));
  std::string twelve = R"({"title":"t","evidence":[)";
  for (int i = 0; i < 12; ++i) twelve += std::string(i ? "," : "") + R"({"path":"a"})";
  EXPECT_EQ(finding_refusal(twelve + "]}"), "");
  EXPECT_EQ(finding_refusal(twelve + R"(,{"path":"a"}]})"), "Supply at most 12 evidence entries.");
}

TEST(ReportRequests, ChecksInOrderAndDefaults) {
  const std::string project = "projectId must be nonempty text up to 200 characters.";
  // Forty-one invalid entries get the refusal for the count, so the count is checked before the
  // entries are looked at. Forty pass the count, and the 7 at index 2 is then refused as a
  // finding.
  std::string forty_one = R"({"projectId":"p","title":"r","findings":[)";
  for (int i = 0; i < 41; ++i) forty_one += std::string(i ? "," : "") + "7";
  std::string forty = R"({"projectId":"p","title":"r","findings":[)";
  for (int i = 0; i < 40; ++i) forty += std::string(i ? "," : "") + (i == 2 ? "7" : R"({"title":"t"})");
  // Rows that break several rules show which is checked first: a blank title with the actor "User"
  // gets the refusal of the title. A request that is no object gets the refusal for projectId, as
  // if that member were missing.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", project},
      {"null", project},
      {R"({"projectId":5})", project},
      {R"({"projectId":"p","title":"  ","actor":"User"})", "Report title must be nonempty text up to 180 characters."},
      {R"({"projectId":"p","title":"r","actor":"User"})", "Invalid report actor."},
      {R"({"projectId":"p","title":"r","findings":{}})", "A review report supports up to 40 findings."},
      {forty_one + "]}", "A review report supports up to 40 findings."},
      {forty + "]}", "Invalid finding."},
      {R"({"projectId":"p","title":"r","previousReportRef":null})",
       "Previous report reference must be nonempty text up to 200 characters."},
      {R"({"projectId":"p","title":"r","requestId":""})", "Report request ID must be nonempty text up to 200 characters."},
      {R"({"projectId":"p","title":"r","itemRefs":[" "]})",
       "Existing Action Item reference must be nonempty text up to 200 characters."},
      {R"({"projectId":"p","title":"r","reviewer":{}})", "Reviewer provider must be nonempty text up to 200 characters."},
      {R"({"projectId":"p","title":"r","reviewer":"x"})", "Invalid reviewer metadata."},
      {R"({"projectId":"p","title":"r","summary":7})", "summary must be text up to 10000 characters."},
      {R"({"projectId":"p","title":"r","chatId":[]})", "chatId must be text up to 200 characters."},
  };
  for (const auto& [request, refusal] : cases) {
    auto input = check_report_request(json(request));
    EXPECT_EQ(input ? std::string() : input.error().text(), refusal) << request;
  }
  // Wrong types are treated differently by field: a numeric actor falls back to "model" and an
  // object for itemRefs counts as an empty list, whereas the table above refuses the actor text
  // "User" and a null previousReportRef. The project id is kept trimmed.
  auto input = check_report_request(json(R"({"projectId":" p ","title":"r","actor":7,"itemRefs":{},"reviewer":null})"));
  ASSERT_TRUE(input) << input.error().text();
  EXPECT_EQ(input->project_id, "p");
  EXPECT_EQ(input->actor, "model");
  EXPECT_TRUE(input->item_refs.empty());
  EXPECT_FALSE(input->reviewer);
  EXPECT_FALSE(input->previous_report_ref);
  // The 101 references are the same text, so the limit of 100 is held against the entries as sent,
  // not against the distinct ones.
  std::string hundred_one = R"({"projectId":"p","title":"r","itemRefs":[)";
  for (int i = 0; i < 101; ++i) hundred_one += std::string(i ? "," : "") + "\"a\"";
  EXPECT_EQ(check_report_request(json(hundred_one + "]}")).error(),
            common::CoreError::storage(std::string("Link at most 100 existing Action Item references.")));
}

TEST(VerificationRecords, TrimsAndDropsRepeatsAfterCheckingEveryReference) {
  // Entries are trimmed before they are compared, so " a" repeats "a". The first appearance sets
  // the order, and the four entries leave two.
  EXPECT_EQ(common::json::to_string(*parse_verification_record(json(R"({"evidenceRefs":["a"," a","b","a"]})"))),
            R"({"summary":"","evidenceRefs":["a","b"]})");
  std::string twenty_one = R"({"evidenceRefs":[)";
  for (int i = 0; i < 21; ++i) twenty_one += std::string(i ? "," : "") + "\"a\"";
  EXPECT_EQ(parse_verification_record(json(twenty_one + "]}")).error(),
            common::CoreError::storage(std::string("Supply at most 20 verification evidence references.")));
  EXPECT_EQ(parse_verification_record(json(R"({"evidenceRefs":["a",3]})")).error(),
            common::CoreError::storage(std::string("Evidence reference must be nonempty text up to 200 characters.")));
  EXPECT_EQ(parse_verification_record(json("[]")).error(),
            common::CoreError::storage(std::string("Invalid verification record.")));
}

TEST(Fingerprints, IgnoreWhatTheyMustAndCountWhatTheyMust) {
  auto fingerprint = [](const char* finding) { return *item_fingerprint(*normalize_finding(json(finding))); };
  // The category "Bug" defaults the kind to task and "bug" defaults it to bug, yet findings with
  // either must share a fingerprint. That works because the kind is counted only when it differs
  // from the default of the category as written, and here it does not in either case.
  const std::string base = fingerprint(R"({"title":"Null deref","category":"Bug","details":"d"})");
  for (const char* same : {R"({"title":"  NULL   deref ","category":"bug","details":"d","severity":"P0"})",
                           R"({"title":"null deref","category":"BUG","details":"d","suggestedFix":"x","acceptance":"y"})"}) {
    EXPECT_EQ(fingerprint(same), base) << same;
  }
  for (const char* other : {R"({"title":"null deref","category":"bug","details":"e"})",
                            R"({"title":"null deref","category":"Bug","details":"d","kind":"feature"})",
                            R"({"title":"null deref","category":"Bug","details":"d","evidence":[{"path":"a"}]})"}) {
    EXPECT_NE(fingerprint(other), base) << other;
  }
  EXPECT_NE(fingerprint(R"({"title":"t","evidence":[{"path":"a"},{"path":"b"}]})"),
            fingerprint(R"({"title":"t","evidence":[{"path":"b"},{"path":"a"}]})"));
  // The fingerprint expects the result of normalize_finding. An object that lacks the evidence
  // array is refused rather than hashed as if it had no entries.
  EXPECT_EQ(item_fingerprint(bj::object{{"title", "t"}}).error(),
            common::CoreError::storage(std::string("Invalid normalized evidence.")));
}

// python's json and hashlib, from the rules alone: the title lower-cased
// with runs of white space joined by one space, the category lower-cased,
// details as stored, the entries' members in the canonical order, and the
// kind appended when it is not the category's default.
constexpr const char* kPythonFingerprints = R"PY(
import hashlib, json, re, sys
space = re.compile("[\t-\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+")
for line in sys.stdin:
    f = json.loads(line)
    entries = [{k: e[k] for k in ("path", "line", "endLine", "excerpt", "reference") if k in e} for e in f["evidence"]]
    text = json.dumps({"title": " ".join(w for w in space.split(f["title"].lower()) if w), "category": f["category"].lower(),
                       "details": f["details"], "evidence": entries}, separators=(",", ":"), ensure_ascii=False)
    default = f["category"] if f["category"] in ("bug", "feature") else "task"
    if f["kind"] != default:
        text += "|kind:" + json.dumps(f["kind"], ensure_ascii=False)
    print(hashlib.sha256(text.encode()).hexdigest())
)PY";

TEST(Fingerprints, MatchPythonsRecomputationOnRandomFindings) {
  // The fixed seed gives the same 200 findings on each run, since the standard defines the output
  // of mt19937, so a mismatch can be reproduced.
  std::mt19937 random(20261219);
  // Texts with quotes, backslashes, controls, non-ASCII and white-space runs.
  const std::vector<std::string> pieces = {"a", "Z", " ", "  ", "\t", "\"", "\\", "\x01", "\x1f", "\n", "\u00e9",
                                           "\u00c9", "\u4e2d", "\U0001F600", "bug", "feature", "/", "\u2028", "\x7f"};
  // The leading x keeps the text nonempty after trimming and keeps a path from beginning with a
  // separator. None of the pieces has a dot or a colon, so no path is refused as leaving the
  // project. The number of pieces runs from 0 to most - 1, which stays well below the length
  // limits.
  auto text = [&](std::size_t most) {
    std::string out = "x";
    const std::size_t n = random() % most;
    for (std::size_t i = 0; i < n; ++i) out += pieces[random() % pieces.size()];
    return out;
  };
  std::string lines;
  std::vector<std::string> ours;
  for (int i = 0; i < 200; ++i) {
    bj::object finding;
    finding["title"] = text(12);
    // About a third of the findings get exactly "bug" or "feature", the two categories whose
    // default kind is not task. Since text() starts with x, it would not produce them.
    finding["category"] = random() % 3 == 0 ? std::string(random() % 2 ? "bug" : "feature") : text(6);
    finding["details"] = text(20);
    const char* kinds[] = {"task", "bug", "feature"};
    if (random() % 2) finding["kind"] = kinds[random() % 3];
    bj::array evidence;
    for (std::size_t e = random() % 4; e > 0; --e) {
      bj::object entry{{"path", text(5)}, {"excerpt", text(8)}, {"reference", text(3)}};
      if (random() % 2) {
        entry["line"] = static_cast<std::int64_t>(1 + random() % 50);
        if (random() % 2) entry["endLine"] = entry["line"].as_int64() + 1;
      }
      evidence.emplace_back(std::move(entry));
    }
    finding["evidence"] = std::move(evidence);
    auto normal = normalize_finding(finding);
    ASSERT_TRUE(normal) << normal.error().text();
    ours.push_back(*item_fingerprint(*normal));
    // Python gets the normal form, not the raw finding, so it checks the hashing and not the
    // normalizing. JSON escapes a newline inside a text, so a finding takes one line and the
    // digests come back in the same order.
    lines += common::json::to_string(*normal) + "\n";
  }
  const std::string theirs = testing::python_output(kPythonFingerprints, lines);
  std::string expected;
  for (const std::string& one : ours) expected += one + "\n";
  EXPECT_EQ(theirs, expected);
}

}  // namespace
}  // namespace brackmoor::records
