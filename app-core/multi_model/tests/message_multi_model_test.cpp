/*
 * Exercises the Multi-Model record an assistant message carries: the provider and model text built
 * from a resolved model, and the worker entries that update_message_worker merges into the
 * record's "workers" list. The fixture opens the sample workspace, puts a record on one message
 * and leaves another without, and the tests then send jobs through the update and read the stored
 * result back from the workspace. Results are compared as compact JSON text, so the order of
 * members counts as well as their values.
 */
#include "app-core/multi_model/message_multi_model.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/subagent_service.h"
#include "app-core/core/tests/support/core_test.h"
#include "app-core/multi_model/job_meta_json.h"
#include "app-core/multi_model/tests/support/worker_jobs.h"
#include "app-core/records/resolved_model.h"
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brackmoor::core {
namespace {

using testing::CoreTest;
using testing::parse;
using testing::worker_job;
namespace cj = common::json;

// An empty display name is replaced by the model id, so the second case writes "model":"coder-l".
// An empty effort has no such fallback and stays an empty string rather than null.
TEST(MessageModelMeta, NamesProviderAndModelInOrderAndFallsBackToTheModelId) {
  struct Case {
    const char* display_name;
    const char* effort;
    const char* record;
  };
  const Case cases[] = {
      {"Coder Large", "high",
       R"({"providerId":"acme","provider":"Acme Cloud","modelId":"coder-l","model":"Coder Large","effort":"high"})"},
      {"", "", R"({"providerId":"acme","provider":"Acme Cloud","modelId":"coder-l","model":"coder-l","effort":""})"},
  };
  for (const Case& c : cases) {
    ResolvedModel resolved;
    resolved.provider.id = "acme";
    resolved.provider.name = "Acme Cloud";
    resolved.provider.protocol = "responses";
    resolved.model.id = "coder-l";
    resolved.model.name = c.display_name;
    resolved.effort = c.effort;
    EXPECT_EQ(cj::to_string(message_model_meta(resolved)), c.record) << c.display_name;
  }
}

/// The sample workspace; the assistant message "m1" of chat "c1" carries a
/// Multi-Model record as a turn prepares it, and "m2" carries none.
class MessageWorkersTest : public CoreTest {
 protected:
  // The record goes on the chat's front message, which the tests then address by the id "m1"; the
  // sample must therefore keep that message first in "c1".
  void SetUp() override {
    core = open_sample();
    with_workspace(*core, [](WorkspaceState& workspace) {
      Chat* chat = find_chat(workspace, "c1");
      chat->messages.front().multi_model =
          parse(R"({"primary":{"model":"Planner"},"secondary":{"model":"Coder Large"},"workers":[]})");
      Message plain;
      plain.id = "m2";
      plain.role = "assistant";
      plain.at = "2026-01-01T00:00:01.000Z";
      // Appending keeps the message with the record at the front, where set_record looks for it.
      chat->messages.push_back(std::move(plain));
    });
  }

  // Replaces the whole record, so a case in a loop does not inherit the worker entries of the case
  // before it.
  void set_record(const bj::value& record) {
    with_workspace(
        *core, [&](WorkspaceState& workspace) { find_chat(workspace, "c1")->messages.front().multi_model = record; });
  }

  /// The compact text of the message's record; "<none>" without one.
  std::string record_of(std::string_view message_id) {
    return read_workspace(*core, [&](const WorkspaceState& workspace) -> std::string {
      for (const Message& message : find_chat(workspace, "c1")->messages) {
        if (message.id == message_id && message.multi_model) return cj::to_string(*message.multi_model);
      }
      return "<none>";
    });
  }

  // The lambda returns by value, so the caller holds a copy that later updates to the workspace
  // cannot change.
  std::vector<Chat> chats() {
    return read_workspace(*core, [](const WorkspaceState& workspace) { return workspace.chats; });
  }

  std::shared_ptr<AppCore> core;
};

// Updates arrive as j1, j2, j1. The second j1 update rewrites the first entry in place instead of
// appending, so the list stays j1, j2 with j1 now completed.
TEST_F(MessageWorkersTest, KeepsOneEntryPerJobWhereItFirstAppeared) {
  update_message_worker(*core, "c1", "m1", job_meta_to_value(worker_job("j1", "running")));
  SubagentJobSnapshot second = worker_job("j2", "running");
  // Without names the entry shows the model id "coder-l" but a null provider: the provider id
  // "acme" is not used as a substitute.
  second.model_name.reset();
  second.provider_name.reset();
  second.effort.clear();
  update_message_worker(*core, "c1", "m1", job_meta_to_value(second));
  SubagentJobSnapshot settled = worker_job("j1", "completed");
  // Of these details only usageTotals reaches the entry; messageId and evidence are left out of
  // the stored record.
  settled.details = parse(R"({"messageId":"w-m2","usageTotals":{"input":12,"output":3},"evidence":[]})");
  update_message_worker(*core, "c1", "m1", job_meta_to_value(settled));

  EXPECT_EQ(record_of("m1"),
            R"({"primary":{"model":"Planner"},"secondary":{"model":"Coder Large"},"workers":[)"
            R"({"id":"j1","title":"Secondary · Coder Large · Fix login","status":"completed","provider":"Acme Cloud",)"
            R"("model":"Coder Large","effort":"high","usageTotals":{"input":12,"output":3}},)"
            R"({"id":"j2","title":"Secondary · Coder Large · Fix login","status":"running","provider":null,)"
            R"("model":"coder-l","effort":"","usageTotals":null}]})");
}

// Only an absent name falls back to the id. A name that is present but empty is kept as "", unlike
// in message_model_meta, where an empty display name gives way to the id.
TEST_F(MessageWorkersTest, ShowsTheModelNameElseItsIdElseNull) {
  struct Case {
    std::optional<std::string> model_name;
    std::optional<std::string> model_id;
    const char* model;
  };
  const Case cases[] = {
      {"Coder Large", "coder-l", R"("Coder Large")"},
      {"", "coder-l", R"("")"},
      {std::nullopt, "coder-l", R"("coder-l")"},
      {std::nullopt, std::nullopt, "null"},
  };
  for (const Case& c : cases) {
    // Starting from an empty list makes the new entry the one at index 0.
    set_record(parse(R"({"workers":[]})"));
    SubagentJobSnapshot job = worker_job("j1", "running");
    job.model_name = c.model_name;
    job.model_id = c.model_id;
    update_message_worker(*core, "c1", "m1", job_meta_to_value(job));
    const bj::value record = parse(record_of("m1"));
    EXPECT_EQ(cj::to_string(record.at("workers").at(0).at("model")), c.model) << c.model;
  }
}

TEST_F(MessageWorkersTest, ChangesNothingWithoutChatMessageRecordOrJob) {
  const std::vector<Chat> before = chats();
  const bj::value job = job_meta_to_value(worker_job("j1", "running"));
  update_message_worker(*core, "missing", "m1", job);
  update_message_worker(*core, "c1", "missing", job);
  update_message_worker(*core, "c2", "m1", job);      // the message belongs to another chat
  update_message_worker(*core, "c1", "m2", job);      // no Multi-Model record
  update_message_worker(*core, "c1", "m1", nullptr);  // a job that could not be written
  EXPECT_EQ(chats(), before);
}

// A record object without "workers" gains a null member but no entry, while a null, an object or a
// record that is plain text stays as it was. In the last case the first entry with id "j1" is
// replaced whole, and the text "loose" and the second "j1" keep their places and contents.
TEST_F(MessageWorkersTest, StoresEntriesOnlyInAWorkersList) {
  struct Case {
    const char* record;
    const char* after;
  };
  const Case cases[] = {
      {R"({"primary":{}})", R"({"primary":{},"workers":null})"},
      {R"({"workers":null})", R"({"workers":null})"},
      {R"({"workers":{"j1":true}})", R"({"workers":{"j1":true}})"},
      {R"("not a record")", R"("not a record")"},
      {R"({"workers":[{"id":"j0"},"loose",{"id":"j1","status":"old"},{"id":"j1","status":"older"}]})",
       R"({"workers":[{"id":"j0"},"loose",{"id":"j1","title":"Secondary · Coder Large · Fix login",)"
       R"("status":"stopping","provider":"Acme Cloud","model":"Coder Large","effort":"high","usageTotals":null},)"
       R"({"id":"j1","status":"older"}]})"},
  };
  for (const Case& c : cases) {
    set_record(parse(c.record));
    update_message_worker(*core, "c1", "m1", job_meta_to_value(worker_job("j1", "stopping")));
    EXPECT_EQ(record_of("m1"), c.after) << c.record;
  }
}

}  // namespace
}  // namespace brackmoor::core
