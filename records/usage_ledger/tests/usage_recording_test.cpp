/*
 * Checks what recording one usage report answers and what it leaves in the ledger file. Most of
 * the behaviour sits in a table of cases: each case feeds JSON reports to a fresh ledger, compares
 * every answer as exact text, then compares query results from the sqlite3 program. The remaining
 * tests cover what a table cannot express: the current time as a default, the escaping of scope
 * keys, the order of checks around the lock, competing threads, and failures in the middle of a
 * recording. The failure tests record again afterwards, because leftover scope totals or request
 * rows would change that later answer.
 */
#include "records/usage_ledger/usage_recording.h"

#include "common/json/json.h"
#include "common/sqlite/tests/support/failing_vfs.h"
#include "common/testing/json_text.h"
#include "common/text/time.h"
#include "records/usage_ledger/tests/support/ledger_test_support.h"
#include "records/usage_ledger/usage_ledger.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::records {
namespace {

using testing::ledger_cli;
using testing::ledger_cli_json;
using testing::LedgerFolder;

// The answer of a recorded report: the counts in their order (input,
// output, total, cache read, cache write, reasoning), then the four
// reported flags and the partial flag.
std::string recorded_text(std::string_view id, bool estimated, std::array<long long, 6> counts,
                          std::array<int, 4> known = {1, 1, 0, 0}, int partial = 0) {
  // The id goes in as it stands, so a caller has to pass it already escaped for JSON; the id with
  // a tab is given as "tab\\there" for this reason. tokens repeats the total, so counts {10, 5,
  // 15, 0, 0, 0} give "tokens":15.
  std::string text = "{\"recorded\":true,\"requestId\":\"" + std::string(id) +
                     "\",\"estimated\":" + (estimated ? "true" : "false") + ",\"tokens\":" + std::to_string(counts[2]) +
                     ",\"usage\":{\"requests\":1";
  // The names pair with counts by position. Changing the order here changes the expected text,
  // since the answers are compared as strings and not as parsed objects.
  const char* count_keys[] = {"inputTokens",     "outputTokens",     "totalTokens",
                              "cacheReadTokens", "cacheWriteTokens", "reasoningTokens"};
  for (std::size_t i = 0; i < counts.size(); ++i) {
    text += ",\"" + std::string(count_keys[i]) + "\":" + std::to_string(counts[i]);
  }
  const char* known_keys[] = {"inputReportedRequests", "outputReportedRequests", "cacheReadReportedRequests",
                              "cacheWriteReportedRequests"};
  for (std::size_t i = 0; i < known.size(); ++i) {
    text += ",\"" + std::string(known_keys[i]) + "\":" + std::to_string(known[i]);
  }
  return text + ",\"partialRequests\":" + std::to_string(partial) + "}}";
}

std::string not_recorded_text(std::string_view reason) {
  return "{\"recorded\":false,\"reason\":\"" + std::string(reason) + "\"}";
}

// Adds the prefix that LedgerFolder's record puts before an error text, so failures and normal
// answers can stand in the same column of the case table.
std::string failure_text(std::string_view text) { return "error: " + std::string(text); }

// Counts pieces, not bytes: 250 times a two-byte character gives 500 bytes. Zero or fewer times
// gives an empty string.
std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// One report as raw JSON text with the complete answer it must get. Steps share a ledger, so an
// answer may depend on the steps before it.
struct RecordStep {
  std::string report;
  std::string answer;
};

struct RecordCheck {
  std::string query;
  std::string rows;  // as the sqlite3 program prints them
};

// The checks run after the last step, so their rows describe the final state and not the state
// after each report.
struct RecordCase {
  const char* name;
  std::vector<RecordStep> steps;
  std::vector<RecordCheck> checks;
};

// scope_key IS NULL prints 1 for a report without a scope, which keeps the long key out of the
// expected row. In the full report the anthropic input is the sum of its parts: 10 plus 100 read
// from the cache plus 5 written to it gives 115, and with 7 output tokens the total is 122.
constexpr const char* kRequestColumns =
    "SELECT request_id,at,project_id,chat_id,provider_id,provider_name,model_id,protocol,purpose,outcome,estimated,"
    "scope_key IS NULL,input_tokens,output_tokens,total_tokens,cache_read_tokens,cache_write_tokens,"
    "reasoning_tokens,input_known,output_known,cache_read_known,cache_write_known,partial FROM requests ORDER BY rowid";
// Shows the amounts stored for each request, which for cumulative usage are differences and not
// the totals that were reported.
constexpr const char* kRequestCounts =
    "SELECT request_id,input_tokens,output_tokens,total_tokens,cache_read_tokens,cache_write_tokens,reasoning_tokens "
    "FROM requests ORDER BY rowid";
// Shows the last accepted totals of each scope, the base for the next difference. No count may
// fall: after input 5 with cache read 3, a report of input 9 without a cache count is refused
// although its input rose, and the row stays 5|0|5|3|0|0.
constexpr const char* kScopeTotals =
    "SELECT input_tokens,output_tokens,total_tokens,cache_read_tokens,cache_write_tokens,reasoning_tokens FROM scopes "
    "ORDER BY rowid";
// The sqlite3 program prints NULL as an empty field, the same as an empty string; ifnull makes the
// two distinguishable.
constexpr const char* kCosts =
    "SELECT request_id,ifnull(monetary_json,'NULL'),ifnull(reference_pricing_json,'NULL') FROM usage_costs "
    "ORDER BY rowid";
// A member without surrounding braces or commas, so each case has to supply them when it joins
// this to other fields.
constexpr const char* kUsage10And5 = R"("usage":{"input_tokens":10,"output_tokens":5})";

// extra must be empty or a list of members that ends with a comma, because the usage member
// follows directly. Passing "scopeId":"s1", with 100 and 10 gives a report with requestId,
// usageKind, scopeId and usage, in that order; passing nothing gives one without a scope id.
std::string cumulative_report(std::string_view id, std::string_view extra, int input, int output) {
  return R"({"requestId":")" + std::string(id) + R"(","usageKind":"cumulative",)" + std::string(extra) +
         R"("usage":{"input_tokens":)" + std::to_string(input) + R"(,"output_tokens":)" + std::to_string(output) + "}}";
}

// In the case of cumulative totals, input/output 100/10 is stored as it is, 250/10 becomes 150/0,
// and the same totals again become 0/0. Then 200/20 is refused for its input and 300/9 for its
// output. A refusal leaves both the totals and the request id unused, so c4 can be sent again with
// 300/20 and is stored as 50/10, measured from 250/10.
std::vector<RecordCase> record_cases() {
  // Longer than the limits on purpose: a provider id is expected back with 200 characters, while
  // protocol and purpose, built separately, are cut to 60.
  const std::string p300 = repeated("p", 300);
  // The project name must keep 200 characters, which are 400 bytes. A cut at 200 bytes would leave
  // only 100 of them.
  const std::string e250 = repeated("\xc3\xa9", 250);       // é, two bytes each
  // At 600 bytes this id is still accepted, because the limit counts characters. One more
  // character makes the report fail: unlike other fields, an id is not shortened, since two long
  // ids could then become the same.
  const std::string id200 = repeated("\xe2\x82\xac", 200);  // €, three bytes each
  return {
      {"a sparse report takes every default",
       {{R"({"requestId":"r1","at":"2025-03-01T08:00:00Z",)" + std::string(kUsage10And5) + "}",
         recorded_text("r1", false, {10, 5, 15, 0, 0, 0})}},
       {{kRequestColumns,
         "r1|2025-03-01T08:00:00.000Z|__unassigned__||unknown-provider||unknown-model|unknown|chat|unknown|0|1|10|5|15|"
         "0|0|0|1|1|0|0|0\n"},
        {"SELECT * FROM projects", "__unassigned__|Unassigned|2025-03-01T08:00:00.000Z|2025-03-01T08:00:00.000Z\n"},
        {kCosts, "r1|NULL|NULL\n"},
        {"SELECT count(*) FROM scopes", "0\n"}}},
      {"a full report is stored field by field",
       {{R"({"requestId":"r2","usage":{"input_tokens":10,"cache_read_input_tokens":100,"cache_creation_input_tokens":5,)"
         R"("output_tokens":7,"output_tokens_details":{"reasoning_tokens":3}},"protocol":"anthropic","estimated":true,)"
         R"("providerId":"anth","providerName":"Anthropic","modelId":"claude-x","projectId":"p1","projectName":"Alpha",)"
         R"("chatId":"c1","at":"2025-03-01T08:00:00.5Z","partial":true,"purpose":"compaction","outcome":"completed",)"
         R"("notes":"ignored","responseId":"resp-1"})",
         recorded_text("r2", true, {115, 7, 122, 100, 5, 3}, {1, 1, 1, 1}, 1)}},
       {{kRequestColumns,
         "r2|2025-03-01T08:00:00.500Z|p1|c1|anth|Anthropic|claude-x|anthropic|compaction|completed|1|1|115|7|122|100|5|"
         "3|1|1|1|1|1\n"},
        {"SELECT * FROM projects", "p1|Alpha|2025-03-01T08:00:00.500Z|2025-03-01T08:00:00.500Z\n"}}},
      {"fields of the wrong type take their defaults; a string, even empty, is used",
       {{R"({"requestId":"r3","usage":{"output_tokens":1},"providerId":7,"modelId":"","projectId":null,)"
         R"("projectName":false,"chatId":["c"],"purpose":"","outcome":{},"protocol":1,"estimated":"yes","partial":1})",
         recorded_text("r3", false, {0, 1, 1, 0, 0, 0}, {0, 1, 0, 0})}},
       {{"SELECT project_id,chat_id,provider_id,provider_name,model_id,protocol,purpose,outcome,estimated,partial "
         "FROM requests",
         "__unassigned__||unknown-provider|||unknown||unknown|0|0\n"},
        {"SELECT id, name FROM projects", "__unassigned__|Unassigned\n"}}},
      {"long fields are cut by characters and control characters become spaces",
       {{R"({"requestId":"r4",)" + std::string(kUsage10And5) + R"(,"providerId":")" + p300 +
             R"(","modelId":"a\tb\nc\rd\u0000e\u007ff\u0085g\u009fh\u00a0i","projectName":")" + e250 +
             R"(","projectId":"x","protocol":")" + repeated("q", 100) + R"(","purpose":")" + repeated("u", 61) +
             R"(","outcome":"  ok  ","chatId":"line\u2028sep"})",
         recorded_text("r4", false, {10, 5, 15, 0, 0, 0})}},
       {{"SELECT provider_id,model_id,protocol,purpose,outcome,chat_id FROM requests",
         repeated("p", 200) + "|a b c d e f g h\xc2\xa0i|" + repeated("q", 60) + "|" + repeated("u", 60) +
             "|  ok  |line\xe2\x80\xa8sep\n"},
        {"SELECT name, length(name) FROM projects", repeated("\xc3\xa9", 200) + "|200\n"}}},
      {"a request id of 200 characters is kept unchanged; 201 are refused",
       {{R"({"requestId":")" + id200 + R"(",)" + std::string(kUsage10And5) + "}",
         recorded_text(id200, false, {10, 5, 15, 0, 0, 0})},
        {R"({"requestId":")" + id200 + R"(x",)" + std::string(kUsage10And5) + "}",
         failure_text(kRequestIdRequiredText)},
        {R"({"requestId":"tab\there",)" + std::string(kUsage10And5) + "}",
         recorded_text("tab\\there", false, {10, 5, 15, 0, 0, 0})}},
       {{"SELECT length(request_id), hex(request_id) = hex(CAST(X'" + repeated("E282AC", 200) +
             "' AS TEXT)) FROM requests WHERE rowid=1",
         "200|1\n"},
        {"SELECT count(*) FROM requests", "2\n"},
        {"SELECT instr(request_id, char(9)) FROM requests WHERE rowid=2", "4\n"}}},
      {"times are written in UTC with milliseconds, finer fractions cut",
       {{R"({"requestId":"t1","at":"2025-03-01T10:00:00+02:00",)" + std::string(kUsage10And5) + "}",
         recorded_text("t1", false, {10, 5, 15, 0, 0, 0})},
        {R"({"requestId":"t2","at":"2024-12-31T23:30:00.99999-01:00",)" + std::string(kUsage10And5) + "}",
         recorded_text("t2", false, {10, 5, 15, 0, 0, 0})},
        {R"({"requestId":"t3","at":"2025-06-30t12:00:00.1z",)" + std::string(kUsage10And5) + "}",
         recorded_text("t3", false, {10, 5, 15, 0, 0, 0})}},
       {{"SELECT request_id, at FROM requests ORDER BY rowid",
         "t1|2025-03-01T08:00:00.000Z\nt2|2025-01-01T00:30:00.999Z\nt3|2025-06-30T12:00:00.100Z\n"}}},
      {"monetary data is kept as compact JSON only when it is an object",
       {{R"({"requestId":"m1",)" + std::string(kUsage10And5) +
             R"(,"monetary":{ "currency" : "USD", "total": 0.25, "parts":[1.0, 1e16, 1.5e-7] },)"
             R"("referencePricing":{"input":3.0,"output":15}})",
         recorded_text("m1", false, {10, 5, 15, 0, 0, 0})},
        {R"({"requestId":"m2",)" + std::string(kUsage10And5) + R"(,"monetary":"0.25 USD","referencePricing":[1]})",
         recorded_text("m2", false, {10, 5, 15, 0, 0, 0})},
        {R"({"requestId":"m3",)" + std::string(kUsage10And5) + R"(,"monetary":[{"total":1}],"referencePricing":null})",
         recorded_text("m3", false, {10, 5, 15, 0, 0, 0})},
        {R"({"requestId":"m4",)" + std::string(kUsage10And5) + R"(,"monetary":{},"referencePricing":7})",
         recorded_text("m4", false, {10, 5, 15, 0, 0, 0})}},
       {{kCosts,
         "m1|{\"currency\":\"USD\",\"total\":0.25,\"parts\":[1.0,1e16,1.5e-7]}|{\"input\":3.0,\"output\":15}\n"
         "m2|NULL|NULL\nm3|NULL|NULL\nm4|{}|NULL\n"}}},
      {"cumulative totals of one scope become per-request amounts; a regression stores nothing",
       {{cumulative_report("c1", R"("scopeId":"s1",)", 100, 10), recorded_text("c1", false, {100, 10, 110, 0, 0, 0})},
        {cumulative_report("c2", R"("scopeId":"s1",)", 250, 10), recorded_text("c2", false, {150, 0, 150, 0, 0, 0})},
        {cumulative_report("c3", R"("scopeId":"s1",)", 250, 10), recorded_text("c3", false, {0, 0, 0, 0, 0, 0})},
        {cumulative_report("c4", R"("scopeId":"s1",)", 200, 20), not_recorded_text(kCounterRegressedReason)},
        {cumulative_report("c5", R"("scopeId":"s1",)", 300, 9), not_recorded_text(kCounterRegressedReason)},
        {cumulative_report("c4", R"("scopeId":"s1",)", 300, 20), recorded_text("c4", false, {50, 10, 60, 0, 0, 0})}},
       {{kRequestCounts, "c1|100|10|110|0|0|0\nc2|150|0|150|0|0|0\nc3|0|0|0|0|0|0\nc4|50|10|60|0|0|0\n"},
        {kScopeTotals, "300|20|320|0|0|0\n"},
        {"SELECT DISTINCT scope_key FROM requests", "[\"unknown-provider\",\"unknown-model\",\"s1\",false]\n"},
        {"SELECT count(*) FROM usage_costs", "4\n"}}},
      {"a cache count that disappears from a cumulative scope is a regression",
       {{R"({"requestId":"k1","usageKind":"cumulative","scopeId":"s","usage":{"input_tokens":5,"cache_read_input_tokens":3}})",
         recorded_text("k1", false, {5, 0, 5, 3, 0, 0}, {1, 0, 1, 0})},
        {R"({"requestId":"k2","usageKind":"cumulative","scopeId":"s","usage":{"input_tokens":9}})",
         not_recorded_text(kCounterRegressedReason)}},
       {{kRequestCounts, "k1|5|0|5|3|0|0\n"}, {kScopeTotals, "5|0|5|3|0|0\n"}}},
      {"reported and estimated usage, providers and models are separate scopes",
       {{cumulative_report("x1", R"("scopeId":"s",)", 100, 1), recorded_text("x1", false, {100, 1, 101, 0, 0, 0})},
        {cumulative_report("x2", R"("scopeId":"s","estimated":true,)", 40, 1),
         recorded_text("x2", true, {40, 1, 41, 0, 0, 0})},
        {cumulative_report("x3", R"("scopeId":"s","providerId":"other",)", 30, 1),
         recorded_text("x3", false, {30, 1, 31, 0, 0, 0})},
        {cumulative_report("x4", R"("scopeId":"s","modelId":"m2",)", 20, 1),
         recorded_text("x4", false, {20, 1, 21, 0, 0, 0})},
        {cumulative_report("x5", R"("scopeId":"t",)", 10, 1), recorded_text("x5", false, {10, 1, 11, 0, 0, 0})},
        {cumulative_report("x6", R"("scopeId":"s","estimated":true,)", 50, 1),
         recorded_text("x6", true, {10, 0, 10, 0, 0, 0})}},
       {{"SELECT scope_key, input_tokens FROM scopes ORDER BY rowid",
         "[\"unknown-provider\",\"unknown-model\",\"s\",false]|100\n"
         "[\"unknown-provider\",\"unknown-model\",\"s\",true]|50\n"
         "[\"other\",\"unknown-model\",\"s\",false]|30\n"
         "[\"unknown-provider\",\"m2\",\"s\",false]|20\n"
         "[\"unknown-provider\",\"unknown-model\",\"t\",false]|10\n"}}},
      {"only the exact usageKind cumulative has a scope",
       {{R"({"requestId":"u1","usageKind":"Cumulative",)" + std::string(kUsage10And5) + "}",
         recorded_text("u1", false, {10, 5, 15, 0, 0, 0})},
        {R"({"requestId":"u2","usageKind":"perRequest","scopeId":"s",)" + std::string(kUsage10And5) + "}",
         recorded_text("u2", false, {10, 5, 15, 0, 0, 0})}},
       {{"SELECT request_id, quote(scope_key) FROM requests ORDER BY rowid", "u1|NULL\nu2|NULL\n"},
        {"SELECT count(*) FROM scopes", "0\n"}}},
      {"cumulative usage without a usable scope id is refused and stores nothing",
       {{cumulative_report("v1", "", 1, 1), failure_text(kScopeIdRequiredText)},
        {cumulative_report("v2", R"("scopeId":"",)", 1, 1), failure_text(kScopeIdRequiredText)},
        {cumulative_report("v3", R"("scopeId":7,)", 1, 1), failure_text(kScopeIdRequiredText)},
        {cumulative_report("v4", R"("scopeId":")" + repeated("s", 201) + R"(",)", 1, 1),
         failure_text(kScopeIdRequiredText)},
        {cumulative_report("v5", R"("scopeId":")" + repeated("s", 200) + R"(",)", 1, 1),
         recorded_text("v5", false, {1, 1, 2, 0, 0, 0})}},
       {{"SELECT request_id FROM requests", "v5\n"},
        {"SELECT count(*) FROM scopes", "1\n"},
        {"SELECT count(*) FROM projects", "1\n"}}},
      {"a request id is recorded once; the first row stays as it was",
       {{R"({"requestId":"d1","providerId":"first",)" + std::string(kUsage10And5) + "}",
         recorded_text("d1", false, {10, 5, 15, 0, 0, 0})},
        {R"({"requestId":"d1","providerId":"second","monetary":{"total":1},"usage":{"input_tokens":99}})",
         not_recorded_text(kDuplicateRequestReason)},
        {cumulative_report("d1", "", 1, 1), failure_text(kScopeIdRequiredText)},
        {cumulative_report("d1", R"("scopeId":"s",)", 1, 1), not_recorded_text(kDuplicateRequestReason)}},
       {{"SELECT request_id, provider_id, input_tokens FROM requests", "d1|first|10\n"},
        {kCosts, "d1|NULL|NULL\n"},
        {"SELECT count(*) FROM scopes", "0\n"}}},
      {"reports without token counts are answered without storing",
       {{R"({"requestId":"n1"})", not_recorded_text(kNoTokenCountsReason)},
        {R"({"requestId":"n2","usage":{}})", not_recorded_text(kNoTokenCountsReason)},
        {R"({"requestId":"n3","usage":"10 tokens"})", not_recorded_text(kNoTokenCountsReason)},
        {R"({"requestId":"n4","usage":{"cache_read_input_tokens":9},"protocol":"anthropic"})",
         not_recorded_text(kNoTokenCountsReason)},
        {R"({"requestId":"n5","usage":null,"usageKind":"cumulative"})", not_recorded_text(kNoTokenCountsReason)}},
       {{"SELECT count(*) FROM requests", "0\n"}, {"SELECT count(*) FROM projects", "0\n"}}},
      {"the request id is checked before anything else",
       {{R"({"usage":{"input_tokens":1}})", failure_text(kRequestIdRequiredText)},
        {R"({"requestId":""})", failure_text(kRequestIdRequiredText)},
        {R"({"requestId":42,"usage":{"input_tokens":1}})", failure_text(kRequestIdRequiredText)},
        {R"(["requestId","r"])", failure_text(kRequestIdRequiredText)}},
       {{"SELECT count(*) FROM requests", "0\n"}}},
      {"a project keeps its first time and takes the latest name and time",
       {{R"({"requestId":"j1","projectId":"p","at":"2025-03-02T00:00:00Z",)" + std::string(kUsage10And5) + "}",
         recorded_text("j1", false, {10, 5, 15, 0, 0, 0})},
        {R"({"requestId":"j2","projectId":"p","projectName":"Renamed","at":"2025-03-03T00:00:00Z",)" +
             std::string(kUsage10And5) + "}",
         recorded_text("j2", false, {10, 5, 15, 0, 0, 0})},
        {R"({"requestId":"j3","projectId":"p","projectName":"Earlier","at":"2025-03-01T00:00:00Z",)" +
             std::string(kUsage10And5) + "}",
         recorded_text("j3", false, {10, 5, 15, 0, 0, 0})},
        {R"({"requestId":"j4","projectId":"__unassigned__","at":"2025-03-01T00:00:00Z",)" + std::string(kUsage10And5) +
             "}",
         recorded_text("j4", false, {10, 5, 15, 0, 0, 0})}},
       {{"SELECT * FROM projects ORDER BY rowid",
         "p|Earlier|2025-03-02T00:00:00.000Z|2025-03-01T00:00:00.000Z\n"
         "__unassigned__|Unassigned|2025-03-01T00:00:00.000Z|2025-03-01T00:00:00.000Z\n"}}},
  };
}

TEST(RecordUsageReport, StoresEachReportAsTheLedgerFileShows) {
  for (const RecordCase& c : record_cases()) {
    SCOPED_TRACE(c.name);
    // A new ledger for each case keeps rows, scopes and used request ids from leaking into the
    // next one, so several cases can use the same scope id.
    LedgerFolder ledger;
    for (const RecordStep& step : c.steps) {
      SCOPED_TRACE(step.report);
      // Order decides some answers. A cumulative report that reuses the id d1 without a scope id
      // gets the scope error, and with one it gets the duplicate answer, so the scope id is
      // checked before the duplicate.
      EXPECT_EQ(ledger.record(step.report), step.answer);
    }
    for (const RecordCheck& check : c.checks) {
      SCOPED_TRACE(check.query);
      // Reads the file while the ledger is still open; in WAL mode a second process can read the
      // committed rows. Values follow the order of recording, not the times in the reports: the
      // project's last_seen moves back to March 1 when a report with that time is recorded last.
      EXPECT_EQ(ledger_cli(ledger.file(), check.query), check.rows);
    }
  }
}

TEST(RecordUsageReport, TakesTheCurrentTimeWhenTheReportHasNoneThatParses) {
  LedgerFolder ledger;
  const std::string before = common::text::now_rfc3339();
  // In turn: no time at all, a number, a space in place of the T, a day that does not exist, and
  // an offset of 24 hours. None of them makes the report fail; each is recorded with the current
  // time.
  const std::vector<std::string> times = {"", R"("at":1740816000000,)", R"("at":"2025-03-01 08:00:00Z",)",
                                          R"("at":"2025-02-30T08:00:00Z",)", R"("at":"2025-03-01T08:00:00+24:00",)"};
  for (std::size_t i = 0; i < times.size(); ++i) {
    const std::string id = "now" + std::to_string(i);
    EXPECT_EQ(ledger.record(R"({"requestId":")" + id + R"(",)" + times[i] + std::string(kUsage10And5) + "}"),
              recorded_text(id, false, {10, 5, 15, 0, 0, 0}));
  }
  const std::string after = common::text::now_rfc3339();
  // UNION ALL keeps equal times, which are likely when reports are recorded within the same
  // millisecond. A plain UNION would merge them and make the count below unreliable.
  const boost::json::value rows =
      ledger_cli_json(ledger.file(),
                      "SELECT json_group_array(t) FROM (SELECT at AS t FROM requests UNION ALL SELECT first_seen FROM "
                      "projects UNION ALL SELECT last_seen FROM projects)");
  // Five request times plus first_seen and last_seen of one project make 7, since every report
  // falls under the same unassigned project.
  ASSERT_EQ(rows.as_array().size(), times.size() + 2);
  for (const auto& row : rows.as_array()) {
    const std::string at(row.as_string());
    EXPECT_LE(before, at);
    EXPECT_LE(at, after);
    // Parsing the stored text and formatting it again must give the same text, which shows that it
    // has the ledger's own form with milliseconds and Z.
    EXPECT_EQ(common::text::format_rfc3339_ms(*common::text::parse_rfc3339_ms(at)), at);
  }
}

TEST(RecordUsageReport, ScopeKeysAreCompactJsonArraysOfTheScope) {
  LedgerFolder ledger;
  // The scope id is used unchanged; the provider and model are cleaned first.
  EXPECT_EQ(ledger.record(R"({"requestId":"q1","usageKind":"cumulative","providerId":"pro\\tvider/é\t",)"
                          R"("modelId":"mo\"del","scopeId":"s\"\\/\b\f\n\r\t\u0001\u001f\u007f€😀",)" +
                          std::string(kUsage10And5) + "}"),
            recorded_text("q1", false, {10, 5, 15, 0, 0, 0}));
  // The tab at the end of the provider id has become a space, while the scope id keeps its control
  // characters as JSON escapes. The byte 7f stands in the key unescaped, as JSON allows, and needs
  // a literal of its own because a raw string does not interpret \x7f.
  const std::string expected = R"(["pro\\tvider/é ","mo\"del","s\"\\/\b\f\n\r\t\u0001\u001f)"
                               "\x7f"
                               R"(€😀",false])";
  // With one scope and one request the join gives exactly one pair, which the size check confirms.
  // Wrapping both keys in json_array carries their special characters through the program's output
  // intact.
  const boost::json::value keys = ledger_cli_json(
      ledger.file(), "SELECT json_group_array(json_array(s.scope_key, r.scope_key)) FROM scopes s, requests r");
  ASSERT_EQ(keys.as_array().size(), 1u);
  EXPECT_EQ(keys.as_array()[0].as_array()[0].as_string(), expected);
  // The request row must hold the same key as the scope row, byte for byte, or the two could not
  // be matched.
  EXPECT_EQ(keys.as_array()[0].as_array()[1].as_string(), expected);
  EXPECT_EQ(cumulative_scope_key("a", "b", "c", true), R"(["a","b","c",true])");
}

TEST(RecordUsageReport, ChecksRunInOrderAroundTheLedgerLock) {
  LedgerFolder ledger;
  // The closed ledger serves as a probe: an answer other than the closed error must have been
  // decided before the ledger was needed.
  ASSERT_TRUE(close_usage_ledger(*ledger.ledger).has_value());
  // The request id and the usage are read before the lock; the scope id after it.
  EXPECT_EQ(ledger.record(R"({"usage":{"input_tokens":1}})"), failure_text(kRequestIdRequiredText));
  EXPECT_EQ(ledger.record(R"({"requestId":"z1"})"), not_recorded_text(kNoTokenCountsReason));
  // A cache count alone does not count as usage; without input or output the report is turned away
  // at this early stage.
  EXPECT_EQ(ledger.record(R"({"requestId":"z2","usage":{"cacheReadTokens":4}})"),
            not_recorded_text(kNoTokenCountsReason));
  EXPECT_EQ(ledger.record(R"({"requestId":"z3",)" + std::string(kUsage10And5) + "}"),
            failure_text(kUsageLedgerClosedText));
  // This report lacks its scope id as well, yet the closed ledger is what gets reported, which
  // places the scope check later.
  EXPECT_EQ(ledger.record(cumulative_report("z4", "", 1, 1)), failure_text(kUsageLedgerClosedText));
}

TEST(RecordUsageReport, ConcurrentReportsOfOneRequestIdAreRecordedOnce) {
  LedgerFolder ledger;
  constexpr int kThreads = 8;
  std::atomic<int> recorded_count{0};
  std::atomic<int> duplicates{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it, and ends its life, while the thread may
    // still be running. The counters are shared by reference and are atomic for that reason.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // All threads send the same 20 ids but each with its own provider, so the reports compete
        // for an id without being identical.
        const std::string answer =
            ledger.record(R"({"requestId":"same-)" + std::to_string(i) + R"(","providerId":"thread-)" +
                          std::to_string(t) + R"(",)" + std::string(kUsage10And5) + "}");
        if (answer.starts_with("{\"recorded\":true")) ++recorded_count;
        if (answer == not_recorded_text(kDuplicateRequestReason)) ++duplicates;
      }
    });
  }
  // The counters and the file are read only after every thread has finished.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(recorded_count.load(), 20);
  // 8 threads with 20 reports each make 160 answers: 20 recorded and 140 duplicates. As the two
  // add up to 160, no thread got an error, such as a busy database.
  EXPECT_EQ(duplicates.load(), 20 * (kThreads - 1));
  EXPECT_EQ(ledger_cli(ledger.file(), "SELECT count(*), count(DISTINCT request_id) FROM requests"), "20|20\n");
  EXPECT_EQ(ledger_cli(ledger.file(), "SELECT count(*) FROM usage_costs"), "20\n");
}

TEST(RecordUsageReport, AFailingStatementStoresNothingOfTheReport) {
  LedgerFolder ledger;
  // Without its costs table the last insert of a recording fails, after the
  // scope, project and request rows were written in the same transaction.
  auto dropped = ledger.ledger->with_connection([](common::sqlite::Connection& connection) -> common::Status {
    if (auto run = connection.execute("DROP TABLE usage_costs"); !run)
      return common::sqlite::storage_error(run.error());
    return {};
  });
  ASSERT_TRUE(dropped.has_value()) << dropped.error().text();
  EXPECT_EQ(ledger.record(cumulative_report("f1", R"("scopeId":"s","projectId":"p",)", 5, 5)),
            failure_text("no such table: usage_costs"));
  // One query reads all three counts, so a single row shows whether any of the earlier inserts
  // outlived the failure.
  EXPECT_EQ(ledger_cli(ledger.file(),
                       "SELECT (SELECT count(*) FROM requests), (SELECT count(*) FROM projects), "
                       "(SELECT count(*) FROM scopes)"),
            "0|0|0\n");
  // The connection is out of the transaction: the next write works.
  auto restored = ledger.ledger->with_connection(
      [](common::sqlite::Connection& connection) -> common::Status { return prepare_usage_ledger(connection); });
  ASSERT_TRUE(restored.has_value()) << restored.error().text();
  // The same id and totals must now be recorded in full. A request row left over from the failure
  // would make this a duplicate, and a leftover scope total of 5/5 would reduce the amounts to
  // 0/0.
  EXPECT_EQ(ledger.record(cumulative_report("f1", R"("scopeId":"s","projectId":"p",)", 5, 5)),
            recorded_text("f1", false, {5, 5, 10, 0, 0, 0}));
}

TEST(RecordUsageReport, AFailedCommitStoresNothingAndTheNextRecordingWorks) {
  // Declared before the connection and outside the inner block, so it is destroyed after the
  // ledger that does its file access through it.
  common::sqlite::testing::FailingVfs vfs("ledger-failing-vfs");
  common::os::testing::TempDir dir;
  const auto file = dir / kUsageLedgerFileName;
  {
    // The connection is opened directly in order to name the failing VFS. This bypasses
    // open_usage_ledger, so the schema has to be prepared by hand before the ledger takes over the
    // connection.
    auto connection = common::sqlite::Connection::open(file, {.vfs = vfs.name()});
    ASSERT_TRUE(connection.has_value()) << connection.error().message;
    ASSERT_TRUE(prepare_usage_ledger(*connection).has_value());
    UsageLedger ledger(std::move(*connection));
    // Gives answers the same text form as LedgerFolder's record, so the helpers for expected texts
    // work here too.
    const auto record = [&](std::string_view report) {
      auto answer = record_usage_report(ledger, common::testing::parse(report));
      return answer ? common::json::to_string(boost::json::value(std::move(*answer)))
                    : failure_text(answer.error().text());
    };
    // The fault is switched on only now, as preparing the schema also writes and would fail with
    // it.
    vfs.fail(common::sqlite::testing::VfsFault::WalWrite);
    const std::string failed = record(cumulative_report("w1", R"("scopeId":"s",)", 7, 1));
    EXPECT_TRUE(failed.starts_with("error: disk I/O error")) << failed;
    // Confirms that the injected fault was really reached, so the error above did not come from
    // somewhere else.
    EXPECT_GT(vfs.failures(), 0);
    vfs.fail(common::sqlite::testing::VfsFault::None);
    // The failed report had brought the scope to 7/1. If any of that had stayed, this one would be
    // stored as 2/0; the full 9/1 shows that the scope starts from nothing.
    EXPECT_EQ(record(cumulative_report("w2", R"("scopeId":"s",)", 9, 1)),
              recorded_text("w2", false, {9, 1, 10, 0, 0, 0}));
    ASSERT_TRUE(close_usage_ledger(ledger).has_value());
  }
  // Only w2 is in the file, read after the block has released the ledger and its connection.
  EXPECT_EQ(ledger_cli(file, "SELECT request_id, input_tokens FROM requests"), "w2|9\n");
  EXPECT_EQ(ledger_cli(file, "SELECT input_tokens FROM scopes"), "9\n");
  EXPECT_EQ(ledger_cli(file, "PRAGMA integrity_check"), "ok\n");
}

}  // namespace
}  // namespace brackmoor::records
