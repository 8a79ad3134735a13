/*
 * Fixes what a caller is told when a Claude Code turn fails, along two routes. A stream that ends
 * early goes through stream_end_failure, which has just the end code to go on; a final result
 * message goes through classify_result_failure, which weighs the JSON, an extra text and two
 * flags. Both give a ProviderError whose message, kind and flags are compared exactly, so a
 * reworded text or a changed rule shows up as a failing row.
 */
#include "providers/claude/claude_failure.h"

#include "common/testing/json_text.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brackmoor::providers::claude_failure_test {
namespace {

TEST(ClaudeStreamEndFailure, EachEndCodeHasItsTextAndKind) {
  struct Case {
    CliEndReason code;
    std::string message;
    std::uint8_t kind;
  };
  // Eof and ReadFailed must stay indistinguishable to the user: same text, same kind. LineTooLong
  // and OutputLimit share a kind but keep their own texts, so the kind alone does not tell which
  // bound was hit.
  const Case cases[] = {
      {CliEndReason::Eof,
       "Claude Code exited without a final structured result. Complete its own sign-in or update the CLI, then retry.",
       kProviderErrorEnded},
      {CliEndReason::ReadFailed,
       "Claude Code exited without a final structured result. Complete its own sign-in or update the CLI, then retry.",
       kProviderErrorEnded},
      {CliEndReason::InvalidJson, "Claude Code returned invalid structured output. Update the installed CLI and try again.",
       kProviderErrorProtocol},
      {CliEndReason::LineTooLong, "Claude Code returned an oversized protocol message.", kProviderErrorUnterminated},
      {CliEndReason::OutputLimit, "Claude Code structured output exceeded the session limit.", kProviderErrorUnterminated},
      {CliEndReason::InputFailed, "Claude Code input stream closed unexpectedly.", kProviderErrorEnded},
  };
  for (const Case& c : cases) {
    // The trace prints the code as a number; without it a failure in the Eof row would look just
    // like one in the ReadFailed row.
    SCOPED_TRACE(static_cast<int>(c.code));
    const ProviderError error = stream_end_failure(c.code);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.kind, c.kind);
    // These four hold for every row: the function sees no result message, so it reports no HTTP
    // status, offers no retry and makes no statement about work done.
    EXPECT_FALSE(error.http_status.has_value());
    EXPECT_FALSE(error.transient);
    EXPECT_FALSE(error.retryable);
    EXPECT_FALSE(error.work_may_have_run);
  }
}

struct ResultCase {
  const char* name;
  std::string result;  // the final result message as JSON text
  // Handed over beside the JSON and joined after the result text. When it is empty its line break
  // still stays, which is why many expected messages end in "\n".
  std::string extra;
  // Passed in as the third argument and expected back unchanged as work_may_have_run. In the 529
  // rows it also swaps the "try again shortly" text for the one asking for a review.
  bool work = false;
  // The fourth argument. A transient failure is retryable only with it: the plain 503 row has it
  // false and expects transient without retryable.
  bool hint = false;
  std::string message;
  std::uint8_t kind;
  // Empty means that no usable status was found, which is different from a status of 0: a 0 in the
  // JSON sends the search on to the text.
  std::optional<std::uint16_t> status;
  bool transient = false;
  // True in the rows where the failure is transient, the hint is set and no work has run. With the
  // hint set, 401 and 429 still expect false, since neither counts as transient.
  bool retryable = false;
};

TEST(ClaudeResultFailure, ClassifiesTheFailedResult) {
  // One character over the 80 that the message keeps, so the row fails if the cut is missing or
  // off by one.
  const std::string subtype81(81, 's');
  // Statuses: status_code goes before status, and the text is searched when those give nothing
  // usable. " +503 " reads as 503, but "+" alone does not count. 70000 does not fit 16 bits and
  // ends with no status, although the text holds 503. Markers in the text rank by kind, not by
  // place: "status 404 then API Error: 418" gives 418.
  const ResultCase cases[] = {
      {"overloaded 529 may retry", R"({"subtype":"error_during_execution","is_error":true,
        "result":"API Error: 529 {\"type\":\"overloaded_error\"}"})",
       "", false, true, "Claude is temporarily overloaded (529). Please try again shortly.", kProviderErrorUnavailable,
       529, true, true},
      {"overloaded after work", R"({"is_error":true,"result":"API Error: 529 {\"type\":\"overloaded_error\"}"})", "",
       true, true,
       "Claude is temporarily overloaded (529). Some work may already have run; review its activity before continuing.",
       kProviderErrorUnavailable, 529, true, false},
      {"transient without the hint", R"({"is_error":true,"result":"API Error: 503 down"})", "", false, false,
       "Claude is temporarily unavailable (503). Please try again shortly.", kProviderErrorUnavailable, 503, true,
       false},
      {"status as a text", R"({"is_error":true,"status":" +503 ","result":"x"})", "", false, true,
       "Claude is temporarily unavailable (503). Please try again shortly.", kProviderErrorUnavailable, 503, true, true},
      {"status_code before status", R"({"status_code":502,"status":401})", "", false, false,
       "Claude is temporarily unavailable (502). Please try again shortly.", kProviderErrorUnavailable, 502, true,
       false},
      {"status 0 lets the text decide", R"({"status":0,"result":"Status Code: 503"})", "", false, false,
       "Claude is temporarily unavailable (503). Please try again shortly.", kProviderErrorUnavailable, 503, true,
       false},
      {"a lone sign does not count", R"({"status":"+","result":"status 404"})", "", false, false,
       "Claude Code could not finish this request. status 404\n", kProviderErrorRequest, 404},
      {"a 65 bit status does not count", R"({"status":"36893488147419103232","result":"status 404"})", "", false,
       false, "Claude Code could not finish this request. status 404\n", kProviderErrorRequest, 404},
      {"a status of 65536 or more is none", R"({"status_code":70000,"result":"api error 503"})", "", false, false,
       "Claude Code could not finish this request. api error 503\n", kProviderErrorRequest, std::nullopt},
      {"four digits are no status", R"({"result":"status 5030"})", "", false, false,
       "Claude Code could not finish this request. status 5030\n", kProviderErrorRequest, std::nullopt},
      {"a letter after the digits", R"({"result":"status 503a then status_418"})", "", false, false,
       "Claude Code could not finish this request. status 503a then status_418\n", kProviderErrorRequest,
       std::nullopt},
      {"a later occurrence counts", R"({"result":"status ok; STATUS:\t 418!"})", "", false, false,
       "Claude Code could not finish this request. status ok; STATUS:\t 418!\n", kProviderErrorRequest, 418},
      {"the first marker wins", R"({"result":"status 404 then API Error: 418"})", "", false, false,
       "Claude Code could not finish this request. status 404 then API Error: 418\n", kProviderErrorRequest, 418},
      {"overloaded_error without a status", R"({"errors":["overloaded_error"]})", "", false, true,
       "Claude is temporarily unavailable. Please try again shortly.", kProviderErrorUnavailable, std::nullopt, true,
       true},
      {"overloaded_error is case-sensitive", R"({"result":"OVERLOADED_ERROR"})", "", false, true,
       "Claude Code could not finish this request. OVERLOADED_ERROR\n", kProviderErrorRequest, std::nullopt},
      {"401", R"({"status":401,"result":"denied"})", "", false, true,
       "Claude rejected authentication or permissions. Check the Claude Code sign-in.", kProviderErrorSignIn, 401},
      {"403 from the text", R"({"result":"API Error: 403 forbidden"})", "", false, true,
       "Claude rejected authentication or permissions. Check the Claude Code sign-in.", kProviderErrorSignIn, 403},
      {"429 with a subtype", R"({"subtype":"aborted","result":"Stopped.","status_code":429})", "", false, true,
       "Claude Code could not finish this request (aborted). Stopped.\n", kProviderErrorRateLimited, 429},
      {"no texts at all", R"({"subtype":"success","is_error":true})", "", false, false,
       "Claude Code could not finish this request. Review the recorded native activity.", kProviderErrorRequest,
       std::nullopt},
      {"errors, result and extra joined", R"({"errors":["a",7,"b"],"result":"c","subtype":"success"})", "d", false,
       false, "Claude Code could not finish this request. a\nb\nc\nd", kProviderErrorRequest, std::nullopt},
      {"the signed-out answer", R"({"subtype":"success","is_error":true,"result":"Not logged in · Please run /login"})",
       "Not logged in · Please run /login", false, true,
       "Claude Code could not finish this request. Not logged in · Please run /login\nNot logged in · Please run /login",
       kProviderErrorRequest, std::nullopt},
      {"a long subtype is cut", R"({"subtype":")" + subtype81 + R"("})", "", false, false,
       "Claude Code could not finish this request (" + std::string(80, 's') + "). Review the recorded native activity.",
       kProviderErrorRequest, std::nullopt},
      {"a subtype that is no text", R"({"subtype":5,"result":"r"})", "", false, false,
       "Claude Code could not finish this request. r\n", kProviderErrorRequest, std::nullopt},
  };
  // Summaries join the strings in errors, then result, then extra, with line breaks: ["a",7,"b"],
  // "c" and "d" give "a\nb\nc\nd", the number being skipped. A subtype appears in brackets unless
  // it is "success" or not a string.
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The parsed value needs a name of its own, because as_object() hands out a reference into it
    // that the next call reads.
    const boost::json::value result = common::testing::parse(c.result);
    const ProviderError error = classify_result_failure(result.as_object(), c.extra, c.work, c.hint);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.kind, c.kind);
    // Compares optionals, so a row expecting no status fails on a wrongly found one too.
    EXPECT_EQ(error.http_status, c.status);
    EXPECT_EQ(error.transient, c.transient);
    EXPECT_EQ(error.retryable, c.retryable);
    EXPECT_EQ(error.work_may_have_run, c.work);
    // The summary goes into message alone; detail and usage stay unset whatever the result holds.
    EXPECT_TRUE(error.detail.empty());
    EXPECT_FALSE(error.usage.has_value());
  }
}

TEST(ClaudeResultFailure, SummaryKeepsTwelveHundredCharacters) {
  // Two-byte characters: a cut by bytes would keep half as many.
  std::string text;
  // 1300 characters are 2600 bytes, and 1200 of them must survive, which is 2400 bytes. A limit
  // counted in bytes would also be able to split a character.
  for (int i = 0; i < 1300; ++i) text += "é";
  boost::json::object result;
  result["result"] = text;
  const ProviderError error = classify_result_failure(result, "", false, false);
  // The fixed opening is not counted in the 1200. No line break follows the expected text, because
  // the one before the empty extra lies beyond the cut.
  std::string expected = "Claude Code could not finish this request. ";
  for (int i = 0; i < 1200; ++i) expected += "é";
  EXPECT_EQ(error.message, expected);
}

}  // namespace
}  // namespace brackmoor::providers::claude_failure_test
