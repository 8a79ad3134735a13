// The usage reports unit over a real core: the summary from the usage
// ledger, the report and its exports handed to the host unchanged, and
// every one gated by start-up and the app lock.
#include "app-core/usage/usage_reports_unit.h"

#include "app-core/core/dispatch.h"
#include "app-core/core/tests/support/core_test.h"
#include "common/json/json.h"

#include <gtest/gtest.h>

namespace brackmoor::core {
namespace {

namespace json = common::json;

// Each test opens its own core in SetUp. `forwarded` records every host action as the method, a
// space and its arguments as JSON text.
class UsageReportsUnitTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    // The ledger double answers with nothing but the ids it was handed, so the reply itself shows
    // which projects the command read and in what order.
    host->usage.on_usage_summaries = [](const std::vector<Project>& projects) -> Result<bj::value> {
      bj::array ids;
      for (const auto& project : projects) ids.emplace_back(project.id);
      return bj::value(std::move(ids));
    };
    host->actions.on_host_action = [this](const std::string& method, const bj::object& args,
                                          const HostActionContext&) -> Result<HostActionOutcome> {
      forwarded.push_back(method + " " + json::to_string(args));
      return HostActionOutcome{.value = bj::value("forwarded"), .effects = {}};
    };
    units = {usage_reports_unit()};
    core = open_sample();
  }

  std::vector<std::string> forwarded;
  std::shared_ptr<AppCore> core;
};

TEST_F(UsageReportsUnitTest, EachReportIsRefusedBeforeStartUpAndWhileLocked) {
  expect_refused_before_start_and_while_locked(
      core, {"usage-summary", "usage-report", "usage-export-csv", "usage-export-pdf"});
  // The refusals must happen before the host is reached, not merely replace its answer.
  EXPECT_TRUE(forwarded.empty());
}

TEST_F(UsageReportsUnitTest, TheSummaryComesFromTheLedgerAndTheReportsFromTheHost) {
  mark_ready(*core);
  EXPECT_EQ(json::to_string(*call_command(core, "usage-summary")), R"(["p1","p2"])");
  for (const char* method : {"usage-report", "usage-export-csv", "usage-export-pdf"}) {
    SCOPED_TRACE(method);
    // "b" stands before "a", and "a" is null, so sorting the members or dropping nulls on the way
    // would change the recorded text.
    auto result = call_command(core, method, R"({"b":[1],"a":null})");
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, bj::value("forwarded"));
    // Comparing the whole list also proves one host call per command; clearing it afterwards keeps
    // that true for the next method.
    EXPECT_EQ(forwarded, std::vector<std::string>{std::string(method) + R"( {"b":[1],"a":null})"});
    forwarded.clear();
  }
}

}  // namespace
}  // namespace brackmoor::core
