/*
 * Feeds scripted tool calls into check_tool_loop and checks at which call a verdict first appears,
 * with what message and how many calls as evidence. Calls are kept as JSON texts, and record
 * parses them and hands them to a LoopGuardState that must live through the whole sequence, since
 * a verdict depends on the calls before it. Table rows go through check_sequence, which starts
 * each row with a fresh state. The remaining tests drive a state by hand to look at its history,
 * call count, pending verdict and review mark.
 */
#include "app-core/loop_guard/loop_guard.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::core {
namespace {

using common::testing::parse;
namespace json = common::json;

/// One finished call as JSON texts.
struct Call {
  std::string tool;
  // Must be a valid JSON text, because record parses it before the guard sees it.
  std::string arguments;
  // Also parsed, so a plain text result needs its own quotes inside the string, as in R"("the same
  // text")".
  std::string result;
};

Call read_a() { return {"read_file", R"({"path":"a.txt"})", R"({"content":"alpha"})"}; }
Call read_b() { return {"read_file", R"({"path":"b.txt"})", R"({"content":"beta"})"}; }
Call list_c() { return {"list_files", R"({"path":"."})", R"({"entries":["a.txt","b.txt"]})"}; }
Call search_d() { return {"search_files", R"({"query":"x"})", R"({"matches":[]})"}; }
Call status_e() { return {"git_status", "{}", R"({"clean":true})"}; }
/// A call of `tool` with its own arguments `n`, answered with `result`.
Call attempt(std::string tool, int n, std::string result) {
  // With n = 2 the arguments become {"n":2}; a different n is enough to make two calls of one tool
  // unequal.
  return {std::move(tool), R"({"n":)" + std::to_string(n) + "}", std::move(result)};
}

// Appends the whole list each time, keeping its order: repeat({a, b}, 3) gives a b a b a b, six
// calls.
std::vector<Call> repeat(const std::vector<Call>& calls, int times) {
  std::vector<Call> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), calls.begin(), calls.end());
  return out;
}

// Elements of an initializer_list are const, so the calls are copied out rather than moved.
std::vector<Call> join(std::initializer_list<std::vector<Call>> parts) {
  std::vector<Call> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

/// Four calls of one tool with changing arguments, each answered `result`.
std::vector<Call> attempts(const std::string& tool, const std::string& result) {
  std::vector<Call> out;
  // The arguments run from {"n":0} to {"n":3}, so the four calls are never equal and only the rule
  // for repeated failures can catch them.
  for (int n = 0; n < 4; ++n) out.push_back(attempt(tool, n, result));
  return out;
}

// The result is the verdict of this one call; the guard also keeps the last verdict in
// guard.pending, which tests read separately.
std::optional<LoopVerdict> record(LoopGuardState& guard, const Call& call) {
  return check_tool_loop(guard, call.tool, parse(call.arguments), parse(call.result));
}

// The expected wording is spelled out in full, so a changed message in the guard fails the cases
// below. The number is the length of the cycle, not of the evidence.
const std::string kCycle2 = "The same 2-call cycle repeated three times without changed results.";
const std::string kCycle3 = "The same 3-call cycle repeated three times without changed results.";
const std::string kCycle4 = "The same 4-call cycle repeated three times without changed results.";

// One scripted sequence and the first verdict it must lead to. With verdict_at 0 the message and
// evidence_calls are not read, so such rows leave them empty.
struct SequenceCase {
  // Borrowed text: it must outlive the case, which a literal does.
  const char* what;
  std::vector<Call> calls;
  /// The 1-based call whose recording first gives a verdict; 0 for none.
  std::size_t verdict_at;
  std::string message;
  // Size of the evidence array: 4 for a repeated call or failure, three times the length for a
  // cycle.
  std::size_t evidence_calls;
};

// Checks every call up to the first verdict and stops there. A failed ASSERT leaves only this
// function, so the caller's loop still goes on to its next row.
void check_sequence(const SequenceCase& test) {
  SCOPED_TRACE(test.what);
  LoopGuardState guard;
  for (std::size_t i = 0; i < test.calls.size(); ++i) {
    const std::size_t number = i + 1;
    const std::optional<LoopVerdict> verdict = record(guard, test.calls[i]);
    if (number != test.verdict_at) {
      // The message is evaluated only when the assertion fails, that is when a verdict exists, so
      // the dereference is valid.
      ASSERT_FALSE(verdict) << "call " << number << ": " << verdict->message;
      continue;
    }
    // Must be an ASSERT, as the lines below dereference the verdict.
    ASSERT_TRUE(verdict) << "no verdict at call " << number;
    EXPECT_EQ(verdict->message, test.message);
    ASSERT_TRUE(verdict->evidence.is_array());
    EXPECT_EQ(verdict->evidence.get_array().size(), test.evidence_calls);
    // Evidence runs from oldest to newest, so its last entry has to name the tool of the call just
    // recorded.
    const bj::object& newest = verdict->evidence.get_array().back().get_object();
    EXPECT_EQ(newest.at("name"), bj::value(test.calls[i].tool)) << "the call just recorded is the newest";
    // The verdict is handed back and kept in the state as well; both must carry the same message
    // and evidence.
    ASSERT_TRUE(guard.pending);
    EXPECT_EQ(guard.pending->message, verdict->message);
    EXPECT_EQ(guard.pending->evidence, verdict->evidence);
    // Later calls of the row are not fed in, so a row describes its first verdict only.
    return;
  }
  // Reached only when no call gave a verdict. A row expecting one at call 8 but holding seven
  // calls fails here instead of passing unnoticed.
  EXPECT_EQ(test.verdict_at, 0u) << "the sequence ended before its verdict";
  EXPECT_FALSE(guard.pending);
}

TEST(LoopGuard, RepeatedCalls) {
  // Four spellings of one call. Request ids, durations, result ids, a timestamp, a saved result
  // and UUID-shaped ids in either letter case differ, while path and content stay the same, so the
  // guard must take all four as equal.
  const Call volatile_a[] = {
      {"read_file", R"({"path":"a.txt","requestId":"r1"})",
       R"({"content":"alpha","durationMs":3,"resultId":"x1","id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
      {"read_file", R"({"requestId":"r2","path":"a.txt"})",
       R"({"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","resultId":"x2","content":"alpha","durationMs":9})"},
      {"read_file", R"({"path":"a.txt"})",
       R"({"content":"alpha","at":"2024-01-01","id":"9B2E63D0-0A5C-4F4A-8C1B-2C1E3D4F5A6B"})"},
      {"read_file", R"({"path":"a.txt","elapsedMs":1})",
       R"({"savedResult":{"id":"s"},"content":"alpha","id":"11111111-2222-3333-4444-555555555555"})"},
  };
  // Same arguments with another result: a call that brings something new is not a repetition.
  Call a_changed = read_a();
  a_changed.result = R"({"content":"alpha2"})";
  Call a_other_tool = read_a();
  a_other_tool.tool = "open_file";
  // The capital D makes DurationMs an ordinary member, as volatile names are matched with their
  // exact case.
  Call a_case_variant = read_a();
  a_case_variant.result = R"({"content":"alpha","DurationMs":7})";
  // A run is counted back from the newest call. In the case with a changed third result followed
  // by four equal calls, call 7 is the first whose last four are all equal, so the verdict comes
  // at 3 + 4 = 7 with four calls as evidence.
  const SequenceCase cases[] = {
      {"four equal calls", repeat({read_a()}, 4), 4, kRepeatedCallText, 4},
      {"three equal calls are not yet a loop", repeat({read_a()}, 3), 0, "", 0},
      {"volatile members, member order and generated ids do not count",
       {volatile_a[0], volatile_a[1], volatile_a[2], volatile_a[3]}, 4, kRepeatedCallText, 4},
      {"a key that only looks volatile counts", {read_a(), read_a(), a_case_variant, read_a()}, 0, "", 0},
      {"a changed third result breaks the run", {read_a(), read_a(), a_changed, read_a()}, 0, "", 0},
      {"the guard keeps watching after a changed result",
       join({{read_a(), read_a(), a_changed}, repeat({read_a()}, 4)}), 7, kRepeatedCallText, 4},
      {"the same call of another tool differs", {read_a(), read_a(), a_other_tool, read_a()}, 0, "", 0},
      {"a plain text result", repeat({{"echo", "{}", R"("the same text")"}}, 4), 4, kRepeatedCallText, 4},
  };
  for (const SequenceCase& test : cases) check_sequence(test);
}

TEST(LoopGuard, Cycles) {
  // Used as the middle call of the third round, so that round no longer equals the two before it.
  Call b_changed = read_b();
  b_changed.result = R"({"content":"beta, edited"})";
  // A cycle of length p needs 3 * p calls at the end of the history: 6, 9 and 12 for lengths 2, 3
  // and 4, while length 5 gives nothing even after 15. Calls in front only shift the verdict, as 2
  // + 6 = 8 shows. In the last case calls 5 to 8 are all the same read, so the repeated call is
  // reported.
  const SequenceCase cases[] = {
      {"two calls three times", repeat({read_a(), read_b()}, 3), 6, kCycle2, 6},
      {"two calls two and a half times", join({repeat({read_a(), read_b()}, 2), {read_a()}}), 0, "", 0},
      {"a different last call", join({repeat({read_a(), read_b()}, 2), {read_a(), list_c()}}), 0, "", 0},
      {"three calls three times", repeat({read_a(), read_b(), list_c()}, 3), 9, kCycle3, 9},
      {"three calls with one changed result",
       join({repeat({read_a(), read_b(), list_c()}, 2), {read_a(), b_changed, list_c()}}), 0, "", 0},
      {"four calls three times", repeat({read_a(), read_b(), list_c(), search_d()}, 3), 12, kCycle4, 12},
      {"five calls three times are too long a cycle",
       repeat({read_a(), read_b(), list_c(), search_d(), status_e()}, 3), 0, "", 0},
      {"a cycle found after unrelated calls", join({{status_e(), search_d()}, repeat({read_a(), read_b()}, 3)}), 8,
       kCycle2, 6},
      {"a cycle of two running into a repeated call", join({repeat({read_a(), read_b()}, 2), repeat({read_a()}, 4)}), 8,
       kRepeatedCallText, 4},
  };
  for (const SequenceCase& test : cases) check_sequence(test);
}

TEST(LoopGuard, RepeatedFailures) {
  const std::string boom = R"({"error":"File not found."})";
  std::vector<Call> differing_errors;
  // Each call fails with its own text, "missing 0" to "missing 3", so no two errors are the same.
  for (int n = 0; n < 4; ++n) differing_errors.push_back(attempt("read_file", n, R"({"error":"missing )" +
                                                                                       std::to_string(n) + "\"}"));
  std::vector<Call> differing_tools = attempts("read_file", boom);
  // Breaks the run at the third call, leaving at most two failures of one tool in a row.
  differing_tools[2].tool = "open_file";
  // Failures are compared by tool and result, not by arguments. Equal failing calls fit both rules
  // and are reported as a repeated call. After three failures and a success the count starts again
  // at call 5, so the verdict comes at call 8.
  const SequenceCase cases[] = {
      {"one tool, changed arguments, the same error", attempts("read_file", boom), 4, kRepeatedFailureText, 4},
      {"the same error from different tools", differing_tools, 0, "", 0},
      {"different error texts", differing_errors, 0, "", 0},
      {"four equal failing calls are a repeated call", repeat({attempt("read_file", 1, boom)}, 4), 4,
       kRepeatedCallText, 4},
      {"a success breaks the run",
       join({{attempt("read_file", 0, boom), attempt("read_file", 1, boom), attempt("read_file", 2, boom)},
             {read_a()},
             attempts("read_file", boom)}),
       8, kRepeatedFailureText, 4},
      {"the same failure after other calls", join({{read_a(), read_b()}, attempts("run_command", boom)}), 6,
       kRepeatedFailureText, 4},
  };
  for (const SequenceCase& test : cases) check_sequence(test);
}

TEST(LoopGuard, WhatReadsAsAFailure) {
  struct Case {
    const char* result;
    bool failure;
  };
  // Only top-level members decide. An exitCode fails when it is a number above zero, so -1 does
  // not. An error fails as a non-empty text, a non-zero number, or an object or array even when
  // empty. The status must be exactly "failed", in lower case.
  const Case cases[] = {
      {R"({"exitCode":2})", true},           {R"({"exitCode":0.5})", true},
      {R"({"exitCode":-1})", false},         {R"({"exitCode":0})", false},
      {R"({"exitCode":"2"})", false},        {R"({"exitCode":null})", false},
      {R"({"error":"no"})", true},           {R"({"error":""})", false},
      {R"({"error":{}})", true},             {R"({"error":[]})", true},
      {R"({"error":null})", false},          {R"({"error":0})", false},
      {R"({"error":-0.5})", true},           {R"({"error":false})", false},
      {R"({"isError":true})", true},         {R"({"isError":false})", false},
      {R"({"isError":1})", true},            {R"({"status":"failed"})", true},
      {R"({"status":"Failed"})", false},     {R"({"status":"done"})", false},
      {R"({"ok":true})", false},             {R"("error")", false},
      {R"([{"error":"inner"}])", false},     {R"({"result":{"error":"nested"}})", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.result);
    LoopGuardState guard;
    record(guard, attempt("run_command", 0, test.result));
    // An ASSERT, because back() on an empty history would be undefined.
    ASSERT_EQ(guard.history.size(), 1u);
    EXPECT_EQ(guard.history.back().failed, test.failure);
    // Only a failure, repeated with changed arguments, makes a verdict.
    for (int n = 1; n < 4; ++n) record(guard, attempt("run_command", n, test.result));
    // With the call above this makes four of one tool with arguments 0 to 3 and one result, so a
    // result that is no failure must leave nothing pending.
    EXPECT_EQ(guard.pending.has_value(), test.failure);
  }
}

TEST(LoopGuard, WorkStillRunningIsNoLoopAndStartsTheWatchAfresh) {
  // Each of these says that work goes on: a status at the top level, in the job object, or in one
  // entry of the jobs array. The last one counts as running although its own top-level status is
  // "done".
  const std::string running[] = {
      R"({"status":"running"})",
      R"({"status":"queued","id":"j1"})",
      R"({"status":"pending"})",
      R"({"status":"waiting"})",
      R"({"job":{"id":"j1","status":"running"}})",
      R"({"job":{"status":"waiting"}})",
      R"({"jobs":[{"status":"done"},{"status":"pending"}]})",
      R"({"jobs":[{"status":"running"}],"status":"done"})",
  };
  for (const std::string& result : running) {
    SCOPED_TRACE(result);
    const Call poll{"command_status", R"({"id":"j1"})", result};
    // Were the poll merely left out of the history, the fourth equal read would give a verdict at
    // call 5. Because it empties the history, four new reads are needed: 3 + 1 + 4 = 8.
    const SequenceCase clears = {"a running result clears what came before",
                                 join({repeat({read_a()}, 3), {poll}, repeat({read_a()}, 4)}), 8, kRepeatedCallText, 4};
    check_sequence(clears);
    LoopGuardState guard;
    // Six equal polls are more than the four that would otherwise make a verdict.
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(record(guard, poll));
    EXPECT_EQ(guard.calls, 6u) << "every poll is counted";
    EXPECT_TRUE(guard.history.empty());
  }
  // "queued" counts only at the top level; other places of "status" mean nothing.
  const std::string finished[] = {
      R"({"job":{"status":"queued"}})",
      R"({"jobs":[{"status":"queued"}]})",
      R"({"result":{"status":"running"}})",
      R"({"jobs":{"status":"running"}})",
      R"({"status":"Running"})",
  };
  for (const std::string& result : finished) {
    // These results are recorded like any other, so the fourth equal poll gives a verdict. The
    // case borrows the text of result, which lives as long as the array.
    const SequenceCase polls = {result.c_str(), repeat({{"command_status", R"({"id":"j1"})", result}}, 4), 4,
                                kRepeatedCallText, 4};
    check_sequence(polls);
  }
}

TEST(LoopGuard, KeepsTheNewest24Records) {
  LoopGuardState guard;
  // The result stays the same but the arguments differ and nothing failed, so none of the rules
  // applies.
  for (int n = 0; n < 22; ++n) EXPECT_FALSE(record(guard, attempt("read_file", n, R"({"content":"x"})")));
  EXPECT_EQ(guard.history.size(), 22u);
  std::optional<LoopVerdict> verdict;
  // Overwritten by each call, so only the answer to the fourth read is left to check.
  for (int i = 0; i < 4; ++i) verdict = record(guard, read_a());
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->message, kRepeatedCallText);
  EXPECT_EQ(guard.calls, 26u);
  ASSERT_EQ(guard.history.size(), 24u);
  // 22 + 4 = 26 calls were recorded and 24 are kept, so n = 0 and n = 1 have dropped out.
  EXPECT_EQ(guard.history.front().arguments, parse(R"({"n":2})")) << "the two oldest records are gone";
  // Another 38 calls bring the count to 64, while the history holds only the last 24, n = 36 to n
  // = 59. The count is not bounded by the history.
  for (int n = 22; n < 60; ++n) record(guard, attempt("read_file", n, R"({"content":"x"})"));
  ASSERT_EQ(guard.history.size(), 24u);
  EXPECT_EQ(guard.history.front().arguments, parse(R"({"n":36})"));
  EXPECT_EQ(guard.history.back().arguments, parse(R"({"n":59})"));
  EXPECT_EQ(guard.calls, 64u);
}

TEST(LoopGuard, AVerdictStaysPendingUntilALaterOneReplacesIt) {
  LoopGuardState guard;
  for (int i = 0; i < 4; ++i) record(guard, read_a());
  ASSERT_TRUE(guard.pending);
  EXPECT_FALSE(record(guard, read_b()));
  // A running result empties the history, yet the pending verdict must survive it.
  EXPECT_FALSE(record(guard, {"command_status", "{}", R"({"status":"running"})"}));
  ASSERT_TRUE(guard.pending) << "neither a new call nor a cleared history drops it";
  EXPECT_EQ(guard.pending->message, kRepeatedCallText);
  // Four failures on a cleared history give a verdict of their own at the fourth, and that one
  // replaces the pending text.
  for (const Call& call : attempts("read_file", R"({"error":"nope"})")) record(guard, call);
  ASSERT_TRUE(guard.pending);
  EXPECT_EQ(guard.pending->message, kRepeatedFailureText);
}

TEST(LoopGuard, BelowTheReviewMarkItRecordsButGivesNoVerdict) {
  LoopGuardState guard;
  guard.review_at = 7;
  // Without the mark the fourth equal call would already give a verdict; here calls 1 to 6 only
  // fill the history.
  for (int i = 1; i <= 6; ++i) EXPECT_FALSE(record(guard, read_a())) << "call " << i;
  EXPECT_FALSE(guard.pending);
  EXPECT_EQ(guard.history.size(), 6u);
  const std::optional<LoopVerdict> verdict = record(guard, read_a());
  ASSERT_TRUE(verdict) << "judged at the mark, against what was recorded meanwhile";
  EXPECT_EQ(verdict->message, kRepeatedCallText);
}

TEST(LoopGuard, WhenSeveralPeriodsFitTheShortestDecides) {
  struct Case {
    std::vector<Call> calls;
    std::string message;
    std::size_t evidence_calls;
  };
  // Judged only at the twelfth call, when longer periods fit as well.
  const Case cases[] = {
      {repeat({read_a()}, 12), kRepeatedCallText, 4},
      {repeat({read_a(), read_b()}, 6), kCycle2, 6},
      {repeat({read_a(), read_b(), list_c()}, 4), kCycle3, 9},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.message);
    LoopGuardState guard;
    guard.review_at = 12;
    std::optional<LoopVerdict> verdict;
    // Eleven calls give no verdict because of the mark, so the value left after the loop is that
    // of the twelfth.
    for (const Call& call : test.calls) verdict = record(guard, call);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->message, test.message);
    EXPECT_EQ(verdict->evidence.as_array().size(), test.evidence_calls);
  }
}

TEST(LoopGuard, RecordsHoldDigestsOfTheCanonicalTextsAndTheRawPreview) {
  LoopGuardState guard;
  const std::string long_text(500, 'x');
  check_tool_loop(guard, "read_file", parse(R"({"path":"a.txt","requestId":"r1","limit":5})"),
                  parse(R"({"text":")" + long_text + R"(","durationMs":4,"error":""})"));
  // A reference into the history, read only before the next check_tool_loop call, which may move
  // or drop records.
  const ToolCallRecord& record = guard.history.back();
  // The canonical text has its keys sorted and durationMs removed, though the input had text
  // first.
  const std::string canonical_result = R"({"error":"","text":")" + long_text + "\"}";
  EXPECT_EQ(record.name, "read_file");
  EXPECT_EQ(json::to_string(record.arguments), R"({"limit":5,"path":"a.txt"})");
  EXPECT_EQ(record.result_digest, common::crypto::sha256_hex(canonical_result));
  // Hashes one array of tool name, arguments and result, so a difference in any of the three
  // changes the digest.
  EXPECT_EQ(record.cycle_digest,
            common::crypto::sha256_hex(R"(["read_file",{"limit":5,"path":"a.txt"},)" + canonical_result + "]"));
  // The raw text keeps its member order: nine characters of opening plus 441 times x make 450.
  EXPECT_EQ(record.preview, (R"({"text":")" + long_text).substr(0, 450)) << "the raw result's text, cut";
  EXPECT_FALSE(record.failed);

  // A text result is previewed as itself, cut after 450 characters, not bytes.
  std::string wide;
  // Each character takes two bytes, so 460 of them are 920 bytes and a cut after 450 leaves 900.
  for (int i = 0; i < 460; ++i) wide += "\xc3\xa9";
  check_tool_loop(guard, "echo", bj::value(), bj::value(wide));
  EXPECT_EQ(guard.history.back().preview, wide.substr(0, 900));
  // The byte 0xff never occurs in valid UTF-8. The space after it also ends the hex escape, which
  // would swallow a following hex digit.
  check_tool_loop(guard, "echo", bj::value(), bj::value("short \xff text"));
  EXPECT_EQ(guard.history.back().preview, "short \xef\xbf\xbd text") << "broken bytes read as U+FFFD";
}

}  // namespace
}  // namespace brackmoor::core
