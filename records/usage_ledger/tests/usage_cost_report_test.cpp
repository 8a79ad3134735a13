/*
 * Checks usage_cost_report against rows that sqlite3 writes straight into the ledger file, so
 * token counts and cost texts can take forms chosen freely by the test. A test fills Seed values,
 * seed turns them into SQL and runs it, and report_of reads the report back through the open
 * ledger. The tests cover the full row layout, the pricing of a single request, grouping and
 * order, the local day, overflow and failures. Tests that depend on the day set TZ and call tzset
 * before the report is read.
 */
#include "records/usage_ledger/usage_cost_report.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"
#include "common/testing/scoped_variable.h"
#include "records/usage_ledger/tests/support/ledger_test_support.h"
#include "records/usage_ledger/usage_ledger.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <time.h>

#include <optional>
#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
using common::testing::parse;
using testing::ledger_cli;
using testing::LedgerFolder;

/// One request as sqlite3 writes it beside the engine.
struct Seed {
  // Has no useful default: a test gives each request its own id, which also ties the usage_costs
  // row to its request.
  std::string id = "";
  std::string at = "2025-03-01T10:00:00.000Z";
  std::string project = "p1";
  std::string model = "m1";
  std::string protocol = "chat";
  // One million input and half a million output tokens keep the sums easy: at rates 3 and 15 per
  // million they cost 3 + 7.5 = 10.5.
  long long input = 1'000'000;
  long long output = 500'000;
  // Whether the provider reported the count. With 0 here the tokens are still stored, but the
  // recorded rates must not price the request.
  int input_known = 1;
  int output_known = 1;
  /// The usage_costs texts as SQL literals; no row when both are NULL.
  std::string monetary = "NULL";
  // Pasted into the statement as it stands, like monetary, so a JSON text must pass through quoted
  // first and a bare NULL stays a SQL NULL.
  std::string pricing = "NULL";
  std::string provider = "prov";
};

// Adds the quotes of a SQL text literal without escaping, so the JSON given must hold no single
// quote.
std::string quoted(std::string_view json) { return fmt::format("'{}'", json); }

// The values go in by position, so a change to the columns of the requests table has to be
// followed here. The total is the plain sum of input and output, which must fit a long long: 9e18
// + 1 still does.
std::string seed_sql(const Seed& seed) {
  std::string sql = fmt::format(
      "INSERT INTO requests VALUES('{}','{}','{}','c','{}','Prov','{}','{}','chat','completed',0,NULL,{},{},{},0,0,0,"
      "{},{},0,0,0);",
      seed.id, seed.at, seed.project, seed.provider, seed.model, seed.protocol, seed.input, seed.output,
      seed.input + seed.output, seed.input_known, seed.output_known);
  // One text is enough for a row, and the other column is then NULL. With neither there is no
  // usage_costs row, which is the case of a request without any cost record.
  if (seed.monetary != "NULL" || seed.pricing != "NULL") {
    sql += fmt::format("INSERT INTO usage_costs VALUES('{}',{},{});", seed.id, seed.monetary, seed.pricing);
  }
  return sql;
}

// Runs all statements in one sqlite3 call while the ledger is open. The statements in more come
// first, ahead of the requests.
void seed(LedgerFolder& ledger, const std::vector<Seed>& seeds, std::string_view more = "") {
  std::string sql(more);
  for (const Seed& one : seeds) sql += seed_sql(one);
  ledger_cli(ledger.file(), sql);
}

// Without a project the report covers all of them. A failed report is thrown, so tests about
// failures call usage_cost_report themselves.
bj::object report_of(LedgerFolder& ledger, std::optional<std::string_view> project = std::nullopt) {
  auto report = usage_cost_report(*ledger.ledger, project);
  if (!report) throw std::runtime_error("the report failed: " + report.error().text());
  return std::move(*report);
}

// The array belongs to the report. On a temporary report it may be used only within the same full
// expression.
const bj::array& rows_of(const bj::object& report) { return report.at("rows").as_array(); }

// Already a SQL literal with its quotes, so it goes into Seed::pricing without quoted. Its asOf
// gives the rateDate 2025-03-04.
constexpr const char* kRates = R"('{"inputPerMillion":3,"outputPerMillion":15,"asOf":"2025-03-04T10:00:00Z"}')";

TEST(UsageCostReport, PricesTheWorkedExampleAndKeepsUnpricedHistoryUnpriced) {
  // The day of a row comes from SQLite's local time, so the zone is fixed first. In UTC the seeded
  // times keep their written dates.
  common::testing::ScopedVariable zone("TZ", "UTC");
  ::tzset();
  LedgerFolder ledger;
  // One request for each basis: r1 has rates, r2 has no cost record, and r3 has an amount from the
  // provider.
  seed(ledger,
       {{.id = "r1", .pricing = kRates},
        {.id = "r2", .at = "2025-03-01T11:00:00.000Z", .model = "a-codex", .protocol = "codex"},
        {.id = "r3", .at = "2025-03-02T09:00:00.000Z", .monetary = quoted(R"({"amountUsd":0.12,"estimated":false})")}},
       "INSERT INTO projects VALUES('p1','Alpha','2025-01-01T00:00:00.000Z','2025-01-01T00:00:00.000Z');");
  const bj::object report = report_of(ledger);
  std::vector<std::string> keys;
  for (const auto& member : report) keys.emplace_back(member.key());
  // Collected in the order they stand in the object, so this checks the order of the members as
  // well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"rows", "currency", "dateBasis", "generatedAt", "note"}));
  EXPECT_EQ(report.at("currency"), "USD");
  EXPECT_EQ(report.at("dateBasis"), "desktop-local");
  EXPECT_EQ(report.at("note").as_string(), kCostReportNote);
  // The time differs from run to run, so only its length is checked: 24 characters, as in
  // 2025-03-01T10:00:00.000Z.
  EXPECT_EQ(report.at("generatedAt").as_string().size(), 24U);

  const bj::array& rows = rows_of(report);
  // Stops the test before the indexes below could reach past the end.
  ASSERT_EQ(rows.size(), 3U);
  // The newest day comes first although r3 was seeded last. The provider's amount is used as
  // given, and the rates stay null because no pricing was recorded.
  EXPECT_EQ(common::json::to_string(rows[0]),
            R"({"date":"2025-03-02","projectId":"p1","projectName":"Alpha","providerId":"prov","providerName":"Prov",)"
            R"("modelId":"m1","modelName":null,"protocol":"chat","inputTokens":1000000,"outputTokens":500000,)"
            R"("totalTokens":1500000,"requests":1,"pricedRequests":1,"estimatedTokenRequests":0,"amountUsd":0.12,)"
            R"("basis":"provider-reported","inputPerMillion":null,"outputPerMillion":null,"rateDate":"",)"
            R"("conditional":false,"referenceOnly":false})");
  // Comes before the other row of its day because a-codex sorts before m1. The amount is null and
  // not 0, so a missing price cannot be read as free use.
  EXPECT_EQ(common::json::to_string(rows[1]),
            R"({"date":"2025-03-01","projectId":"p1","projectName":"Alpha","providerId":"prov","providerName":"Prov",)"
            R"("modelId":"a-codex","modelName":null,"protocol":"codex","inputTokens":1000000,"outputTokens":500000,)"
            R"("totalTokens":1500000,"requests":1,"pricedRequests":0,"estimatedTokenRequests":0,"amountUsd":null,)"
            R"("basis":"historical rate unavailable","inputPerMillion":null,"outputPerMillion":null,"rateDate":"",)"
            R"("conditional":false,"referenceOnly":true})");
  // Priced from the recorded rates: 1,000,000 tokens at 3 and 500,000 at 15 per million give 3 +
  // 7.5 = 10.5.
  EXPECT_EQ(common::json::to_string(rows[2]),
            R"({"date":"2025-03-01","projectId":"p1","projectName":"Alpha","providerId":"prov","providerName":"Prov",)"
            R"("modelId":"m1","modelName":null,"protocol":"chat","inputTokens":1000000,"outputTokens":500000,)"
            R"("totalTokens":1500000,"requests":1,"pricedRequests":1,"estimatedTokenRequests":0,"amountUsd":10.5,)"
            R"("basis":"recorded-rate estimate","inputPerMillion":3.0,"outputPerMillion":15.0,)"
            R"("rateDate":"2025-03-04","conditional":false,"referenceOnly":false})");
}

// One request alone: what its costs row makes of basis, amount and rates.
struct PricingCase {
  const char* name;
  // Its id is left empty in the table, since the test sets it.
  Seed seed;
  /// basis, amountUsd, pricedRequests, inputPerMillion, outputPerMillion,
  /// rateDate, conditional, referenceOnly, modelName as compact JSON.
  const char* expected;
};

// Runs the same steps for each entry of kPricingCases as a test of its own, so one failing entry
// does not hide the others.
class SingleRequestPricing : public ::testing::TestWithParam<PricingCase> {};

// Seeds one request, takes the pricing members out of its row in a fixed order and compares them
// as one JSON array. The date is left out, so no time zone has to be set.
TEST_P(SingleRequestPricing, GivesItsBasisAmountAndRates) {
  LedgerFolder ledger;
  Seed one = GetParam().seed;
  one.id = "r";
  seed(ledger, {one});
  const bj::object report = report_of(ledger);
  const bj::array& rows = rows_of(report);
  ASSERT_EQ(rows.size(), 1U);
  const bj::object& row = rows[0].as_object();
  bj::array picked;
  // This order must match the arrays in kPricingCases. A member missing from the row makes at
  // throw, which fails the test.
  for (const char* key : {"basis", "amountUsd", "pricedRequests", "inputPerMillion", "outputPerMillion", "rateDate",
                          "conditional", "referenceOnly", "modelName"}) {
    picked.push_back(row.at(key));
  }
  EXPECT_EQ(common::json::to_string(picked), GetParam().expected);
}

// The entries change one thing at a time from the default request. An estimated provider amount of
// 0.5 is passed over for the rates, giving 10.5. A negative provider amount keeps its basis but
// has a null amount. A rate of 0 is a real rate: 0 + 7.5 = 7.5, whereas a rate of -3 or the text
// "3" becomes null and leaves the request unpriced, with the other rate still shown. The rate date
// is cut after ten characters; counted in bytes, the two-byte é would leave only five.
const PricingCase kPricingCases[] = {
    {"NoCostsRow", {}, R"(["historical rate unavailable",null,0,null,null,"",false,false,null])"},
    {"ProviderAmountWhateverTheKnownFlags",
     {.input_known = 0, .output_known = 0, .monetary = quoted(R"({"amountUsd":0.12,"estimated":false})"),
      .pricing = kRates},
     R"(["provider-reported",0.12,1,3.0,15.0,"2025-03-04",false,false,null])"},
    {"EstimatedProviderAmountIsNotUsed",
     {.monetary = quoted(R"({"amountUsd":0.5,"estimated":true})"), .pricing = kRates},
     R"(["recorded-rate estimate",10.5,1,3.0,15.0,"2025-03-04",false,false,null])"},
    {"ProviderAmountNegative",
     {.monetary = quoted(R"({"amountUsd":-1,"estimated":false})")},
     R"(["provider-reported",null,0,null,null,"",false,false,null])"},
    {"NegativeRateIsNullAndUnpriced",
     {.pricing = quoted(R"({"inputPerMillion":-3,"outputPerMillion":15})")},
     R"(["recorded-rate estimate",null,0,null,15.0,"",false,false,null])"},
    {"TextRateIsNull",
     {.pricing = quoted(R"({"inputPerMillion":"3","outputPerMillion":15})")},
     R"(["recorded-rate estimate",null,0,null,15.0,"",false,false,null])"},
    {"ZeroRateIsValid",
     {.pricing = quoted(R"({"inputPerMillion":0,"outputPerMillion":15})")},
     R"(["recorded-rate estimate",7.5,1,0.0,15.0,"",false,false,null])"},
    {"UnreportedOutputIsNotPriced",
     {.output_known = 0, .pricing = kRates},
     R"(["recorded-rate estimate",null,0,3.0,15.0,"2025-03-04",false,false,null])"},
    {"UnreportedInputIsNotPriced",
     {.input_known = 0, .pricing = kRates},
     R"(["recorded-rate estimate",null,0,3.0,15.0,"2025-03-04",false,false,null])"},
    {"PricingThatIsNotJson",
     {.pricing = quoted("{inputPerMillion")},
     R"(["historical rate unavailable",null,0,null,null,"",false,false,null])"},
    {"PricingThatIsNoObject",
     {.pricing = quoted("[3,15]")},
     R"(["historical rate unavailable",null,0,null,null,"",false,false,null])"},
    {"RetrievedAtWhenAsOfIsNoText",
     {.pricing = quoted(R"({"inputPerMillion":3,"outputPerMillion":15,"asOf":7,"retrievedAt":"2024-12-31T08:00Z"})")},
     R"(["recorded-rate estimate",10.5,1,3.0,15.0,"2024-12-31",false,false,null])"},
    {"ShortAsOfUsedWhole",
     {.pricing = quoted(R"({"inputPerMillion":3,"outputPerMillion":15,"asOf":"2025-03"})")},
     R"(["recorded-rate estimate",10.5,1,3.0,15.0,"2025-03",false,false,null])"},
    {"AsOfCutByCharactersNotBytes",
     {.pricing = quoted(R"({"inputPerMillion":3,"outputPerMillion":15,"asOf":"ééééééééééé"})")},
     R"(["recorded-rate estimate",10.5,1,3.0,15.0,"éééééééééé",false,false,null])"},
    {"ConditionalAndModelNameCopied",
     {.pricing = quoted(R"({"inputPerMillion":3,"outputPerMillion":15,"conditional":true,"modelName":{"n":1}})")},
     R"(["recorded-rate estimate",10.5,1,3.0,15.0,"",true,false,{"n":1}])"},
    {"ConditionalThatIsNoBoolean",
     {.pricing = quoted(R"({"inputPerMillion":3,"outputPerMillion":15,"conditional":"yes"})")},
     R"(["recorded-rate estimate",10.5,1,3.0,15.0,"",false,false,null])"},
    {"CodexRatesAreAReference",
     {.protocol = "codex", .pricing = kRates},
     R"(["recorded-rate estimate",10.5,1,3.0,15.0,"2025-03-04",false,true,null])"},
    {"ClaudeProgramUnpricedIsAReference",
     {.protocol = "claude-native"},
     R"(["historical rate unavailable",null,0,null,null,"",false,true,null])"},
    {"DevinIsAReference",
     {.protocol = "devin-acp"},
     R"(["historical rate unavailable",null,0,null,null,"",false,true,null])"},
    {"CodexProviderAmountIsCash",
     {.protocol = "codex", .monetary = quoted(R"({"amountUsd":0.25,"estimated":false})")},
     R"(["provider-reported",0.25,1,null,null,"",false,false,null])"},
};

// The entry names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SingleRequestPricing, ::testing::ValuesIn(kPricingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// "date modelId protocol requests pricedRequests amountUsd" of each row, in report order.
std::vector<std::string> row_lines(const bj::object& report) {
  std::vector<std::string> lines;
  for (const bj::value& row : rows_of(report)) {
    // The amount goes through the JSON writer, so an unpriced row ends in null and a whole amount
    // keeps its fraction, as in 21.0.
    lines.push_back(fmt::format("{} {} {} {} {} {} {}", std::string_view(row.at("date").as_string()),
                                std::string_view(row.at("projectId").as_string()),
                                std::string_view(row.at("modelId").as_string()),
                                std::string_view(row.at("protocol").as_string()), row.at("requests").as_int64(),
                                row.at("pricedRequests").as_int64(), common::json::to_string(row.at("amountUsd"))));
  }
  return lines;
}

// Checks together what splits requests into rows, how the rows are ordered and what the project
// filter lets through.
TEST(UsageCostReport, GroupsByDayProjectModelAndRatesNewestDayFirst) {
  common::testing::ScopedVariable zone("TZ", "UTC");
  ::tzset();
  LedgerFolder ledger;
  // Prices a default request at 1 + 1 = 2, so its row cannot be mistaken for one priced by kRates
  // at 10.5.
  const std::string other_rates = quoted(R"({"inputPerMillion":1,"outputPerMillion":2})");
  seed(ledger, {
                   // One row: the protocol of the earlier request stands.
                   {.id = "a1", .at = "2025-03-01T08:00:00.000Z", .protocol = "chat", .pricing = kRates},
                   {.id = "a2", .at = "2025-03-01T09:00:00.000Z", .protocol = "responses", .pricing = kRates},
                   // Another rate set of the same model and day: a row of its own.
                   {.id = "a3", .at = "2025-03-01T10:00:00.000Z", .pricing = other_rates},
                   // Two projects of equal-length ids: ascending id.
                   {.id = "b1", .at = "2025-03-03T10:00:00.000Z", .project = "p2", .model = "z"},
                   {.id = "b2", .at = "2025-03-03T11:00:00.000Z", .project = "p1", .model = "z"},
                   {.id = "b3", .at = "2025-03-03T12:00:00.000Z", .project = "p1", .model = "y"},
               });
  // Days run newest first, then projects and models ascending, so b3 leads although it was seeded
  // last. The requests a1 and a2 share day, model and rates and merge into one row of 2 × 10.5 =
  // 21. The request a3 has other rates and stays apart with 2.0.
  EXPECT_EQ(row_lines(report_of(ledger)), (std::vector<std::string>{
                                              "2025-03-03 p1 y chat 1 0 null",
                                              "2025-03-03 p1 z chat 1 0 null",
                                              "2025-03-03 p2 z chat 1 0 null",
                                              "2025-03-01 p1 m1 chat 1 1 2.0",
                                              "2025-03-01 p1 m1 chat 2 2 21.0",
                                          }));
  // A project id matches exactly; the empty one only the empty project.
  EXPECT_EQ(row_lines(report_of(ledger, "p2")), (std::vector<std::string>{"2025-03-03 p2 z chat 1 0 null"}));
  // An empty text is still a filter, unlike no project at all, and no seeded request has an empty
  // project.
  EXPECT_TRUE(rows_of(report_of(ledger, "")).empty());
  EXPECT_TRUE(rows_of(report_of(ledger, "p9")).empty());
  // The projects table has no names here.
  EXPECT_EQ(rows_of(report_of(ledger, "p2"))[0].at("projectName"), "Unassigned");
}

TEST(UsageCostReport, CountsTheLocalDayOfAZoneBehindUtc) {
  // A POSIX zone five hours behind UTC without daylight saving, so the expected days do not hang
  // on installed zone data.
  common::testing::ScopedVariable zone("TZ", "EST5");
  ::tzset();
  LedgerFolder ledger;
  // The two requests share a UTC date but lie on both sides of local midnight: 03:00 UTC is 22:00
  // on March 1, and 06:00 UTC is 01:00 on March 2.
  seed(ledger, {{.id = "late", .at = "2025-03-02T03:00:00.000Z"}, {.id = "day", .at = "2025-03-02T06:00:00.000Z"}});
  EXPECT_EQ(row_lines(report_of(ledger)), (std::vector<std::string>{"2025-03-02 p1 m1 chat 1 0 null",
                                                                    "2025-03-01 p1 m1 chat 1 0 null"}));
  ::unsetenv("TZ");
}

TEST(UsageCostReport, SumsSaturateAndAnOverflowingAmountIsNull) {
  LedgerFolder ledger;
  // Finite as a rate, but multiplied by trillions of tokens it goes beyond the range of a double.
  const std::string huge = quoted(R"({"inputPerMillion":1e308,"outputPerMillion":1e308})");
  // Fits int64 alone, but two of them make 1.8e19, above the limit of about 9.22e18.
  const long long big = 9'000'000'000'000'000'000LL;
  seed(ledger, {{.id = "s1", .input = big, .output = 1, .pricing = huge},
                {.id = "s2", .at = "2025-03-01T11:00:00.000Z", .input = big, .output = 1, .pricing = huge}});
  const bj::object report = report_of(ledger);
  const bj::object& row = rows_of(report)[0].as_object();
  // The sum stops at the largest int64 instead of wrapping to a negative count or failing the
  // report.
  EXPECT_EQ(row.at("inputTokens").as_int64(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(row.at("outputTokens").as_int64(), 2);
  // Both requests still count as priced, since their rates and counts are valid. Only the amount
  // has no value JSON could hold.
  EXPECT_EQ(row.at("pricedRequests").as_int64(), 2);
  EXPECT_TRUE(row.at("amountUsd").is_null());
}

// Goes through three failures on one ledger, each compared with its exact error, so the wording is
// part of what is checked.
TEST(UsageCostReport, FailsWholeOnAnUnreadableRowAndOnAClosedLedger) {
  LedgerFolder ledger;
  // SQLite's date gives NULL for a text that is no time, and the report needs a text there.
  seed(ledger, {{.id = "good"}, {.id = "bad", .at = "not a time"}});
  auto failed = usage_cost_report(*ledger.ledger, std::nullopt);
  // The good request does not come back as a partial report: one unreadable row fails the whole
  // call.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), common::CoreError::storage(
                                std::string("Invalid column type Null at index: 6, name: date(r.at,'localtime')")));

  // A costs text of another stored type is a read failure too, not null.
  ledger_cli(ledger.file(), "DELETE FROM requests WHERE request_id='bad';INSERT INTO usage_costs VALUES('good',X'7b7d',NULL);");
  // The bad request was deleted before this call, so the failure can come only from the blob
  // stored as the good request's monetary text.
  failed = usage_cost_report(*ledger.ledger, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            common::CoreError::storage(std::string("Invalid column type Blob at index: 13, name: monetary_json")));

  // Closing leaves the object in place, so the call below still has a valid ledger to refuse. The
  // fixture's destructor closes it once more and ignores the result.
  ASSERT_TRUE(close_usage_ledger(*ledger.ledger));
  failed = usage_cost_report(*ledger.ledger, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), common::CoreError::storage(std::string(kUsageLedgerClosedText)));
}

}  // namespace
}  // namespace brackmoor::records
