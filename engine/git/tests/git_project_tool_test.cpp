/*
 * Calls the git_project tool as a chat would and compares the serialised result or the error text.
 * A project without a linked provider takes the private route over local history; after link_p1
 * the same calls take the provider route. Approval questions go to a recorder, so a test sees
 * whether a question was asked and with what content. The error text that comes back also pins the
 * order of the checks when a call breaks several rules.
 */
#include "engine/git/git_project_tool.h"

#include "app-core/core/locked_steps.h"
#include "engine/git/tests/support/git_host_fixture.h"
#include "engine/local_history/tests/support/history_service_fixture.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace brackmoor::engine::git_unit {
namespace {

using local_history_unit::testing::HistoryServiceTest;

// Records each question before answering it, so declined questions are counted too. `answer` is
// read at every request and may be changed between calls.
class RecordingApprovals final : public core::ApprovalRequester {
 public:
  bool answer = true;
  std::vector<std::string> asked;
  Task<bool> request_approval(bj::object request, core::CancelHandle) override {
    asked.push_back(bj::serialize(request));
    co_return answer;
  }
};

class GitProjectToolTest : public HistoryServiceTest {
 protected:
  void SetUp() override {
    HistoryServiceTest::SetUp();
    // No master key and an access check that always agrees, so neither the keyring nor the app
    // lock affects these tests.
    auto host = testing::test_git_host(data.path(), testing::test_credentials(false, [] { return true; }),
                                       core->handle_cell, runtime.blocking_pool());
    tool = std::make_shared<GitProjectTool>(host, service);
  }

  // Linking takes two halves that must agree: an enabled provider in the settings and the same id,
  // "git-1", on the project. The provider has no encryptedKey, so it is linked but not verified.
  // The project changed is the first in the workspace, which has to be the "p1" that `call` names.
  void link_p1() {
    settings(R"({"git":{"enabled":true,"providers":[{"id":"git-1","kind":"github","name":"G"}]}})");
    with_workspace(*core, [](core::WorkspaceState& workspace) {
      workspace.projects[0].extra["gitProviderId"] = "git-1";
    });
  }

  // Builds a new context for each call but shares `cancel` and `approvals` across the test.
  // `arguments` must be valid JSON, since parse throws otherwise. Failures come back with the
  // "error: " prefix.
  std::string call(std::string_view arguments, std::string access = "workspace", bool internal = false,
                   std::string name = "git_project") {
    core::ToolCallContext context;
    context.scope = {.chat_id = "chat-1", .project_id = "p1", .project_name = "One", .project_path = one.string(),
                     .access = std::move(access), .internal_chat = internal, .git_enabled = true};
    context.cancel = cancel;
    context.request_approval = approvals;
    auto outcome = run(tool->call(std::move(name), boost::json::parse(arguments), std::move(context)));
    return outcome ? bj::serialize(outcome->result) : "error: " + outcome.error().display();
  }

  std::shared_ptr<RecordingApprovals> approvals = std::make_shared<RecordingApprovals>();
  core::CancelHandle cancel = core::new_cancel_scope();
  std::shared_ptr<GitProjectTool> tool;
};

TEST_F(GitProjectToolTest, TheDefinition) {
  core::ToolScope internal;
  internal.internal_chat = true;
  // Internal chats are not offered the tool at all.
  EXPECT_EQ(tool->definitions(internal).size(), 0U);
  auto listed = tool->definitions(core::ToolScope{});
  ASSERT_EQ(listed.size(), 1U);
  const std::string text = bj::serialize(listed[0]);
  EXPECT_TRUE(text.starts_with(R"({"name":"git_project","description":"git_project is the one Git entry point: )"));
  // Pins the end of the description together with the whole parameter schema as serialised text,
  // so even reordering the members or the actions fails here.
  EXPECT_NE(text.find(R"(Routing never silently falls back after a provider error.","parameters":{"type":"object",)"
                      R"("additionalProperties":false,"properties":{"action":{"type":"string","enum":["status",)"
                      R"("diff","log","show","checkpoint","branches","remote","init","set_remote","branch","checkout",)"
                      R"("stage","unstage","commit","fetch","pull","push","worktrees","worktree-create",)"
                      R"("worktree-review","worktree-open","worktree-archive"]},"name":{"type":"string",)"
                      R"("maxLength":80},"worktreeId":{"type":"string"},"branch":{"type":"string"},)"
                      R"("url":{"type":"string"},"paths":{"type":"array","items":{"type":"string"},"maxItems":100},)"
                      R"("message":{"type":"string"},"staged":{"type":"boolean"},"before":{"type":"string"},)"
                      R"("commit":{"type":"string"},"path":{"type":"string"},"limit":{"type":"integer","minimum":1,)"
                      R"("maximum":100}},"required":["action"]}})"),
            std::string::npos)
      << text;
}

TEST_F(GitProjectToolTest, ThePrivateRoute) {
  struct Case {
    std::string arguments;
    std::string access;
    std::string expected;
  };
  // The two commits with "paths" differ only in access: at "read" the read-only refusal wins, so
  // access is checked before paths. An option counts as given when it holds true or a text, even
  // the empty "url"; false and null count as not given, which is why the last case succeeds.
  const Case cases[] = {
      {R"({"action":"push"})", "full", std::string("error: ") + kPrivateActionsText},
      {R"({"action":"commit","paths":["a"]})", "workspace", std::string("error: ") + kPrivatePathsText},
      {R"({"action":"commit","paths":["a"]})", "read", std::string("error: ") + kReadOnlyCheckpointsText},
      {R"({"action":"checkpoint"})", "read", std::string("error: ") + kReadOnlyCheckpointsText},
      {R"({"action":"status","staged":true})", "workspace", std::string("error: ") + kPrivateOptionsText},
      {R"({"action":"log","url":""})", "workspace", std::string("error: ") + kPrivateOptionsText},
      {R"({"action":"log","staged":false,"branch":null})", "read", "route"},
  };
  for (const auto& item : cases) {
    const std::string answer = call(item.arguments, item.access);
    // "route" stands for success. Only the route and its action list are searched for, as the rest
    // of the answer is not pinned.
    if (item.expected == "route") {
      EXPECT_NE(answer.find(R"("route":"local","supportedActions":["status","log","diff","show","commit","checkpoint"])"),
                std::string::npos)
          << answer;
    } else {
      EXPECT_EQ(answer, item.expected) << item.arguments;
    }
  }
  // None of the cases, at "full", "workspace" or "read", may have raised a question.
  EXPECT_TRUE(approvals->asked.empty());
  EXPECT_EQ(call(R"({"action":"x"})", "workspace", false, "git_other"), std::string("error: ") + kToolUnavailableText);
}

TEST_F(GitProjectToolTest, PrivateCommitsAndWorktreeChangesAskAtAsk) {
  approvals->answer = false;
  EXPECT_EQ(call(R"({"action":"commit","message":"m"})", "ask"), "error: User declined this Git action.");
  EXPECT_EQ(call(R"({"action":"worktree-create","name":"w"})", "ask"),
            std::string("error: ") + kWorktreeDeclinedText);
  // Refused without a question, as the list of exactly two questions below confirms.
  EXPECT_EQ(call(R"({"action":"worktree-create","name":"w"})", "read"),
            std::string("error: ") + kReadOnlyWorktreesText);
  EXPECT_EQ(approvals->asked,
            (std::vector<std::string>{R"({"title":"Git: commit","detail":"Save a private bounded source checkpoint.",)"
                                      R"("path":")" + one.string() + R"("})",
                                      R"({"title":"Managed Git worktree","detail":"worktree-create","path":")" +
                                          one.string() + R"("})"}));
  approvals->asked.clear();
  approvals->answer = true;
  // Asked first, then refused for its branch.
  EXPECT_EQ(call(R"({"action":"commit","branch":"b"})", "ask"), std::string("error: ") + kPrivateOptionsText);
  // The refused call still left one question, so at "ask" the approval comes before the option
  // check.
  EXPECT_EQ(approvals->asked.size(), 1U);
  EXPECT_NE(call(R"({"action":"commit","message":"m"})", "ask").find(R"("route":"local")"), std::string::npos);
  EXPECT_NE(call(R"({"action":"worktrees"})", "read").find("worktrees"), std::string::npos);
}

TEST_F(GitProjectToolTest, TheProviderRouteRefusesPrivateOptionsAndInternalChats) {
  link_p1();
  // Showing and checkpoints belong to the private route, so a linked project refuses them instead
  // of switching route.
  EXPECT_EQ(call(R"({"action":"show"})"), std::string("error: ") + kProviderShowText);
  EXPECT_EQ(call(R"({"action":"checkpoint"})"), std::string("error: ") + kProviderShowText);
  EXPECT_EQ(call(R"({"action":"log","limit":10})"), std::string("error: ") + kProviderOptionsText);
  // Stricter than the private route: here the mere presence of "commit" is refused, even as null,
  // while "branch":null passed there.
  EXPECT_EQ(call(R"({"action":"log","commit":null})"), std::string("error: ") + kProviderOptionsText);
  // An internal chat is treated as not linked, although the project is.
  EXPECT_EQ(call(R"({"action":"status"})", "workspace", true), std::string("error: ") + kNotLinkedText);
  // Linked but not verified: the provider's error, never the private history.
  EXPECT_EQ(call(R"({"action":"status"})"), "error: Configure and verify a Git provider first.");
  // The same call gave the provider error a moment ago, so cancellation is checked ahead of the
  // provider. The scope stays cancelled, so this has to come last in the test.
  core::cancel_with_reason(cancel, "Stopped by you.");
  EXPECT_EQ(call(R"({"action":"status"})"), "error: Stopped by you.");
}

}  // namespace
}  // namespace brackmoor::engine::git_unit
