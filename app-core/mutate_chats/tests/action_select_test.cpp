/*
 * Checks how action_select asks the work board about a reference and what it then stores in the
 * chat's "actionItemRef". A scripted host action stands in for the board and records its
 * arguments, so a test can tell a refusal made before the question from one made by the answer.
 * The stored value is read back from the chat's extra members. The last test changes the workspace
 * from inside the host action, between question and write.
 */
#include "chat_mutation_test_support.h"

namespace brackmoor::core {
namespace {

using testing::ChatMutationTest;
using testing::parse_json;
namespace ops = mutations;

/// c1 already points at "ACT-1"; the work board knows "act-7" (canonically
/// "ACT-7") and the object reference {"n":8} (answered without a "ref").
class ActionSelectTest : public ChatMutationTest {
 protected:
  void SetUp() override {
    bj::object document = workspace_with_providers();
    document["chats"].as_array()[0].as_object()["actionItemRef"] = "ACT-1";
    open_with(document);
    // The project travels in the arguments as "projectId", so the context is expected to carry
    // neither chat nor project. The request is noted first, so that refused references are counted
    // too.
    host->actions.on_host_action = [this](const std::string& method, const bj::object& args,
                                          const HostActionContext& context) -> Result<HostActionOutcome> {
      requests.push_back(bj::value(args));
      EXPECT_EQ(method, "core:project-work-get");
      EXPECT_FALSE(context.chat_id);
      EXPECT_FALSE(context.project);
      const bj::value& ref = args.at("ref");
      if (ref == bj::value("act-7")) return HostActionOutcome{.value = parse_json(R"({"ref":"ACT-7","title":"Fix"})"), .effects = {}};
      if (ref == parse_json(R"({"n":8})")) return HostActionOutcome{.value = parse_json(R"({"title":"Eight"})"), .effects = {}};
      return std::unexpected(CoreError::invalid("Action Item not found."));
    };
  }

  // The marker text separates a member that is absent from one stored as JSON null; clearing a
  // reference is expected to leave null.
  bj::value stored_ref(std::string_view chat_id) {
    const Chat chat = chat_of(*core, chat_id);
    const bj::value* ref = chat.extra.if_contains("actionItemRef");
    return ref ? *ref : bj::value("<absent>");
  }

  std::vector<bj::value> requests;
};

TEST_F(ActionSelectTest, StoresTheWorkBoardsReference) {
  struct Case {
    const char* chat;
    const char* value;
    const char* stored;
    const char* request;  // what the work board was asked, or null when it was not
  };
  // The board's spelling wins over the one sent: "act-7" is stored as "ACT-7". The answer for
  // {"n":8} has no "ref", so null is stored although the board was asked. A null or missing "ref"
  // clears the reference without asking.
  const Case cases[] = {
      {"c1", R"({"chatId":"c1","ref":"act-7"})", R"("ACT-7")", R"({"projectId":"p1","ref":"act-7"})"},
      {"c3", R"({"chatId":"c3","ref":{"n":8}})", "null", R"({"projectId":"p2","ref":{"n":8}})"},
      {"c1", R"({"chatId":"c1","ref":null})", "null", nullptr},
      {"c1", R"({"chatId":"c1"})", "null", nullptr},
      {"agent", R"({"chatId":"agent","ref":"act-7"})", R"("ACT-7")", R"({"projectId":"p1","ref":"act-7"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Each row starts from a fresh workspace, because the rows before it have changed c1.
    SetUp();
    // SetUp reopens the core but does not empty this list, which would still hold the requests of
    // earlier rows.
    requests.clear();
    ASSERT_TRUE(apply(ops::action_select, c.value));
    EXPECT_EQ(stored_ref(c.chat), parse_json(c.stored));
    if (c.request) {
      EXPECT_EQ(requests, (std::vector<bj::value>{parse_json(c.request)}));
    } else {
      EXPECT_TRUE(requests.empty());
    }
  }
}

TEST_F(ActionSelectTest, RefusalsKeepThePreviousReference) {
  struct Case {
    const char* value;
    const char* expected;
    bool asked;
  };
  const Case cases[] = {
      {R"({"chatId":"c1","ref":"ACT-404"})", "Action Item not found.", true},
      {R"({"chatId":"nope","ref":null})", "Open a project chat first.", false},
      {R"({"chatId":5,"ref":null})", "Open a project chat first.", false},
      {R"("c1")", "Open a project chat first.", false},
  };
  // The core is not reopened between rows, so "ACT-1" must survive all the refusals in turn.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    requests.clear();
    EXPECT_EQ(error_text(apply(ops::action_select, c.value)), c.expected);
    EXPECT_EQ(requests.size(), c.asked ? 1u : 0u);
    EXPECT_EQ(stored_ref("c1"), bj::value("ACT-1"));
  }
}

// The empty request list proves the order: the running turn is checked before the host action is
// called.
TEST_F(ActionSelectTest, ARunningChatIsRefusedBeforeTheWorkBoardIsAsked) {
  add_running_turn(*core, "c1");
  EXPECT_EQ(error_text(apply(ops::action_select, R"({"chatId":"c1","ref":"act-7"})")),
            "Stop this response before changing its selected Action Item.");
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(stored_ref("c1"), bj::value("ACT-1"));
}

TEST_F(ActionSelectTest, AChatRemovedWhileTheWorkBoardAnswersIsLeftGone) {
  // Replaces the fixture's handler and deletes c1 before answering, so the operation finds no chat
  // to write to. It still succeeds and must not bring the chat back.
  host->actions.on_host_action = [this](const std::string&, const bj::object&,
                                        const HostActionContext&) -> Result<HostActionOutcome> {
    with_workspace(*core, [](WorkspaceState& workspace) {
      std::erase_if(workspace.chats, [](const Chat& chat) { return chat.id == "c1"; });
    });
    return HostActionOutcome{.value = parse_json(R"({"ref":"ACT-7"})"), .effects = {}};
  };
  ASSERT_TRUE(apply(ops::action_select, R"({"chatId":"c1","ref":"act-7"})"));
  EXPECT_EQ(chat_ids(), (std::vector<std::string>{"c2", "c3", "agent"}));
}

}  // namespace
}  // namespace brackmoor::core
