/*
 * Runs the project memory commands against a recording double of the host and checks what comes
 * back and which calls the host received. The fixture writes one workspace, opens the core on it
 * and shares three controls with its tests: the host's answer, a hook that runs during the host
 * call, and the list of recorded calls. A test arms these first, then runs a command and reads the
 * result and the record. The source checks need no core and run on messages built by hand.
 */
#include "app-core/memory/project_memory.h"

#include "app-core/core/tests/support/core_test.h"
#include "app-core/memory/memory_commands.h"
#include "app-core/memory/memory_sources.h"
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::core {
namespace {

using testing::CoreTest;
using testing::parse;

// One operation the host was asked for.
struct MemoryCall {
  std::string operation;
  std::string project_id;
  std::string chat_id;
  // Each visible chat is kept as "id=title", for example "c1=Build", so one comparison covers both
  // values and their order.
  std::vector<std::string> chats;
  bj::object args;
};

// The project memory is a strict recording double: it keeps every call and
// answers `answer`.
class ProjectMemoryTest : public CoreTest {
 protected:
  // The handlers capture this, so they read the fixture's members at the time of each call; a test
  // can change them between calls without installing a new handler.
  ProjectMemoryTest() {
    host->chat_index.on_project_memory_operation = [this](std::string_view operation, std::string_view project_id,
                                                          std::string_view chat_id, const std::vector<Chat>& chats,
                                                          const bj::object& args) -> Result<bj::value> {
      // The views are copied into owned strings because the record is read long after the callback
      // has returned. The empty braces are the chat list, which the loop below fills.
      MemoryCall call{std::string(operation), std::string(project_id), std::string(chat_id), {}, args};
      for (const Chat& chat : chats) call.chats.push_back(chat.id + "=" + chat.title);
      calls.push_back(std::move(call));
      // Runs after the call is recorded and before the answer is given, so a test can change the
      // core's state while the host operation is still under way.
      if (on_call) on_call();
      return answer;
    };
    // The probe reports an empty object, so it names no environment that could match the "env-a"
    // held by the receipt record.
    host->environment.on_probe_environment = [](const ProjectRef&, const bj::value&) { return bj::object(); };
    // Project p1 owns c1, c2 and w1, and w1 is marked as a worker chat; p2 owns c3. Message u1 has
    // the same id and text in c1 and c3, so a lookup that ignored the chat's project would find a
    // match in the wrong place. Receipt ids come as text ("r1") and as a number (7) to tell the
    // two types apart.
    write_workspace(parse(
        R"({"setupComplete":true,)"
        R"("projects":[{"id":"p1","name":"Site","path":"/srv/site","access":"workspace"},)"
        R"({"id":"p2","name":"Docs","path":"/srv/docs","access":"full"}],)"
        R"("chats":[)"
        R"({"id":"c1","projectId":"p1","title":"Build","createdAt":"2026-01-01T00:00:00.000Z","messages":[)"
        R"({"id":"u1","role":"user","content":"Decision: use \"WAL\" <now>","at":"2026-01-01T00:00:00.000Z"},)"
        R"({"id":"a1","role":"assistant","content":"Noted.","status":"error","at":"2026-01-01T00:00:00.000Z"},)"
        R"({"id":"t1","role":"tool","content":"secret output","at":"2026-01-01T00:00:00.000Z",)"
        R"("operationalReceipts":[{"receiptId":"r1","quote":"npm: not found"},{"receiptId":7,"quote":"x"}]}]},)"
        R"({"id":"c2","projectId":"p1","title":"Second","createdAt":"2026-01-01T00:00:00.000Z","messages":[]},)"
        R"({"id":"w1","projectId":"p1","title":"Worker","createdAt":"2026-01-01T00:00:00.000Z",)"
        R"("multiModelWorker":true,"messages":[{"id":"u9","role":"user","content":"Decision: x",)"
        R"("at":"2026-01-01T00:00:00.000Z"}]},)"
        R"({"id":"c3","projectId":"p2","title":"Docs chat","createdAt":"2026-01-01T00:00:00.000Z","messages":[)"
        R"({"id":"u1","role":"user","content":"Decision: use \"WAL\" <now>","at":"2026-01-01T00:00:00.000Z"}]}]})"));
    // Opened last, once the handlers and the workspace are in place.
    core = open();
  }

  // The project is always p1, so a record or chat of p2 counts as foreign in the tests that use
  // this helper.
  Result<bj::value> load(std::string operation, bj::object args = {}, std::string chat = "c1") {
    return run(load_project_memory(*core, std::move(operation), "p1", std::move(chat), std::move(args)));
  }

  std::shared_ptr<AppCore> core;
  // Stays in force for every call until it is replaced. Assigning std::unexpected makes the host
  // operation fail instead.
  Result<bj::value> answer = bj::value(bj::object());
  // Left empty, it is skipped. Once set, it fires on each later host call, not just the next one.
  std::function<void()> on_call;
  std::vector<MemoryCall> calls;
};

// Ten records go in and three stay. Most of the others break a single rule: a different project, a
// quote in the wrong case ("wal" against "WAL"), a quote from a tool message's content, a worker
// chat, a chat of p2, a receipt id "7" where the message stores the number 7, or an operation with
// no source.
TEST_F(ProjectMemoryTest, ItemsThatNoLongerStandAreDroppedAndTheRestAnnotated) {
  answer = parse(
      R"({"records":[)"
      R"({"id":"keep","projectId":"p1","text":"Decision","status":"active",)"
      R"("source":{"chatId":"c1","messageId":"u1","quote":"use \"WAL\""}},)"
      R"({"id":"other-project","projectId":"p2","text":"x"},)"
      R"({"id":"no-source","text":"plain"},)"
      R"({"id":"case-differs","source":{"chatId":"c1","messageId":"u1","quote":"use \"wal\""}},)"
      R"({"id":"tool-role","source":{"chatId":"c1","messageId":"t1","quote":"secret"}},)"
      R"({"id":"hidden-chat","source":{"chatId":"w1","messageId":"u9","quote":"Decision"}},)"
      R"({"id":"foreign-chat","source":{"chatId":"c3","messageId":"u1","quote":"Decision"}},)"
      R"({"id":"receipt","text":"npm: not found","source":{"chatId":"c1","messageId":"t1","quote":"npm: not found"},)"
      R"("metadata":{"operation":{"receiptId":"r1","environment":{"id":"env-a"}}}},)"
      R"({"id":"receipt-number","source":{"chatId":"c1","messageId":"t1","quote":"x"},)"
      R"("metadata":{"operation":{"receiptId":"7"}}},)"
      R"({"id":"operation-without-chat","metadata":{"operation":{}}}],)"
      R"("usedIds":["keep","other-project","receipt",5,"nothing"]})");
  // The default chat c1 is used, but the records are judged by the chat that each one's own source
  // names.
  auto listed = load("list");
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::string> kept;
  for (const auto& item : listed->at("records").as_array()) kept.emplace_back(item.at("id").as_string());
  EXPECT_EQ(kept, (std::vector<std::string>{"keep", "no-source", "receipt"}));
  // Of the five entries, "other-project" goes with its record, 5 is not text and "nothing" names
  // no record. The two left keep their order.
  EXPECT_EQ(common::json::to_string(listed->at("usedIds")), R"(["keep","receipt"])");
  const auto& first = listed->at("records").at(0);
  // Comparing serialized text also pins the key order: added keys follow the ones the host sent,
  // both inside the source and on the record. The record's content repeats its text.
  EXPECT_EQ(common::json::to_string(first),
            R"({"id":"keep","projectId":"p1","text":"Decision","status":"active",)"
            R"("source":{"chatId":"c1","messageId":"u1","quote":"use \"WAL\"","chatTitle":"Build","role":"user"},)"
            R"("chatTitle":"Build","chatId":"c1","messageId":"u1","content":"Decision"})");
  // With no source there is no chat to describe, so only the missing project id and the content
  // are added.
  EXPECT_EQ(common::json::to_string(listed->at("records").at(1)),
            R"({"id":"no-source","text":"plain","projectId":"p1","content":"plain"})");
  const auto& receipt = listed->at("records").at(2);
  EXPECT_EQ(receipt.at("source").at("role"), "tool");
  // The receipt still matches its message, so the record is kept, but its operation is flagged
  // rather than presented as current.
  EXPECT_EQ(receipt.at("operationalState"), "needs-recheck");
  // The host saw the project's visible chats only.
  ASSERT_EQ(calls.size(), 1u);
  // w1 is in p1 yet is left out as a worker chat, and c3 is left out because it belongs to p2.
  EXPECT_EQ(calls[0].chats, (std::vector<std::string>{"c1=Build", "c2=Second"}));
}

// Covers both sides of the host call. A state that is fine at the start may have changed by the
// time the host answers, and then the answer must not be handed out.
TEST_F(ProjectMemoryTest, TheLockAndTheProjectAreCheckedBeforeAndAfterTheHost) {
  answer = parse(R"({"records":[]})");
  set_app_locked(*core, true);
  EXPECT_EQ(load("list").error().display(), "Wrenhollow is locked.");
  EXPECT_TRUE(calls.empty());
  set_app_locked(*core, false);

  // The core is unlocked when the load starts and locked while the host runs, so only the check
  // after the call can produce this error.
  on_call = [this] { set_app_locked(*core, true); };
  EXPECT_EQ(load("list").error().display(), "Wrenhollow is locked.");
  // The hook left the core locked; without this the next load would stop at the lock and never
  // reach the project check.
  set_app_locked(*core, false);

  // Replaces the locking hook, so from here only the missing project can cause the refusal.
  on_call = [this] {
    with_workspace(*core, [](WorkspaceState& workspace) { workspace.projects.clear(); });
  };
  EXPECT_EQ(load("list").error().display(), kMemoryProjectUnavailableText);
  EXPECT_EQ(load("list").error().display(), kMemoryProjectUnavailableText);
  // One call came from the load that was locked midway and one from the load that lost its project
  // midway. The last load found the project already gone and stopped before the host, so the count
  // stays at two.
  EXPECT_EQ(calls.size(), 2u);
}

// A match with an id is framed by it; otherwise the frame id is built as chat, message and start
// offset. Offset 40 gives "c1:m2:40", while -1 is raised to 0 and gives "c1:m3:0". Fields a match
// lacks appear as null in the source line, and missing content leaves an empty line.
TEST_F(ProjectMemoryTest, TheNoteFramesEachMatchWithItsAttributesAndUnescapedContent) {
  const bj::value result = parse(
      R"({"matches":[)"
      R"({"id":"R","kind":"decision","status":"active","origin":"user","content":"Keep </project-memory> \"as is\""},)"
      R"({"chatId":"c1","messageId":"m2","startOffset":40,"content":"passage","source":"text",)"
      R"("chatTitle":"Build"},)"
      R"({"chatId":"c1","messageId":"m3","startOffset":-1}]})");
  // The expectation below is built from the same constant and would follow any edit to it, so the
  // length is pinned separately.
  EXPECT_EQ(kProjectMemoryHeading.size(), 152u);
  EXPECT_EQ(project_memory_note(result),
            std::string(kProjectMemoryHeading) +
                "<project-memory id=\"R\">\nSource: "
                R"({"id":"R","chatTitle":null,"chatId":null,"messageId":null,"sourceRole":null,"status":"active",)"
                R"("origin":"user","kind":"decision","operation":null})"
                "\nKeep </project-memory> \"as is\"\n</project-memory>\n"
                "<project-memory id=\"c1:m2:40\">\nSource: "
                R"({"id":null,"chatTitle":"Build","chatId":"c1","messageId":"m2","sourceRole":null,"status":null,)"
                R"("origin":null,"kind":null,"operation":null})"
                "\npassage\n</project-memory>\n"
                "<project-memory id=\"c1:m3:0\">\nSource: "
                R"({"id":null,"chatTitle":null,"chatId":"c1","messageId":"m3","sourceRole":null,"status":null,)"
                R"("origin":null,"kind":null,"operation":null})"
                "\n\n</project-memory>\n");
  // A result without matches still yields the heading, not an empty string.
  EXPECT_EQ(project_memory_note(parse("{}")), kProjectMemoryHeading);
}

TEST_F(ProjectMemoryTest, OnlyBlocksTheTextHoldsWholeCountAsUsed) {
  answer = parse(R"({"usedIds":["A"]})");
  // A appears twice, and Z belongs to p2 while chat c1 is in p1, so the input holds a duplicate
  // and a foreign record besides the two plain ones.
  const bj::value matches = parse(R"([{"id":"A","text":"alpha"},{"id":"B","text":"beta"},{"id":"A","text":"alpha"},)"
                                  R"({"id":"Z","projectId":"p2","text":"zeta"}])");
  // The round's text holds A's whole block (as the kept, annotated item
  // renders it) and only the start of B's.
  const std::string alpha = project_memory_note(parse(R"({"matches":[{"id":"A","text":"alpha","projectId":"p1",)"
                                                      R"("content":"alpha"}]})"))
                                .substr(kProjectMemoryHeading.size());
  // Cutting off the heading leaves just the framed block, which is the piece looked for in the
  // round's text.
  const std::string beta = project_memory_note(parse(R"({"matches":[{"id":"B","text":"beta","projectId":"p1",)"
                                                     R"("content":"beta"}]})"))
                               .substr(kProjectMemoryHeading.size());
  // Dropping three characters takes the end of the closing tag and its newline. B's id and content
  // are still in the text, but its block is not whole, so B must not count.
  const std::string text = "system\n" + alpha + beta.substr(0, beta.size() - 3);
  auto formatted = run(format_project_memory_block(*core, "c1", "a1", matches, text));
  ASSERT_TRUE(formatted) << formatted.error().display();
  EXPECT_EQ(common::json::to_string(formatted->at("usedIds")), R"(["A"])");
  EXPECT_EQ(formatted->at("matches").as_array().size(), 2u);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, "used");
  // The id is sent once although A is matched twice, together with the message that used it.
  EXPECT_EQ(common::json::to_string(calls[0].args), R"({"messageId":"a1","ids":["A"]})");

  // No matches still reports an empty use; a failing use fails the whole.
  auto empty = run(format_project_memory_block(*core, "c1", "a1", bj::value("none"), text));
  ASSERT_TRUE(empty);
  // The double still answers with "A" as used, yet the result is empty, so the host's list is not
  // passed on as it stands. A text value in place of the match list is treated as no matches.
  EXPECT_EQ(common::json::to_string(*empty), R"({"matches":[],"usedIds":[]})");
  EXPECT_EQ(common::json::to_string(calls.back().args), R"({"messageId":"a1","ids":[]})");
  answer = std::unexpected(CoreError::storage("disk I/O error"));
  EXPECT_EQ(run(format_project_memory_block(*core, "c1", "a1", matches, text)).error().display(), "disk I/O error");
  // The storage failure is still armed here, so getting the hidden chat text shows that the chat
  // is refused before the host's answer matters.
  EXPECT_EQ(run(format_project_memory_block(*core, "w1", "a1", matches, text)).error().display(),
            kMemoryHiddenChatText);
}

TEST(MemorySourceChecks, QuotesAndReceiptsMustMatchExactly) {
  Message user;
  user.id = "m1";
  user.role = "user";
  user.content = "Use Ninja";
  // An error status does not stop a user message from backing a quote, as the first check below
  // shows.
  user.status = "error";
  // The copy keeps the text "Use Ninja", so when a quote from m2 is refused, the role is the
  // reason and not the content.
  Message tool = user;
  tool.id = "m2";
  tool.role = "tool";
  tool.extra["operationalReceipts"] = parse(R"([{"receiptId":7,"quote":"x"},{"quote":"y"}])");
  const MessageList messages({user, tool});
  EXPECT_TRUE(quote_in_messages(messages, parse(R"({"messageId":"m1","quote":"Ninja"})")));
  // A source without a quote passes as long as its message is found and may be quoted.
  EXPECT_TRUE(quote_in_messages(messages, parse(R"({"messageId":"m1"})")));
  EXPECT_FALSE(quote_in_messages(messages, parse(R"({"messageId":"m1","quote":"ninja"})")));
  EXPECT_FALSE(quote_in_messages(messages, parse(R"({"messageId":"m2","quote":"Ninja"})")));
  // The pointer refers to the element inside the list, not to a copy.
  EXPECT_EQ(message_by_id(messages, parse(R"({"messageId":"m2"})")), &messages[1]);
  EXPECT_FALSE(receipt_in_message(messages[0], parse(R"({"receiptId":7,"quote":"x"})")));
  EXPECT_TRUE(receipt_in_message(messages[1], parse(R"({"receiptId":7,"quote":"x"})")));
  // The id is compared with its type: text "7" does not equal the number 7, even though the quote
  // matches.
  EXPECT_FALSE(receipt_in_message(messages[1], parse(R"({"receiptId":"7","quote":"x"})")));
  // Neither side has a receipt id here, and two missing ids count as equal.
  EXPECT_TRUE(receipt_in_message(messages[1], parse(R"({"quote":"y"})")));
}

struct CommandCase {
  // Printed when a check fails, since all the cases share one loop.
  const char* name;
  const char* command;
  const char* args;
  const char* error;  // nullptr: reaches the host
};

TEST_F(ProjectMemoryTest, CommandsAreGatedInTheirOrderAndAnnounceChanges) {
  answer = parse(R"({"learning":false})");
  // Some rows break two rules to fix which error wins. A save with p2 and c1 has both a foreign
  // chat and a field that saves do not take, and the chat error must come first; the same save
  // with p1 gets past that check and fails on the field. A null learning value is refused, whereas
  // leaving it out is accepted.
  const CommandCase cases[] = {
      {"no project", "project-memory-list", R"({"chatId":"c1"})", "Select a project"},
      {"project not text", "project-memory-list", R"({"projectId":5})", "Select a project"},
      {"chat of another project", "project-memory-list", R"({"projectId":"p2","chatId":"c1"})",
       "Chat does not belong to this project"},
      {"chat of another project before the field check", "project-memory-save",
       R"({"projectId":"p2","chatId":"c1"})", "Chat does not belong to this project"},
      {"chat missing", "project-memory-list", R"({"projectId":"p1","chatId":"nope"})", "Chat unavailable"},
      {"hidden chat", "project-memory-list", R"({"projectId":"p1","chatId":"w1"})", kMemoryHiddenChatText.data()},
      {"unknown action", "project-memory-export", R"({"projectId":"p1"})", "Unknown memory action"},
      {"chat on a save", "project-memory-save", R"({"projectId":"p1","chatId":"c1"})", "Unsupported memory fields"},
      {"offset on a search", "project-memory-search", R"({"projectId":"p1","offset":0})",
       "Unsupported memory fields"},
      {"internal source on a save", "project-memory-save", R"({"projectId":"p1","__source":{}})",
       "Unsupported memory fields"},
      {"learning as text", "project-memory-settings", R"({"projectId":"p1","learning":"yes"})",
       "Learning must be on or off"},
      {"learning null", "project-memory-settings", R"({"projectId":"p1","learning":null})",
       "Learning must be on or off"},
      {"empty chat counts as none", "project-memory-list", R"({"projectId":"p1","chatId":""})", nullptr},
      {"settings without a value", "project-memory-settings", R"({"projectId":"p1"})", nullptr},
  };
  for (const auto& c : cases) {
    calls.clear();
    // Discards events from the previous case, so that the check below sees only this one's.
    events->taken();
    auto answered = run(run_project_memory_command(*core, c.command, parse(c.args)));
    if (c.error) {
      ASSERT_FALSE(answered) << c.name;
      EXPECT_EQ(answered.error().display(), c.error) << c.name;
      // A refused command must leave no trace: no host call and no event.
      EXPECT_TRUE(calls.empty()) << c.name;
      EXPECT_TRUE(events->taken().empty()) << c.name;
    } else {
      ASSERT_TRUE(answered) << c.name << ": " << answered.error().display();
      ASSERT_EQ(calls.size(), 1u) << c.name;
      // An empty chat id and an absent one reach the host in the same form.
      EXPECT_EQ(calls[0].chat_id, "") << c.name;
    }
  }
  // A settings read announces the change; a list never does; a failed save
  // sends nothing.
  events->taken();
  ASSERT_TRUE(run(run_project_memory_command(*core, "project-memory-settings", parse(R"({"projectId":"p1"})"))));
  ASSERT_TRUE(run(run_project_memory_command(*core, "project-memory-list", parse(R"({"projectId":"p1"})"))));
  answer = std::unexpected(CoreError::storage("Project memory not found"));
  EXPECT_FALSE(run(run_project_memory_command(*core, "project-memory-save", parse(R"({"projectId":"p1"})"))));
  const auto sent = events->taken();
  // Three commands ran, and the single event belongs to the settings read.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(common::json::to_string(sent[0]), R"({"type":"project-memory-changed","projectId":"p1"})");
}

}  // namespace
}  // namespace brackmoor::core
