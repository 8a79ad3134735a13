/*
 * Covers three small value helpers: the job status texts, the copy of a "path" member and the
 * choice of jobs to stop. Each test runs a table of inputs through its function and names the
 * failing row in the message. The JSON results are compared as serialized text, so quotes and
 * nesting count as well.
 */
#include "app-core/values/job_status.h"
#include "app-core/values/path_field.h"
#include "app-core/values/subagent_selection.h"

#include "common/json/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brackmoor::core {
namespace {

namespace bj = boost::json;

TEST(JobStatus, WritesEachStatusAsItsText) {
  const std::pair<JobStatus, std::string_view> cases[] = {
      {JobStatus::Running, "running"},   {JobStatus::Completed, "completed"}, {JobStatus::Failed, "failed"},
      {JobStatus::TimedOut, "timed-out"}, {JobStatus::Stopped, "stopped"},     {JobStatus::Interrupted, "interrupted"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto [status, text] = cases[i];
    // The table follows the declaration order, so its index doubles as the expected number of the
    // enumerator.
    EXPECT_EQ(static_cast<std::size_t>(status), i) << text;
    EXPECT_EQ(job_status_text(status), text);
    EXPECT_EQ(common::json::to_string(job_status_to_json(status)), "\"" + std::string(text) + "\"");
  }
}

TEST(PathField, CopiesThePathMemberOfAnObjectOnly) {
  // A "path" holding null is expected as the text "null", while std::nullopt means nothing was
  // copied. The array row shows that the search does not go into elements, and "Path" that case
  // matters.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {R"({"path":"src/main.cpp","other":1})", R"("src/main.cpp")"},
      {R"({"path":null})", "null"},
      {R"({"path":{"nested":[1,2]}})", R"({"nested":[1,2]})"},
      {R"({"Path":"x"})", std::nullopt},
      {"{}", std::nullopt},
      {R"([{"path":"x"}])", std::nullopt},
      {R"("path")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    const auto copied = clone_path_field(common::json::parse(input).value());
    // Must stop on a mismatch: `*expected` below is only valid when both sides hold a value.
    ASSERT_EQ(copied.has_value(), expected.has_value()) << input;
    if (copied) {
      EXPECT_EQ(common::json::to_string(*copied), *expected) << input;
    }
  }
}

TEST(SubagentSelection, PicksWorkingJobsByTheMultiModelFlagsInSnapshotOrder) {
  // Fields are id, status and mode. The two capital rows differ on purpose: "Running" is not a
  // working status, so that job is never picked, while "Multi-Model" is merely another mode, so
  // that job counts as an ordinary one.
  const std::vector<SubagentJobView> jobs = {
      {"stopping-worker", "stopping", "multi-model"},
      {"running-sub", "running", "subagent"},
      {"done", "completed", "subagent"},
      {"failed", "failed", "multi-model"},
      {"cancelled", "cancelled", "subagent"},
      {"interrupted", "interrupted", "subagent"},
      {"stopped", "stopped", "multi-model"},
      {"no-mode", "running", ""},
      {"running-worker", "running", "multi-model"},
      {"capital-status", "Running", "subagent"},
      {"capital-mode", "running", "Multi-Model"},
  };
  struct Case {
    bool only_multi_model;
    bool except_multi_model;
    std::vector<std::string> ids;
  };
  // Without flags five of the eleven jobs are working. The next two rows split those five into two
  // and three, with no job in both, and setting both flags leaves none.
  const Case cases[] = {
      {false, false, {"stopping-worker", "running-sub", "no-mode", "running-worker", "capital-mode"}},
      {true, false, {"stopping-worker", "running-worker"}},
      {false, true, {"running-sub", "no-mode", "capital-mode"}},
      {true, true, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select_jobs_to_stop(jobs, c.only_multi_model, c.except_multi_model), c.ids)
        << "only " << c.only_multi_model << " except " << c.except_multi_model;
  }
  EXPECT_TRUE(select_jobs_to_stop({}, false, false).empty());
  // A chat whose only working job is its worker.
  const std::vector<SubagentJobView> worker_only = {{"w", "running", "multi-model"}, {"old", "completed", "subagent"}};
  // The ordinary stop finds nothing here, because "w" is excluded by its mode and "old" by its
  // status.
  EXPECT_TRUE(select_jobs_to_stop(worker_only, false, true).empty());
  EXPECT_EQ(select_jobs_to_stop(worker_only, true, false), std::vector<std::string>{"w"});
}

}  // namespace
}  // namespace brackmoor::core
