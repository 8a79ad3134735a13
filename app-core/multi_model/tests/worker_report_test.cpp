/*
 * Checks the two steps that turn a worker's chat into what the primary model is told.
 * summarize_changed_paths condenses the messages of an assignment into a details object with
 * changed paths, evidence and failed tools, under limits on the lists, the texts and the written
 * size. worker_report_json then reads a job, with such details inside it, into a report with a
 * status, a summary and guidance on what to do next. Expected values are mostly written JSON, so
 * member order and number format are fixed too.
 */
#include "app-core/multi_model/worker_report.h"

#include "app-core/records/message.h"
#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace brackmoor::core {
namespace {

namespace cj = common::json;
using common::testing::parse;

// The guidance for the exact status "completed"; the other two texts cover the remaining statuses.
constexpr const char* kReviewNext =
    "Review the changed paths and evidence with your own tools. Use worker_assign with follow_up true for "
    "corrections.";
// Used for "running" and also for "stopping", since a worker being stopped has not settled yet.
constexpr const char* kStillRunningNext =
    "The worker is still running. Call worker_wait to keep waiting host-side, or worker_stop to cancel. Do not "
    "report this work as done.";
// The fallback for whatever is neither completed nor still active, including a status that is
// missing or not text.
constexpr const char* kIncompleteNext =
    "The assignment did not complete. Decide whether to correct and reassign (follow_up true), do the work "
    "yourself, or report the problem. A permission denial is not permission to retry another way.";

// A text that does not read as a message fails the test but is skipped, so the list can be shorter
// than the input. EXPECT is used because a gtest ASSERT returns from the function without a value
// and cannot stand in one that returns a vector.
std::vector<Message> assignment_messages(std::initializer_list<const char*> texts) {
  std::vector<Message> messages;
  for (const char* text : texts) {
    auto message = message_from_value(parse(text));
    EXPECT_TRUE(message.has_value()) << text;
    if (message) messages.push_back(std::move(*message));
  }
  return messages;
}

Message assistant_message(std::string id) {
  Message message;
  message.id = std::move(id);
  message.role = "assistant";
  return message;
}

// Counts pieces, not bytes: repeat("é", 500) is 500 characters but 1000 bytes, which lets the
// tests tell a cut by characters from a cut by bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Work is gathered from the messages together, the user's included, while messageId, model,
// provider, usageTotals and error come from the last assistant message, "a2", even though a system
// message follows it. "src/login.c" appears twice: it keeps its first place in the list but takes
// the status and counts of the later change, so additions go from 3 to 0.0 and are not summed.
TEST(SummarizeChangedPaths, CondensesChangesEvidenceAndFailuresOfTheAssignment) {
  const auto messages = assignment_messages({
      R"({"id":"u1","role":"user","content":"Fix the login",)"
      R"("changes":[{"path":"notes.md","status":"added","additions":1}]})",
      R"({"id":"a1","role":"assistant","content":"Working","model":"old-model","provider":"Old",)"
      R"("changes":[{"path":"src/login.c","status":"modified","additions":3},{"path":7,"status":"added"},)"
      R"({"path":"src/auth.h"},"loose",{"path":"src/util.c","status":5,"additions":"2","deletions":-4}],)"
      R"("toolResults":[{"id":"r1","tool":"run_command","preview":"make: ok"},{"id":9,"tool":"read_file"},)"
      R"({"id":"r2","tool":3}],)"
      R"("activities":[{"category":"tool","status":"failed","title":"Run tests","detail":"exit 2"},)"
      R"({"category":"tool","status":"completed","title":"Read"},{"category":"note","status":"failed","title":"X"},)"
      R"({"category":"tool","status":"failed","detail":5}]})",
      R"({"id":"a2","role":"assistant","content":"Done","model":"coder","provider":"Acme","error":"Tool budget hit",)"
      R"("usageTotals":{"input":120,"output":30},)"
      R"("changes":[{"path":"src/login.c","status":"deleted","additions":0,"deletions":2.5}]})",
      R"({"id":"s1","role":"system","content":"after"})",
  });
  // Entries without a text path or id are dropped, such as path 7 and result 9. Otherwise odd
  // members take defaults: a missing or numeric status reads as "modified", additions of "2" as
  // 0.0, and a tool of 3 as "". A negative count is kept, as -4.0. The failed activity without a
  // title and with a numeric detail still yields ": ".
  EXPECT_EQ(cj::to_string(summarize_changed_paths(messages)),
            R"({"messageId":"a2","model":"coder","provider":"Acme","changedPaths":[)"
            R"({"path":"notes.md","status":"added","additions":1.0,"deletions":0.0},)"
            R"({"path":"src/login.c","status":"deleted","additions":0.0,"deletions":2.5},)"
            R"({"path":"src/auth.h","status":"modified","additions":0.0,"deletions":0.0},)"
            R"({"path":"src/util.c","status":"modified","additions":0.0,"deletions":-4.0}],"changedPathCount":4,)"
            R"("evidence":[{"resultId":"r1","tool":"run_command","preview":"make: ok"},)"
            R"({"resultId":"r2","tool":"","preview":""}],)"
            R"("failedTools":["Run tests: exit 2",": "],"usageTotals":{"input":120,"output":30},)"
            R"("error":"Tool budget hit"})");
}

// With no assistant message the members taken from the answer are null, yet the user's change and
// tool result are still listed. An empty list of messages gives the same shape with empty lists
// and a count of 0.
TEST(SummarizeChangedPaths, WithoutAnAssistantAnswerStillListsTheWork) {
  const auto messages = assignment_messages({
      R"({"id":"u1","role":"user","content":"go","changes":[{"path":"a.txt","status":"added"}],)"
      R"("toolResults":[{"id":"r1","tool":"t","preview":"p"}]})",
  });
  EXPECT_EQ(cj::to_string(summarize_changed_paths(messages)),
            R"({"messageId":null,"model":null,"provider":null,"changedPaths":[)"
            R"({"path":"a.txt","status":"added","additions":0.0,"deletions":0.0}],"changedPathCount":1,)"
            R"("evidence":[{"resultId":"r1","tool":"t","preview":"p"}],"failedTools":[],"usageTotals":null,)"
            R"("error":null})");
  EXPECT_EQ(cj::to_string(summarize_changed_paths({})),
            R"({"messageId":null,"model":null,"provider":null,"changedPaths":[],"changedPathCount":0,)"
            R"("evidence":[],"failedTools":[],"usageTotals":null,"error":null})");
}

TEST(SummarizeChangedPaths, CutsTextsByCharactersAndKeepsTheBoundedLists) {
  Message answer = assistant_message("a1");
  answer.changes.emplace();
  // 75 distinct paths plus the two long ones, which merge into one, make 76. The list stops at the
  // first 60, f0 to f59, while changedPathCount still tells the full 76.
  for (int i = 0; i < 75; ++i) answer.changes->push_back(bj::object{{"path", "f" + std::to_string(i)}});
  // Two paths that differ only after 500 characters are one path.
  const std::string long_path = repeat("é", 500);
  answer.changes->push_back(bj::object{{"path", long_path + "a"}, {"status", "added"}});
  answer.changes->push_back(bj::object{{"path", long_path + "b"}, {"status", "deleted"}});
  answer.tool_results.emplace();
  // Evidence keeps the latest entries rather than the first: of 25 results the last 20 remain, r6
  // to r25.
  for (int i = 1; i <= 25; ++i) {
    answer.tool_results->push_back(
        bj::object{{"id", "r" + std::to_string(i)}, {"tool", repeat("t", 100)}, {"preview", repeat("ü", 200)}});
  }
  answer.activities.emplace();
  // Of seven failures the last five remain, T3 to T7. The detail is cut from 300 to 240
  // characters, while the title keeps its 302.
  for (int i = 1; i <= 7; ++i) {
    answer.activities->push_back(bj::object{{"category", "tool"},
                                            {"status", "failed"},
                                            {"title", "T" + std::to_string(i) + repeat("x", 300)},
                                            {"detail", repeat("д", 300)}});
  }
  answer.error = repeat("€", 1500);
  const Message messages[] = {answer};

  const bj::object details = summarize_changed_paths(messages);
  const bj::array& paths = details.at("changedPaths").get_array();
  ASSERT_EQ(paths.size(), 60u);
  EXPECT_EQ(paths.front().at("path"), "f0");
  EXPECT_EQ(paths.back().at("path"), "f59");
  EXPECT_EQ(details.at("changedPathCount"), 76);
  const bj::array& evidence = details.at("evidence").get_array();
  ASSERT_EQ(evidence.size(), 20u);
  EXPECT_EQ(evidence.front().at("resultId"), "r6");
  EXPECT_EQ(evidence.back().at("resultId"), "r25");
  EXPECT_EQ(evidence.front().at("tool"), bj::value(repeat("t", 80)));
  EXPECT_EQ(evidence.front().at("preview"), bj::value(repeat("ü", 160)));
  const bj::array& failed = details.at("failedTools").get_array();
  ASSERT_EQ(failed.size(), 5u);
  EXPECT_EQ(failed.front(), bj::value("T3" + repeat("x", 300) + ": " + repeat("д", 240)));
  EXPECT_EQ(failed.back(), bj::value("T7" + repeat("x", 300) + ": " + repeat("д", 240)));
  EXPECT_EQ(details.at("error"), bj::value(repeat("€", 1000)));
  // With multi-byte texts and full lists the object comes to roughly 20,000 bytes, which is still
  // under the size at which it is clipped.
  EXPECT_FALSE(details.contains("clipped"));

  // The merged long path: cut to 500 characters, with the later change.
  Message only_long = assistant_message("a2");
  only_long.changes = bj::array{answer.changes->at(75), answer.changes->at(76)};
  const Message long_messages[] = {only_long};
  EXPECT_EQ(cj::to_string(summarize_changed_paths(long_messages).at("changedPaths")),
            R"([{"path":")" + long_path + R"(","status":"deleted","additions":0.0,"deletions":0.0}])");
}

TEST(SummarizeChangedPaths, ClipsAnObjectOverTwentyFourThousandBytes) {
  // The usage totals are copied whole, so their size moves the object's
  // written size one byte per character.
  const auto summary_with_usage = [](std::size_t note_length) {
    Message answer = assistant_message("a1");
    answer.changes.emplace();
    for (int i = 0; i < 30; ++i) answer.changes->push_back(bj::object{{"path", "p" + std::to_string(i)}});
    answer.tool_results.emplace();
    for (int i = 1; i <= 8; ++i) answer.tool_results->push_back(bj::object{{"id", "r" + std::to_string(i)}});
    answer.activities = bj::array{bj::object{{"category", "tool"}, {"status", "failed"}, {"title", "Run"}}};
    answer.usage_totals = bj::object{{"note", std::string(note_length, 'n')}};
    const Message messages[] = {answer};
    return summarize_changed_paths(messages);
  };
  // With an empty note this is the fixed part of the size, and each "n" then adds exactly one
  // byte. The assertion keeps the unsigned subtractions below from wrapping round.
  const std::size_t base = cj::to_string(summary_with_usage(0)).size();
  ASSERT_LT(base, 24000u);

  // Exactly 24,000 bytes is still within the limit; one byte more, as in the next call, sets off
  // the clipping.
  const bj::object fits = summary_with_usage(24000 - base);
  EXPECT_EQ(cj::to_string(fits).size(), 24000u);
  EXPECT_FALSE(fits.contains("clipped"));
  EXPECT_EQ(fits.at("changedPaths").get_array().size(), 30u);

  const bj::object clipped = summary_with_usage(24001 - base);
  // Clipping shortens the lists further: the first 20 of 30 paths (p0 to p19), the last 5 of 8
  // results (r4 to r8) and no failed tools. changedPathCount stays 30, so the reader can tell that
  // paths were left out.
  const bj::array& paths = clipped.at("changedPaths").get_array();
  ASSERT_EQ(paths.size(), 20u);
  EXPECT_EQ(paths.back().at("path"), "p19");
  EXPECT_EQ(clipped.at("changedPathCount"), 30);
  EXPECT_EQ(cj::to_string(clipped.at("evidence")),
            R"([{"resultId":"r4","tool":"","preview":""},{"resultId":"r5","tool":"","preview":""},)"
            R"({"resultId":"r6","tool":"","preview":""},{"resultId":"r7","tool":"","preview":""},)"
            R"({"resultId":"r8","tool":"","preview":""}])");
  EXPECT_EQ(clipped.at("failedTools"), bj::array());
  // Keys keep their places; the mark comes last.
  std::vector<std::string> keys;
  // A Boost.JSON object is walked in insertion order here, so this shows that the shortened lists
  // were put back under their old keys rather than removed and added again at the end.
  for (const auto& member : clipped) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"messageId", "model", "provider", "changedPaths", "changedPathCount",
                                            "evidence", "failedTools", "usageTotals", "error", "clipped"}));
  EXPECT_EQ(clipped.at("clipped"), true);
}

// Only "running" and "stopping" count as unfinished. The match is exact: "Completed" is passed on
// as written and counts as finished, but gets the guidance for incomplete work. A status of 7, or
// none, becomes "" and is treated the same way.
TEST(WorkerReportJson, GuidanceAndFinishedFollowTheStatus) {
  struct Case {
    const char* status_member;  ///< the job's "status" member, or empty for none
    const char* status;
    bool finished;
    const char* next;
  };
  const Case cases[] = {
      {R"("status":"completed",)", "completed", true, kReviewNext},
      {R"("status":"running",)", "running", false, kStillRunningNext},
      {R"("status":"stopping",)", "stopping", false, kStillRunningNext},
      {R"("status":"failed",)", "failed", true, kIncompleteNext},
      {R"("status":"stopped",)", "stopped", true, kIncompleteNext},
      {R"("status":"interrupted",)", "interrupted", true, kIncompleteNext},
      {R"("status":"Completed",)", "Completed", true, kIncompleteNext},
      {R"("status":7,)", "", true, kIncompleteNext},
      {"", "", true, kIncompleteNext},
  };
  for (const Case& c : cases) {
    // The status member brings its own trailing comma, so leaving it empty still gives valid JSON.
    const bj::object report = worker_report_json(parse(std::string("{") + c.status_member + R"("id":"j1"})"));
    EXPECT_EQ(report.at("status"), c.status) << c.status_member;
    EXPECT_EQ(report.at("finished"), c.finished) << c.status_member;
    EXPECT_EQ(report.at("next"), c.next) << c.status_member;
  }
}

// The report renames as it copies: the job's name becomes the title, its result the summary, and
// the worker's model is the modelId "coder-l", not the modelName "Coder". The job's own error is
// null, so the one in the details is shown. The usage totals and messageId in the details do not
// reach the report.
TEST(WorkerReportJson, ReportsTheJobWithItsDetails) {
  const bj::value job =
      parse(R"({"id":"j1","parentChatId":"c1","projectId":"p1","chatId":"w1","name":"Secondary · Coder · Fix",)"
            R"("status":"failed","startedAt":"2026-01-01T00:00:00.000Z","finishedAt":"2026-01-01T00:05:00.000Z",)"
            R"("result":"Half done","resultTruncated":false,"resultCharacters":9,"error":null,"mode":"multi-model",)"
            R"("role":"secondary","providerId":"acme","providerName":"Acme","modelId":"coder-l","modelName":"Coder",)"
            R"("effort":"high","assignment":2,"details":{"messageId":"a2","model":"coder-l","provider":"Acme",)"
            R"("changedPaths":[{"path":"a.c","status":"modified","additions":1.0,"deletions":0.0}],)"
            R"("changedPathCount":1,"evidence":[{"resultId":"r1","tool":"t","preview":"p"}],)"
            R"("failedTools":["Run: exit 1"],"usageTotals":null,"error":"Tool budget hit"}})");
  EXPECT_EQ(cj::to_string(worker_report_json(job)),
            std::string(R"({"id":"j1","status":"failed","finished":true,)"
                        R"("worker":{"provider":"Acme","model":"coder-l","effort":"high"},)"
                        R"("title":"Secondary · Coder · Fix","assignment":2,"summary":"Half done",)"
                        R"("summaryTruncated":false,)"
                        R"("changedPaths":[{"path":"a.c","status":"modified","additions":1.0,"deletions":0.0}],)"
                        R"("changedPathCount":1,"evidence":[{"resultId":"r1","tool":"t","preview":"p"}],)"
                        R"("failedTools":["Run: exit 1"],"error":"Tool budget hit","next":")") +
                kIncompleteNext + R"("})");

  // Whatever is not an object reads as a job with no members.
  EXPECT_EQ(cj::to_string(worker_report_json(nullptr)),
            std::string(R"({"id":null,"status":"","finished":true,)"
                        R"("worker":{"provider":null,"model":null,"effort":""},"title":null,"assignment":1,)"
                        R"("summary":"","summaryTruncated":false,"changedPaths":[],"changedPathCount":0,)"
                        R"("evidence":[],"failedTools":[],"error":null,"next":")") +
                kIncompleteNext + R"("})");
}

// The assignment number must be a whole JSON number of zero or more: 3 and 0 pass, while -1, 2.5,
// 5.0 and "4" all fall back to 1. For the error, the job's own value wins unless it is null,
// whatever its type, and then the details' error is used.
TEST(WorkerReportJson, ReadsMistypedMembersAsTheirDefaults) {
  struct Case {
    const char* members;  ///< members of a completed job
    const char* key;
    const char* value;  ///< the report's member, compact
  };
  // Members of the details are copied as they are, even when mistyped: "odd" stays "odd" and a
  // null evidence stays null. The defaults [] and 0 apply only when the member is absent or the
  // details are not an object. The provider name and title also pass through unchanged, but an
  // effort that is not text becomes "".
  const Case cases[] = {
      {R"("assignment":3)", "assignment", "3"},
      {R"("assignment":0)", "assignment", "0"},
      {R"("x":0)", "assignment", "1"},
      {R"("assignment":-1)", "assignment", "1"},
      {R"("assignment":2.5)", "assignment", "1"},
      {R"("assignment":5.0)", "assignment", "1"},
      {R"("assignment":"4")", "assignment", "1"},
      {R"("error":"job failed","details":{"error":"tool failed"})", "error", R"("job failed")"},
      {R"("error":null,"details":{"error":"tool failed"})", "error", R"("tool failed")"},
      {R"("error":{"code":5},"details":{"error":"tool failed"})", "error", R"({"code":5})"},
      {R"("details":{"error":null})", "error", "null"},
      {R"("details":"clipped")", "changedPaths", "[]"},
      {R"("details":null)", "changedPathCount", "0"},
      {R"("details":{"changedPaths":"odd","changedPathCount":"many","evidence":null})", "changedPaths", R"("odd")"},
      {R"("details":{"changedPaths":"odd","changedPathCount":"many","evidence":null})", "changedPathCount",
       R"("many")"},
      {R"("details":{"changedPaths":"odd","changedPathCount":"many","evidence":null})", "evidence", "null"},
      {R"("details":{"clipped":true})", "failedTools", "[]"},
      {R"("providerName":7,"modelId":null,"effort":5)", "worker", R"({"provider":7,"model":null,"effort":""})"},
      {R"("name":["a"])", "title", R"(["a"])"},
  };
  for (const Case& c : cases) {
    // The members are spliced in after the status, so a case must supply at least one.
    const bj::object report = worker_report_json(parse(std::string(R"({"status":"completed",)") + c.members + "}"));
    EXPECT_EQ(cj::to_string(report.at(c.key)), c.value) << c.members;
  }
}

// The mark is true if the text was cut here or if the job already says so. An explicit false
// cannot hide a cut from 6001 to 6000 characters, and a true stays even on the five characters of
// "short". The text "yes" is not a boolean and counts as false.
TEST(WorkerReportJson, CutsTheSummaryAtSixThousandCharacters) {
  struct Case {
    std::string result;
    const char* truncated_member;
    std::string summary;
    bool truncated;
  };
  // 6000 characters but 12,000 bytes, so a limit counted in bytes would fail the first case.
  const std::string exact = repeat("é", 6000);
  const Case cases[] = {
      {exact, "", exact, false},
      {exact + "ß", "", exact, true},
      {exact + "ß", R"(,"resultTruncated":false)", exact, true},
      {"short", R"(,"resultTruncated":true)", "short", true},
      {exact, R"(,"resultTruncated":true)", exact, true},
      {"short", R"(,"resultTruncated":"yes")", "short", false},
  };
  for (const Case& c : cases) {
    const bj::object report = worker_report_json(
        parse(R"({"status":"completed","result":)" + cj::to_string(bj::value(c.result)) + c.truncated_member + "}"));
    // The failure note gives the byte size, because the texts themselves run to thousands of
    // characters.
    EXPECT_EQ(report.at("summary"), bj::value(c.summary)) << c.result.size() << c.truncated_member;
    EXPECT_EQ(report.at("summaryTruncated"), c.truncated) << c.result.size() << c.truncated_member;
  }
}

}  // namespace
}  // namespace brackmoor::core
