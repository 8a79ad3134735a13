/*
 * Checks the JSON form of a job against exact text, which fixes member names, order and number
 * formats together. One test writes a fully described job and a bare one; the other spoils one
 * text at a time and expects null for the whole job.
 */
#include "app-core/multi_model/job_meta_json.h"

#include "app-core/core/subagent_service.h"
#include "app-core/multi_model/tests/support/worker_jobs.h"
#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace brackmoor::core {
namespace {

namespace cj = common::json;

TEST(JobMetaToValue, WritesEveryMemberInTheRecordOrder) {
  SubagentJobSnapshot job = testing::worker_job("j1", "completed");
  job.finished_at = "2026-01-01T00:05:00.000Z";
  job.result = "Done: ✓";
  job.result_truncated = true;
  // This is above the signed 64-bit maximum of 9223372036854775807 but fits an unsigned one, so
  // the count must stay unsigned all the way to the text.
  job.result_characters = 18000000000000000000ULL;
  job.error = "late";
  job.assignment = 3;
  // The value 12.0 must come out as 12.0 and not 12, which shows that details keep their number
  // kinds.
  job.details = common::testing::parse(R"({"changedPathCount":2,"additions":12.0})");
  EXPECT_EQ(
      cj::to_string(job_meta_to_value(job)),
      R"({"id":"j1","parentChatId":"c1","projectId":"p1","chatId":"w1","name":"Secondary · Coder Large · Fix login",)"
      R"("status":"completed","startedAt":"2026-01-01T00:00:00.000Z","finishedAt":"2026-01-01T00:05:00.000Z",)"
      R"("result":"Done: ✓","resultTruncated":true,"resultCharacters":18000000000000000000,"error":"late",)"
      R"("mode":"multi-model","role":"secondary","providerId":"acme","providerName":"Acme Cloud",)"
      R"("modelId":"coder-l","modelName":"Coder Large","effort":"high","assignment":3,)"
      R"("details":{"changedPathCount":2,"additions":12.0}})");

  // A job the starter described no further reads as a stored record without
  // those members does.
  SubagentJobSnapshot bare;
  // Just the id and status are set, so the rest shows the snapshot's defaults: empty texts for
  // plain strings, null for optional ones, and "subagent" as the mode.
  bare.id = "j2";
  bare.status = "running";
  EXPECT_EQ(cj::to_string(job_meta_to_value(bare)),
            R"({"id":"j2","parentChatId":"","projectId":"","chatId":"","name":"","status":"running",)"
            R"("startedAt":"","finishedAt":null,"result":null,"resultTruncated":false,"resultCharacters":0,)"
            R"("error":null,"mode":"subagent","role":null,"providerId":null,"providerName":null,"modelId":null,)"
            R"("modelName":null,"effort":"","assignment":null,"details":null})");
}

TEST(JobMetaToValue, IsNullWhenATextIsNotUtf8) {
  // The check mark takes the three bytes E2 9C 93 in UTF-8. Here the last is missing, as when a
  // text is cut in the middle of a character.
  const std::string broken = "cut \xE2\x9C";
  const std::pair<const char*, std::function<void(SubagentJobSnapshot&)>> cases[] = {
      {"name", [&](SubagentJobSnapshot& job) { job.name = broken; }},
      {"result", [&](SubagentJobSnapshot& job) { job.result = broken; }},
      {"model name", [&](SubagentJobSnapshot& job) { job.model_name = broken; }},
      {"text deep in the details",
       [&](SubagentJobSnapshot& job) {
         // The bad text sits inside an object in an array in an object, so the check has to
         // descend through both kinds of container.
         job.details = bj::object{{"evidence", bj::array{bj::object{{"preview", broken}}}}};
       }},
      {"key in the details",
       [&](SubagentJobSnapshot& job) {
         // The value is a plain number, so the key alone must cause the refusal.
         job.details = bj::object{{broken, 1}};
       }},
  };
  for (const auto& [what, spoil] : cases) {
    // A new job for each case keeps one spoiled member from hiding the result of the next.
    SubagentJobSnapshot job;
    job.id = "j1";
    job.status = "failed";
    spoil(job);
    EXPECT_TRUE(job_meta_to_value(job).is_null()) << what;
  }
}

}  // namespace
}  // namespace brackmoor::core
