/*
 * Checks the usage summary against real ledger files: SQL built by request_row and project_row is
 * run by the sqlite3 program beside the open ledger, then the summary is read back as JSON and
 * compared. summary_of folds success and failure into one string, and summary_value turns that
 * string back into an object for tests that look at single members. The ordering and tally
 * functions are also called directly on parsed JSON, without a ledger. Tests share no state,
 * because each one that needs a ledger makes its own LedgerFolder.
 */
#include "records/usage_ledger/usage_summary.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"
#include "records/usage_ledger/tests/support/ledger_test_support.h"
#include "records/usage_ledger/usage_ledger.h"
#include "records/usage_ledger/usage_tally.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
using common::testing::parse;
using testing::ledger_cli;
using testing::ledger_cli_json;
using testing::LedgerFolder;

// A request row as the sqlite3 program writes it beside the engine. `tail`
// holds the six counts in column order, the four reported flags and the
// partial flag.
std::string request_row(std::string_view id, std::string_view project, int estimated, std::string_view tail,
                        std::string_view at = "2025-03-01T10:00:00.000Z") {
  // The INSERT names no columns, so the values must match the table's column order and count.
  // `tail` is pasted in unquoted, which lets a test store a real such as 1.5 or a number near the
  // integer limit. The quoted arguments are not escaped, so an id with a single quote would break
  // the statement.
  return fmt::format(
      "INSERT INTO requests VALUES('{}','{}','{}','c','prov','Prov','m','chat','chat','completed',{},NULL,{});", id, at,
      project, estimated, tail);
}

std::string project_row(std::string_view id, std::string_view name) {
  return fmt::format("INSERT INTO projects VALUES('{}','{}','2025-01-01T00:00:00.000Z','2025-01-01T00:00:00.000Z');",
                     id, name);
}

// The summary as compact JSON text, or "error: " and the failure text.
// `projects` is the workspace list as JSON text; null for none.
std::string summary_of(LedgerFolder& ledger, const char* projects) {
  // `list` has to outlive the call below, which gets a pointer to the array inside it. Text that
  // is not a JSON array makes as_array throw.
  bj::value list = projects == nullptr ? bj::value() : parse(projects);
  auto summary = usage_summary(*ledger.ledger, projects == nullptr ? nullptr : &list.as_array());
  if (!summary) return "error: " + summary.error().text();
  return common::json::to_string(bj::value(std::move(*summary)));
}

// Goes through the text form, so the members a test sees are the ones that survive serialization.
bj::object summary_value(LedgerFolder& ledger, const char* projects) {
  const std::string text = summary_of(ledger, projects);
  // The JSON of a summary starts with "{", so the prefix cannot be mistaken for a result. Throwing
  // makes the test fail with the ledger's own text instead of a puzzling missing member later on.
  if (text.starts_with("error: ")) throw std::runtime_error(text);
  return parse(text).as_object();
}

// A tally as compact JSON text from its twelve counters in key order, and
// `more` members after them.
std::string tally_text(const std::array<long long, 12>& counters, std::string_view more = "") {
  // Built by hand so that the key order is fixed: counters {1, 0, ...} give
  // {"requests":1,"inputTokens":0,...}. `more` goes in as it stands, so it must bring its own
  // leading comma, as in ,"note":"kept".
  std::string text = "{";
  for (std::size_t i = 0; i < counters.size(); ++i) {
    text += fmt::format("{}\"{}\":{}", i == 0 ? "" : ",", kUsageTallyKeys[i], counters[i]);
  }
  return text + std::string(more) + "}";
}

// Each entry's id, name and deleted flag, in summary order.
std::vector<std::string> entry_lines(const bj::object& summary) {
  std::vector<std::string> lines;
  // at() and the as_ calls throw on a missing member or another type, so a malformed entry fails
  // the test rather than being left out of the lines.
  for (const bj::value& entry : summary.at("projects").as_array()) {
    lines.push_back(fmt::format("{} {} {}", std::string_view(entry.at("projectId").as_string()),
                                std::string_view(entry.at("projectName").as_string()),
                                entry.at("deleted").as_bool() ? "deleted" : "kept"));
  }
  return lines;
}

// Spelled out rather than built from kUsageTallyKeys: a renamed or reordered key changes what
// tally_text gives but not this text, so the tests that use it notice.
constexpr const char* kZeroTally =
    R"({"requests":0,"inputTokens":0,"outputTokens":0,"totalTokens":0,"cacheReadTokens":0,"cacheWriteTokens":0,)"
    R"("reasoningTokens":0,"inputReportedRequests":0,"outputReportedRequests":0,"cacheReadReportedRequests":0,)"
    R"("cacheWriteReportedRequests":0,"partialRequests":0})";

TEST(UsageSummary, AnEmptyLedgerHasItsStartZeroTotalsAndTheFixedParts) {
  LedgerFolder ledger;
  const std::string first = ledger_cli(ledger.file(), "SELECT value FROM metadata WHERE key='firstTrackedAt'");
  // Drops the newline that sqlite3 prints after the value.
  const std::string started = first.substr(0, first.size() - 1);
  const std::string zero = kZeroTally;
  std::string notes;
  // Joins the notes as quoted JSON strings. They are not escaped here, so this matches only while
  // no note holds a character that JSON must escape.
  for (std::string_view note : kUsageSummaryNotes) notes += (notes.empty() ? "\"" : ",\"") + std::string(note) + "\"";
  // Comparing the whole text also fixes the order of the members. Without requests the earliest
  // and latest times are null, while both start members hold the metadata value.
  EXPECT_EQ(summary_of(ledger, nullptr),
            R"({"startedAt":")" + started + R"(","firstTrackedAt":")" + started +
                R"(","earliestRecordedAt":null,"latestRecordedAt":null,"totals":{"reported":)" + zero +
                R"(,"estimated":)" + zero + R"(,"all":)" + zero +
                R"(},"projects":[],"historicalBackfill":false,"notes":[)" + notes + "]}");
  // A list affects only names and deleted flags inside project entries, so with no entries an
  // empty list and no list give the same text.
  EXPECT_EQ(summary_of(ledger, "[]"), summary_of(ledger, nullptr));
}

TEST(UsageSummary, CountsEveryRequestByProjectAndKindAsTheLedgerFileSums) {
  LedgerFolder ledger;
  // Written beside the engine, as another process would; outcomes, purposes
  // and chats filter nothing.
  ledger_cli(ledger.file(),
             project_row("p1", "Site") + project_row("p2", "Docs") +
                 request_row("r1", "p1", 0, "100,20,120,50,0,5,1,1,1,0,0", "2025-03-02T00:00:00.000Z") +
                 request_row("r2", "p1", 0, "10,5,15,0,0,0,1,1,0,0,1") +
                 "UPDATE requests SET outcome='failed', purpose='compaction', chat_id='' WHERE request_id='r2';" +
                 request_row("r3", "p1", 1, "7,3,10,0,0,0,0,0,0,0,0") +
                 request_row("r4", "p2", 1, "40,2,42,0,0,0,0,0,0,0,0", "2024-12-31T23:59:59.999Z") +
                 request_row("r5", "__unassigned__", 0, "1,1,2,0,3,0,1,1,0,1,0", "2025-04-01T08:00:00.000Z"));
  // And through the ledger itself.
  ASSERT_EQ(ledger
                .record(R"({"requestId":"r6","projectId":"p3","projectName":"Tools","at":"2025-03-01T12:00:00Z",)"
                        R"("usage":{"input_tokens":30,"output_tokens":6}})")
                .substr(0, 16),
            "{\"recorded\":true");

  const bj::object summary = summary_value(ledger, R"([{"id":"p1","name":"Site"},{"id":"p2","name":"Docs"},)"
                                                   R"({"id":"p3","name":"Tools"}])");
  // The range covers all requests whatever their project or kind: the earliest is r4, an estimated
  // one of p2, and the latest is r5, a reported one without a project.
  EXPECT_EQ(summary.at("earliestRecordedAt"), "2024-12-31T23:59:59.999Z");
  EXPECT_EQ(summary.at("latestRecordedAt"), "2025-04-01T08:00:00.000Z");
  EXPECT_EQ(summary.at("startedAt"), summary.at("firstTrackedAt"));

  const bj::array& projects = summary.at("projects").as_array();
  // Entries run from the largest total of both kinds to the smallest: p1 has 145, p2 has 42 and
  // __unassigned__ has 2, with p3's recorded request in between. __unassigned__ is missing from
  // the list above and still is not marked deleted.
  ASSERT_EQ(entry_lines(summary), (std::vector<std::string>{"p1 Site kept", "p2 Docs kept", "p3 Tools kept",
                                                            "__unassigned__ Unassigned kept"}));
  // r1 and r2 make up the reported tally: input 100+10=110, output 20+5=25, total 120+15=135, and
  // one partial request from r2. r3 alone is the estimate with 7, 3 and 10, so all has input 117,
  // output 28 and total 145.
  EXPECT_EQ(common::json::to_string(projects[0]),
            R"({"projectId":"p1","projectName":"Site","deleted":false,"reported":)" +
                tally_text({2, 110, 25, 135, 50, 0, 5, 2, 2, 1, 0, 1}) + R"(,"estimated":)" +
                tally_text({1, 7, 3, 10, 0, 0, 0, 0, 0, 0, 0, 0}) + R"(,"all":)" +
                tally_text({3, 117, 28, 145, 50, 0, 5, 2, 2, 1, 0, 1}) + "}");
  // Only estimated requests: nothing reported, and all is the estimate.
  EXPECT_EQ(common::json::to_string(projects[1].at("reported")), kZeroTally);
  EXPECT_EQ(projects[1].at("all"), projects[1].at("estimated"));

  // The totals are what sqlite3 sums over the file, for each kind and all.
  const std::string sums =
      "json_object('requests',count(*),'inputTokens',coalesce(sum(input_tokens),0),'outputTokens',"
      "coalesce(sum(output_tokens),0),'totalTokens',coalesce(sum(total_tokens),0),'cacheReadTokens',"
      "coalesce(sum(cache_read_tokens),0),'cacheWriteTokens',coalesce(sum(cache_write_tokens),0),'reasoningTokens',"
      "coalesce(sum(reasoning_tokens),0),'inputReportedRequests',coalesce(sum(input_known),0),"
      "'outputReportedRequests',coalesce(sum(output_known),0),'cacheReadReportedRequests',"
      "coalesce(sum(cache_read_known),0),'cacheWriteReportedRequests',coalesce(sum(cache_write_known),0),"
      "'partialRequests',coalesce(sum(partial),0))";
  // {0} puts the same sums into three subqueries, so only the filter differs between the kinds.
  // coalesce matters where no row matches, since sum() is then NULL and not 0. The json_object
  // keys follow the tally's key order, which is what allows a comparison as text.
  const bj::value expected_totals = ledger_cli_json(
      ledger.file(), fmt::format("SELECT json_object('reported',(SELECT {0} FROM requests WHERE estimated=0),"
                                 "'estimated',(SELECT {0} FROM requests WHERE estimated<>0),"
                                 "'all',(SELECT {0} FROM requests))",
                                 sums));
  EXPECT_EQ(common::json::to_string(summary.at("totals")), common::json::to_string(expected_totals));
}

TEST(UsageSummary, NamesAndDeletedFlagsFollowTheWorkspaceList) {
  struct NamesCase {
    const char* name;
    const char* projects;  // the workspace list as JSON text; null for none
    std::vector<std::string> entries;
  };
  // The cases fix where a name comes from: a usable list element first, then the ledger's projects
  // row, then "Unassigned". In the last case neither p1 element has a text name, so p1 counts as
  // absent from the list: it keeps "Old Site" and is marked deleted.
  const std::vector<NamesCase> cases = {
      {"no list: nothing is deleted",
       nullptr,
       {"p1 Old Site kept", "p2 Docs kept", "ghost Unassigned kept", "__unassigned__ Unassigned kept"}},
      {"an empty list: all but unassigned are deleted",
       "[]",
       {"p1 Old Site deleted", "p2 Docs deleted", "ghost Unassigned deleted", "__unassigned__ Unassigned kept"}},
      {"current names win; projects without usage do not appear",
       R"([{"id":"p1","name":"Site"},{"id":"p9","name":"Nine"},{"id":"__unassigned__","name":"Loose"}])",
       {"p1 Site kept", "p2 Docs deleted", "ghost Unassigned deleted", "__unassigned__ Loose kept"}},
      {"malformed elements are skipped; the later of one id wins",
       R"([{"id":"p2","name":"First"},{"id":"p2","name":"Second"},{"id":"p1"},{"id":"p1","name":7},)"
       R"({"name":"Site"},"p1",null,{"id":3,"name":"n"}])",
       {"p1 Old Site deleted", "p2 Second kept", "ghost Unassigned deleted", "__unassigned__ Unassigned kept"}},
  };
  LedgerFolder ledger;
  // Distinct totals fix the order; ghost and unassigned have no name row.
  ledger_cli(ledger.file(), project_row("p1", "Old Site") + project_row("p2", "Docs") +
                                request_row("a", "p1", 0, "0,0,40,0,0,0,0,0,0,0,0") +
                                request_row("b", "p2", 1, "0,0,30,0,0,0,0,0,0,0,0") +
                                request_row("c", "ghost", 0, "0,0,20,0,0,0,0,0,0,0,0") +
                                request_row("d", "__unassigned__", 1, "0,0,10,0,0,0,0,0,0,0,0"));
  // One ledger serves all cases, since only the workspace list changes between them. The expected
  // lines therefore keep the same order, by totals 40, 30, 20 and 10.
  for (const NamesCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entry_lines(summary_value(ledger, c.projects)), c.entries);
  }
}

TEST(UsageSummary, ProjectsAreOrderedByTotalThenByNameInByteOrder) {
  LedgerFolder ledger;
  // pa, pb, pz and pe tie at 5, and pz gets there only by adding its reported 2 to its estimated
  // 3, so the order must use the total of both kinds. "zz top" leads with 9 although its name
  // would sort late.
  ledger_cli(
      ledger.file(),
      project_row("pa", "alpha") + project_row("pb", "Beta") + project_row("pz", "Zed") + project_row("pe", "Édition") +
          project_row("big", "zz top") + request_row("1", "pa", 0, "0,0,5,0,0,0,0,0,0,0,0") +
          request_row("2", "pb", 1, "0,0,5,0,0,0,0,0,0,0,0") + request_row("3", "pz", 0, "0,0,2,0,0,0,0,0,0,0,0") +
          request_row("4", "pz", 1, "0,0,3,0,0,0,0,0,0,0,0") + request_row("5", "pe", 0, "0,0,5,0,0,0,0,0,0,0,0") +
          request_row("6", "big", 0, "0,0,9,0,0,0,0,0,0,0,0"));
  // Upper case before lower case, and a multi-byte letter after both.
  EXPECT_EQ(
      entry_lines(summary_value(ledger, nullptr)),
      (std::vector<std::string>{"big zz top kept", "pb Beta kept", "pz Zed kept", "pa alpha kept", "pe Édition kept"}));

  // Unreadable keys count as an empty name and a zero total; equal entries
  // keep their order.
  bj::array entries = parse(R"([
      {"n":1,"projectName":"x","all":{"totalTokens":3}},
      {"n":2,"projectName":5,"all":{"totalTokens":3}},
      {"n":3,"projectName":"x"},
      {"n":4,"projectName":"","all":{"totalTokens":"9"}},
      {"n":5,"projectName":"x","all":{"totalTokens":3}},
      {"n":6,"all":{"totalTokens":3.5}},
      "not an entry"])")
                          .as_array();
  sort_project_usage(entries);
  std::vector<std::string> order;
  for (const bj::value& entry : entries)
    order.push_back(common::json::to_string(entry.is_object() ? entry.at("n") : entry));
  // Entries 2, 1 and 5 have total 3, and 2 leads because its name, a number, reads as empty. The
  // rest count as zero: "9" is text, 3.5 is not an integer, and entry 3 has no tally. Among those,
  // 4, 6 and the bare string have empty names and keep their order, and "x" comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"2", "1", "5", "4", "6", "\"not an entry\"", "3"}));
}

TEST(UsageSummary, CountersNearTheLimitSaturateInsteadOfWrapping) {
  LedgerFolder ledger;
  constexpr const char* kNearMax = "9223372036854775000";
  // There is one row for each pair of project and kind, so SQLite's own sum() never overflows and
  // the limit is first reached when the summary adds those sums together. kNearMax is 807 below
  // the largest 64-bit integer, so adding 1000 goes past it.
  ledger_cli(ledger.file(), request_row("1", "p1", 0, fmt::format("0,0,{},0,0,0,0,0,0,0,0", kNearMax)) +
                                request_row("2", "p1", 1, "0,0,1000,0,0,0,0,0,0,0,0") +
                                request_row("3", "p2", 0, fmt::format("0,0,{},0,0,0,0,0,0,0,0", kNearMax)) +
                                request_row("4", "p3", 0, "-9223372036854775000,0,0,0,0,0,0,0,0,0,0") +
                                request_row("5", "p4", 1, "-9223372036854775000,0,0,0,0,0,0,0,0,0,0"));
  const bj::object summary = summary_value(ledger, nullptr);
  const bj::object& totals = summary.at("totals").as_object();
  EXPECT_EQ(totals.at("reported").at("totalTokens"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(totals.at("estimated").at("totalTokens"), 1000);
  EXPECT_EQ(totals.at("all").at("totalTokens"), std::numeric_limits<std::int64_t>::max());
  // The negative inputs of p3 and p4 are of different kinds and meet only in the overall tally,
  // where they stop at the smallest integer.
  EXPECT_EQ(totals.at("all").at("inputTokens"), std::numeric_limits<std::int64_t>::min());
  const bj::array& projects = summary.at("projects").as_array();
  // p1 comes first because its total stops at the maximum, just above p2's. A wrapped sum would be
  // negative and would put p1 behind p2.
  EXPECT_EQ(projects[0].at("projectId"), "p1");
  EXPECT_EQ(projects[0].at("all").at("totalTokens"), std::numeric_limits<std::int64_t>::max());
}

TEST(UsageTally, AddsEachCounterWithSaturationAndReadsOnlyIntegers) {
  struct TallyCase {
    const char* target;
    const char* source;
    std::string sum;
  };
  // A null target starts as a full zero tally, while a target that is neither null nor an object,
  // like [1], stays as it is. In the third case 2.0, "3" and 18446744073709551615 are not signed
  // 64-bit integers and count as 0, so requests is 0+1=1 and outputTokens 0+4=4. The target's
  // extra member is kept after the counters, but the source's is not copied.
  const std::vector<TallyCase> cases = {
      {"null", R"({"requests":1,"totalTokens":5})", tally_text({1, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0})},
      {R"({"totalTokens":9223372036854775807,"inputTokens":-9223372036854775808})",
       R"({"totalTokens":1,"inputTokens":-1,"outputTokens":-4})",
       tally_text({0, std::numeric_limits<long long>::min(), -4, std::numeric_limits<long long>::max(), 0, 0, 0, 0, 0,
                   0, 0, 0})},
      {R"({"requests":2.0,"inputTokens":"3","outputTokens":18446744073709551615,"note":"kept","totalTokens":null})",
       R"({"requests":1,"inputTokens":true,"totalTokens":1.5,"outputTokens":4,"other":9})",
       tally_text({1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}, R"(,"note":"kept")")},
      {"null", R"("not a tally")", kZeroTally},
      {"[1]", R"({"requests":1})", "[1]"},
  };
  for (const TallyCase& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " + " + c.source);
    bj::value target = parse(c.target);
    const bj::value source = parse(c.source);
    // sum_usage_tallies must leave its target alone, which the second check confirms, while
    // add_usage_tally changes the target in place and must reach the same value. The target texts
    // have to be in the compact form to_string writes, or that second check would fail on spacing
    // alone.
    const bj::value sum = sum_usage_tallies(target, source);
    EXPECT_EQ(common::json::to_string(sum), c.sum);
    EXPECT_EQ(common::json::to_string(target), c.target);
    add_usage_tally(target, source);
    EXPECT_EQ(target, sum);
  }
}

TEST(UsageSummary, AFailedReadEndsTheSummaryWithItsText) {
  struct FailureCase {
    std::string setup;  // SQL the sqlite3 program runs on the ledger first
    std::string text;
  };
  // The expected texts quote the position and name of a result column, so changing the summary's
  // queries can change them too. Two counts of 9000000000000000000 in one project and kind
  // overflow inside SQLite's sum(), which is an error and not a saturated total. The case with a
  // blob as project name stores no request, so names are read even for projects without usage.
  const std::vector<FailureCase> cases = {
      {"DELETE FROM metadata;", std::string(kQueryReturnedNoRowsText)},
      {"DROP TABLE projects;", "no such table: projects"},
      {request_row("1", "p", 0, "0,0,9000000000000000000,0,0,0,0,0,0,0,0") +
           request_row("2", "p", 0, "0,0,9000000000000000000,0,0,0,0,0,0,0,0"),
       "integer overflow"},
      {request_row("1", "p", 0, "1.5,0,0,0,0,0,0,0,0,0,0"),
       "Invalid column type Real at index: 3, name: coalesce(sum(input_tokens),0)"},
      {request_row("1", "p", 0, "0,0,0,0,0,0,0,0,0,0,0") + "UPDATE requests SET estimated='yes';",
       "Invalid column type Text at index: 1, name: estimated"},
      {"INSERT INTO projects VALUES('p',x'00','t','t');", "Invalid column type Blob at index: 1, name: name"},
      {request_row("1", "p", 0, "0,0,0,0,0,0,0,0,0,0,0") + "UPDATE requests SET at=x'01';",
       "Invalid column type Blob at index: 0, name: min(at)"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.setup);
    // Each setup damages its file for good, so every case needs a new ledger. The damage is done
    // after the ledger was opened, so it shows up only when the summary reads.
    LedgerFolder ledger;
    ledger_cli(ledger.file(), c.setup);
    EXPECT_EQ(summary_of(ledger, "[]"), "error: " + c.text);
  }
}

TEST(UsageSummary, TheLedgerLockAnswersFirst) {
  LedgerFolder poisoned;
  // An exception that leaves the callback passes on to the caller and also poisons the ledger, so
  // later calls get the poisoned text instead of a connection.
  EXPECT_THROW((void)poisoned.ledger->with_connection([](common::sqlite::Connection&) -> common::Result<int> {
    throw std::runtime_error("holder failed");
  }),
               std::runtime_error);
  EXPECT_EQ(summary_of(poisoned, nullptr), "error: " + std::string(kUsageLedgerPoisonedText));

  LedgerFolder closed;
  ASSERT_TRUE(close_usage_ledger(*closed.ledger).has_value());
  EXPECT_EQ(summary_of(closed, "[]"), "error: " + std::string(kUsageLedgerClosedText));
}

}  // namespace
}  // namespace brackmoor::records
