/*
 * Checks how recorded token usage is summed up per project and how failures surface. Each test
 * builds a scratch ledger with two requests, then asks the usage role for a summary against a
 * given list of workspace projects; the first also asks the report function directly and expects
 * an equal answer. The ledger supplies the token counts, while the workspace list decides the
 * current names and which projects count as deleted.
 */
#include "engine/record_stores/project_usage_report.h"

#include "app-core/core/core_work.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "common/testing/json_text.h"
#include "engine/record_stores/record_store_unit.h"
#include "records/record_stores/record_stores.h"
#include "records/usage_ledger/usage_ledger.h"
#include "records/usage_ledger/usage_recording.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace brackmoor::engine::record_stores_unit {
namespace {

namespace bj = boost::json;
using common::os::testing::TempDir;

core::Project usage_test_project(std::string id, std::string name) {
  core::Project project;
  project.id = std::move(id);
  project.name = std::move(name);
  project.path = "/somewhere";
  project.access = "workspace";
  return project;
}

// A desktop host whose record stores hold only a usage ledger, opened in a
// scratch data folder with two recorded requests.
struct UsageHost {
  // Throws on failure because gtest's fatal assertions cannot be used in a constructor. Only the
  // usage ledger is set in the stores.
  UsageHost() {
    auto opened = records::open_usage_ledger(dir.path());
    if (!opened) throw std::runtime_error(opened.error().text());
    stores->usage_ledger = std::move(*opened);
    // The first report has no estimated flag and counts as reported, 10 + 5 = 15 tokens; the
    // second is flagged and counts as estimated, 100 + 20 = 120.
    constexpr std::array<const char*, 2> kReports = {
        R"({"requestId":"a","projectId":"p1","projectName":"Old name","usage":{"input_tokens":10,"output_tokens":5}})",
        R"({"requestId":"b","projectId":"p2","projectName":"Gone","estimated":true,)"
        R"("usage":{"input_tokens":100,"output_tokens":20}})"};
    for (const char* report : kReports) {
      auto recorded = records::record_usage_report(*stores->usage_ledger, common::testing::parse(report));
      if (!recorded) throw std::runtime_error(recorded.error().text());
    }
    // The pool may be null because these tests call only project_usage_summaries, which returns
    // its result directly instead of as a task.
    host = std::make_shared<UsageLedgerRole>(stores, nullptr);
  }
  // The result is dropped because a test may have closed the ledger already. The folder is
  // declared first, so it is removed last.
  ~UsageHost() { (void)records::close_usage_ledger(*stores->usage_ledger); }

  TempDir dir;
  std::shared_ptr<records::RecordStores> stores = std::make_shared<records::RecordStores>();
  std::shared_ptr<UsageLedgerRole> host;
};

TEST(ProjectUsageReport, TheHostAnswersTheLedgersSummaryForTheWorkspaceProjects) {
  UsageHost usage;
  auto summary = usage.host->project_usage_summaries({usage_test_project("p1", "Site")});
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  // The larger total first; the workspace names its own project, and the
  // ledger keeps the one it no longer has.
  const bj::array& projects = summary->at("projects").as_array();
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[0].at("projectId"), "p2");
  EXPECT_EQ(projects[0].at("projectName"), "Gone");
  EXPECT_EQ(projects[0].at("deleted"), true);
  EXPECT_EQ(projects[0].at("estimated").at("totalTokens"), 120);
  EXPECT_EQ(projects[1].at("projectId"), "p1");
  // The ledger recorded this project as "Old name"; the workspace's name wins while the project
  // exists.
  EXPECT_EQ(projects[1].at("projectName"), "Site");
  EXPECT_EQ(projects[1].at("deleted"), false);
  EXPECT_EQ(projects[1].at("reported").at("totalTokens"), 15);
  // The overall total takes in reported and estimated tokens, and the deleted project too: 15 +
  // 120 = 135.
  EXPECT_EQ(common::json::to_string(summary->at("totals").at("all").at("totalTokens")), "135");

  // The same answer through the report the remote access service uses.
  auto report = project_usage_report(*usage.stores->usage_ledger, {usage_test_project("p1", "Site")});
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, *summary);
}

TEST(ProjectUsageReport, AFailingLedgerIsAStorageErrorWithItsText) {
  UsageHost usage;
  // Closing the ledger under the role makes the next read fail, and that failure must keep the
  // ledger's own text as a storage error.
  ASSERT_TRUE(records::close_usage_ledger(*usage.stores->usage_ledger).has_value());
  auto summary = usage.host->project_usage_summaries({});
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error(), common::CoreError::storage(std::string(records::kUsageLedgerClosedText)));

  // Without record stores there is no ledger to ask.
  UsageLedgerRole bare(nullptr, nullptr);
  // This is an invalid-request error rather than a storage one, so callers can tell an absent
  // ledger from a failing one.
  auto unavailable = bare.project_usage_summaries({});
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error(), common::CoreError::invalid(std::string(core::kActionUnavailableText)));
}

}  // namespace
}  // namespace brackmoor::engine::record_stores_unit
