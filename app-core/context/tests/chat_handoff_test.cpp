#include "app-core/context/chat_handoff.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::core {
namespace {

namespace cj = common::json;
using common::testing::parse;

Message message_of(const bj::value& value) {
  auto message = message_from_value(value);
  EXPECT_TRUE(message.has_value());
  return message ? std::move(*message) : Message();
}

bj::value set_json(const HandoffSet& set) {
  bj::array tools;
  for (const bj::object& entry : set.tools) tools.push_back(entry);
  return bj::object{{"messageId", set.message_id},
                    {"model", set.model},
                    {"provider", set.provider},
                    {"responseStatus", set.response_status},
                    {"recordedThinking", set.recorded_thinking},
                    {"ordering", set.ordering},
                    {"toolCallCount", set.tool_call_count},
                    {"tools", std::move(tools)}};
}

std::string sets_json(const std::vector<HandoffSet>& sets) {
  bj::array out;
  for (const HandoffSet& set : sets) out.push_back(set_json(set));
  return cj::to_string(out);
}

std::string handoff_of(std::string_view message) { return sets_json(build_chat_handoff(message_of(parse(message)))); }

TEST(ChatHandoff, SetsFollowTheRecordedThinkingAndToolCalls) {
  struct Case {
    const char* name;
    const char* message;
    const char* sets;
  };
  const Case cases[] = {
      {"nothing usable", R"({"id":"a","role":"assistant","content":"x"})", "[]"},
      {"blank thinking and system notes",
       R"({"id":"a","role":"assistant","content":"","thinking":" \n\u3000",
           "activities":[{"category":"system","title":"Bash","status":"completed"}]})",
       "[]"},
      {"no flow: the thinking, then the activities in order",
       R"({"id":"a","role":"assistant","content":"","status":"done","model":"m","provider":"p","thinking":"plan",
           "activities":[{"category":"tool","title":"Bash","status":"running","detail":"ls","detailRef":{"r":1}},
                         {"category":"tool","title":"Bash","status":"completed","detail":"two files","resultId":"t1"}]})",
       R"([{"messageId":"a","model":"m","provider":"p","responseStatus":"done","recordedThinking":"plan",)"
       R"("ordering":"legacy-order-unavailable","toolCallCount":1,"tools":[{"name":"Bash","status":"completed",)"
       R"("activityIndex":0,"input":"ls","outcome":"two files","inputRef":{"r":1},"outcomeRef":null,"resultId":"t1",)"
       R"("outcomeActivityIndex":1}]}])"},
      {"calls before any thinking get a set without thinking",
       R"({"id":"a","role":"assistant","content":"",
           "flow":[{"type":"activity","indices":[0]},{"type":"thinking","text":"then"},{"type":"text","text":"x"}],
           "activities":[{"category":"tool","title":"Read","status":"ok","detail":"read it"}]})",
       R"([{"messageId":"a","model":"","provider":"","responseStatus":"unknown","recordedThinking":"",)"
       R"("ordering":"recorded","toolCallCount":1,"tools":[{"name":"Read","status":"ok","activityIndex":0,"input":"",)"
       R"("outcome":"read it","inputRef":null,"outcomeRef":null,"resultId":null}]},)"
       R"({"messageId":"a","model":"","provider":"","responseStatus":"unknown","recordedThinking":"then",)"
       R"("ordering":"recorded","toolCallCount":0,"tools":[]}])"},
      {"the older of two running calls is completed, the newer stays unconfirmed",
       R"({"id":"a","role":"assistant","content":"","flow":[{"type":"activity","indices":[0,1,2]}],
           "activities":[{"category":"tool","title":"Grep","detail":"one"},{"category":"tool","title":"Grep","detail":"two"},
                         {"category":"tool","title":"Grep","status":"running","detail":"found","resultId":"r9"}]})",
       R"([{"messageId":"a","model":"","provider":"","responseStatus":"unknown","recordedThinking":"",)"
       R"("ordering":"recorded","toolCallCount":2,"tools":[{"name":"Grep","status":"running","activityIndex":0,)"
       R"("input":"one","outcome":"found","inputRef":null,"outcomeRef":null,"resultId":"r9","outcomeActivityIndex":2},)"
       R"({"name":"Grep","status":"unconfirmed","activityIndex":1,"input":"two","outcome":"","inputRef":null,)"
       R"("outcomeRef":null,"resultId":null}]}])"},
      {"a repeated start of a pending call is not counted",
       R"({"id":"a","role":"assistant","content":"","providerProtocol":"claude-native",
           "flow":[{"type":"activity","indices":[0,1]}],
           "activities":[{"title":"Bash","status":"running","detail":"npm test"},
                         {"title":"Bash","status":"running","detail":"Running in Claude Code"}]})",
       R"([{"messageId":"a","model":"","provider":"","responseStatus":"unknown","recordedThinking":"",)"
       R"("ordering":"recorded","toolCallCount":1,"tools":[{"name":"Bash","status":"unconfirmed","activityIndex":0,)"
       R"("input":"npm test","outcome":"","inputRef":null,"outcomeRef":null,"resultId":null}]}])"},
      {"positions that are no index into the activities are ignored",
       R"({"id":"a","role":"assistant","content":"",
           "flow":[{"type":"activity","indices":[-1,1.5,1.0,"0",9,null,0]},{"type":"activity","indices":"0"},7],
           "activities":[{"category":"tool","title":"Glob","status":"done"}]})",
       R"([{"messageId":"a","model":"","provider":"","responseStatus":"unknown","recordedThinking":"",)"
       R"("ordering":"recorded","toolCallCount":1,"tools":[{"name":"Glob","status":"done","activityIndex":0,)"
       R"("input":"","outcome":"","inputRef":null,"outcomeRef":null,"resultId":null}]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handoff_of(c.message), c.sets);
  }
}

TEST(ChatHandoff, WhichActivitiesAreToolCallsDependsOnTheProtocol) {
  struct Case {
    const char* protocol;  // nullptr: none recorded
    const char* title;
    bool tool_call;
  };
  const Case cases[] = {
      {"claude-native", "mcp__brackmoor__read", true},
      {"claude-native", "Write", true},
      {"claude-native", "write", false},
      {"claude-native", "Native tool result", true},
      {"claude-native", "commandExecution", false},
      {"codex", "commandExecution", true},
      {"codex", "fileChange", true},
      {"codex", "Bash", false},
      {"devin-acp", "Bash", false},
      {nullptr, "Bash", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.protocol ? c.protocol : "none") + " " + c.title);
    bj::object message{{"id", "a"}, {"role", "assistant"}, {"content", ""}};
    if (c.protocol) message["providerProtocol"] = c.protocol;
    message["activities"] = bj::array{bj::object{{"title", c.title}, {"status", "done"}}};
    const auto sets = build_chat_handoff(message_of(message));
    EXPECT_EQ(sets.size(), c.tool_call ? 1u : 0u);
  }
  // A "tool" category needs neither a protocol nor a title; "system" never counts.
  const auto tool = build_chat_handoff(message_of(parse(
      R"({"id":"a","role":"assistant","content":"","providerProtocol":"codex",
          "activities":[{"category":"tool"},{"category":"system","title":"commandExecution"}]})")));
  ASSERT_EQ(tool.size(), 1u);
  EXPECT_EQ(tool[0].tool_call_count, 1u);
}

TEST(ChatHandoff, OutputStaysBoundedWhateverTheMessage) {
  // Six thinking blocks: the set of the first is gone, with its pending call.
  bj::array flow;
  bj::array activities;
  for (int i = 0; i < 6; ++i) {
    flow.push_back(bj::object{{"type", "thinking"}, {"text", "step " + std::to_string(i)}});
    flow.push_back(bj::object{{"type", "activity"}, {"indices", bj::array{activities.size()}}});
    activities.push_back(bj::object{{"category", "tool"}, {"title", i == 0 ? "Bash" : "Read"}, {"detail", "x"}});
  }
  // A completion of the dropped set's call finds nothing pending and becomes an entry of its own.
  flow.push_back(bj::object{{"type", "activity"}, {"indices", bj::array{activities.size()}}});
  activities.push_back(bj::object{{"category", "tool"}, {"title", "Bash"}, {"status", "done"}});
  auto sets = build_chat_handoff(message_of(
      bj::object{{"id", "a"}, {"role", "assistant"}, {"content", ""}, {"flow", flow}, {"activities", activities}}));
  ASSERT_EQ(sets.size(), 5u);
  EXPECT_EQ(sets.front().recorded_thinking, "step 1");
  EXPECT_EQ(sets.back().tools.size(), 2u);
  EXPECT_EQ(sets.back().tools.back().at("status"), "done");
  EXPECT_EQ(sets.back().tools.back().at("activityIndex"), 6);

  // 130 calls in one set: the newest 128 stay, all are counted; a call
  // pending in a dropped entry is no longer completed.
  bj::array many;
  many.push_back(bj::object{{"category", "tool"}, {"title", "First"}});
  for (int i = 1; i < 130; ++i) many.push_back(bj::object{{"category", "tool"}, {"title", "T"}, {"status", "ok"}});
  many.push_back(bj::object{{"category", "tool"}, {"title", "First"}, {"status", "ok"}});
  sets = build_chat_handoff(message_of(
      bj::object{{"id", "a"}, {"role", "assistant"}, {"content", ""}, {"thinking", "t"}, {"activities", many}}));
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].tool_call_count, 131u);
  ASSERT_EQ(sets[0].tools.size(), 128u);
  EXPECT_EQ(sets[0].tools.front().at("activityIndex"), 3);
  EXPECT_EQ(sets[0].tools.back().at("name"), "First");
  EXPECT_FALSE(sets[0].tools.back().contains("outcomeActivityIndex"));

  // Only stored results: one set of the newest 128.
  bj::array results;
  for (int i = 0; i < 300; ++i) {
    results.push_back(bj::object{{"tool", "read_file"}, {"id", "r" + std::to_string(i)}, {"preview", "p"}});
  }
  results.push_back(bj::object{{"preview", 5}});
  sets = build_chat_handoff(message_of(bj::object{
      {"id", "a"}, {"role", "assistant"}, {"content", ""}, {"flow", bj::array{}}, {"toolResults", results}}));
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].ordering, kLegacyOrdering);
  EXPECT_EQ(sets[0].tool_call_count, 301u);
  ASSERT_EQ(sets[0].tools.size(), 128u);
  EXPECT_EQ(cj::to_string(sets[0].tools.front()),
            R"({"name":"read_file","resultId":"r173","outcome":"p","status":"recorded"})");
  EXPECT_EQ(cj::to_string(sets[0].tools.back()), R"({"name":null,"resultId":null,"outcome":"","status":"recorded"})");
}

TEST(ChatHandoff, ExcerptsCountCharactersAndKeepThemWhole) {
  const std::string marker(kExcerptMarker);
  std::string wide;
  for (int i = 0; i < 4000; ++i) wide += "ж";
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"a", 0, marker},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc" + marker},
      {wide, 4000, wide},
      {wide + "!", 4000, wide + marker},
      {"😀😀", 1, "😀" + marker},
  };
  for (const Case& c : cases) EXPECT_EQ(excerpt_text(c.text, c.limit), c.expected) << c.text.substr(0, 20);

  // A detail of 4,001 characters is cut in the entry.
  const auto sets = build_chat_handoff(message_of(bj::object{
      {"id", "a"},
      {"role", "assistant"},
      {"content", ""},
      {"activities",
       bj::array{bj::object{
           {"category", "tool"}, {"title", "Read"}, {"status", "ok"}, {"detail", std::string(4001, 'd')}}}}}));
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].tools[0].at("outcome"), bj::value(bj::string(std::string(4000, 'd') + marker)));
}

TEST(ChatHandoff, RecentSetsAreTheChatsNewestFiveOldestFirst) {
  const auto assistant = [](std::string id, int thinking_blocks) {
    bj::array flow;
    for (int i = 0; i < thinking_blocks; ++i)
      flow.push_back(bj::object{{"type", "thinking"}, {"text", id + std::to_string(i)}});
    return bj::object{{"id", id}, {"role", "assistant"}, {"content", ""}, {"flow", flow}};
  };
  Chat chat;
  chat.id = "c1";
  for (const bj::object& message :
       {assistant("old", 2), assistant("a", 3), bj::object{{"id", "u"}, {"role", "user"}, {"content", "go"}},
        bj::object{{"id", "odd"}, {"role", "Assistant"}, {"content", ""}, {"thinking", "not counted"}},
        assistant("b", 4), assistant("c", 0)}) {
    chat.messages.push_back(message_of(message));
  }
  std::vector<std::string> thinking;
  for (const HandoffSet& set : collect_recent_handoff_sets(chat)) thinking.push_back(set.recorded_thinking);
  EXPECT_EQ(thinking, (std::vector<std::string>{"a2", "b0", "b1", "b2", "b3"}));

  chat.messages.resize(3);
  thinking.clear();
  for (const HandoffSet& set : collect_recent_handoff_sets(chat)) thinking.push_back(set.recorded_thinking);
  EXPECT_EQ(thinking, (std::vector<std::string>{"old0", "old1", "a0", "a1", "a2"}));
  EXPECT_TRUE(collect_recent_handoff_sets(Chat{}).empty());
}

}  // namespace
}  // namespace brackmoor::core
