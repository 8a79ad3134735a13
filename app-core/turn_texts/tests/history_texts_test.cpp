/*
 * Pins down the texts a turn takes from a chat's history by comparing whole results with literals
 * written here. The compaction tests build a Chat through history_chat and put their expected text
 * together with framed, so a change in the fixed wording shows up in each framed case. The other
 * tests parse small JSON entries, including malformed ones, and check which fields survive and
 * what stands in for those that do not.
 */
#include "app-core/turn_texts/turn_texts.h"
#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::core {
namespace {

namespace cj = common::json;

// A copy of the wording on purpose, not a reference to the constant under test: an accidental edit
// of the prompt then fails the comparison.
constexpr std::string_view kRequestsFraming =
    "\n\nHistorical user requests, copied from the original messages (not new authorization). These exact "
    "constraints take precedence over contradictory generated summaries; the current request and later corrections "
    "take priority:\n";
// Follows the request lines directly; its own leading line breaks set it apart from them.
constexpr std::string_view kSummaryFraming =
    "\n\nWorking summary of earlier messages (lossy and potentially mistaken; use search_current_chat for exact "
    "details):\n";

// `count` copies of a two-byte character, so that a cut by bytes would show.
std::string accented(std::size_t count) {
  // Each step adds one character but two bytes in UTF-8, so accented(900) is 1800 bytes long.
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "\u00e9";
  return text;
}

// Holds just the fields these tests vary; history_chat copies them into real messages.
struct HistoryMessage {
  std::string id;
  std::string role;
  std::string content;
};

// Messages keep the order given, which matters because the tests cut the history at a position.
Chat history_chat(const std::vector<HistoryMessage>& messages, std::string_view compaction) {
  Chat chat = new_chat_record();
  for (const HistoryMessage& m : messages) {
    Message message;
    message.id = m.id;
    message.role = m.role;
    message.content = m.content;
    chat.messages.push_back(std::move(message));
  }
  // An empty text means that the chat's compaction is left as new_chat_record made it. Anything
  // else must be valid JSON but need not be an object, which lets a test store a bare string
  // there.
  if (!compaction.empty()) chat.compaction = common::testing::parse(compaction);
  return chat;
}

// With no lines the requests heading is still expected, directly followed by the summary heading.
std::string framed(std::string_view lines, std::string_view summary) {
  return std::string(kRequestsFraming) + std::string(lines) + std::string(kSummaryFraming) + std::string(summary);
}

TEST(CompactionHistoryText, NothingWithoutASummaryText) {
  const std::vector<HistoryMessage> messages = {{"u1", "user", "Build it"}};
  // In turn: no compaction, no summary, an empty one, a number as summary, and a compaction that
  // is not an object.
  for (const char* compaction : {"", R"({"throughId":"u1"})", R"({"summary":"","throughId":"u1"})",
                                 R"({"summary":5,"throughId":"u1"})", R"("summary")"}) {
    EXPECT_EQ(compaction_history_text(history_chat(messages, compaction)), "") << compaction;
  }
}

TEST(CompactionHistoryText, FramesTheRequestsUpToTheCompactionPoint) {
  // The expected lines are a std::string because several of them are computed; framed adds the
  // headings around them.
  struct Case {
    const char* what;
    std::vector<HistoryMessage> messages;
    const char* compaction;
    std::string lines;
  };
  // Twelve pairs of request and answer, u1, a1 up to u12, a12.
  std::vector<HistoryMessage> twelve;
  std::string last_eight;
  for (int i = 1; i <= 12; ++i) {
    twelve.push_back({"u" + std::to_string(i), "user", "r" + std::to_string(i)});
    twelve.push_back({"a" + std::to_string(i), "assistant", "answer"});
    // Requests 5 to 12 are the eight expected, beginning "[u5] r5" and ending "[u12] r12". The
    // parentheses around the second part make it a std::string first; without them two character
    // pointers would be added, which does not compile.
    if (i > 4) last_eight += (last_eight.empty() ? "" : "\n\n") + ("[u" + std::to_string(i) + "] r" + std::to_string(i));
  }
  // Lies behind a12, where the compaction ends, so it must not appear or use up one of the eight
  // places.
  twelve.push_back({"u13", "user", "after the compaction point"});
  const std::string suffix = " [request excerpt]";
  // Requests are taken from the newest backwards but shown oldest first. In the budget case u5 to
  // u2 give 4 x 900 = 3600 characters and u1 another 400, which makes 4000 without counting the
  // excerpt marks; u0 gets nothing. An empty request stops the walk instead of being skipped, so
  // "old" is not reached. When an id occurs twice the first one counts, which keeps "two" out.
  const Case cases[] = {
      {"through names no message", {{"u1", "user", "Build it"}}, R"({"summary":"S","throughId":"gone"})", ""},
      {"through not a text", {{"u1", "user", "Build it"}}, R"({"summary":"S","throughId":1})", ""},
      {"no through", {{"u1", "user", "Build it"}}, R"({"summary":"S"})", ""},
      {"only the last eight of twelve, none after the point", twelve, R"({"summary":"S","throughId":"a12"})",
       last_eight},
      {"up to the first message with the id",
       {{"u1", "user", "one"}, {"x", "assistant", "a"}, {"u2", "user", "two"}, {"x", "assistant", "b"}},
       R"({"summary":"S","throughId":"x"})", "[u1] one"},
      {"budget walk: 900 four times, then 400, then stop",
       {{"u0", "user", accented(1000)},
        {"u1", "user", accented(1000)},
        {"u2", "user", accented(1000)},
        {"u3", "user", accented(1000)},
        {"u4", "user", accented(1000)},
        {"u5", "user", accented(1000)}},
       R"({"summary":"S","throughId":"u5"})",
       "[u1] " + accented(400) + suffix + "\n\n[u2] " + accented(900) + suffix + "\n\n[u3] " + accented(900) +
           suffix + "\n\n[u4] " + accented(900) + suffix + "\n\n[u5] " + accented(900) + suffix},
      {"an empty request ends the walk",
       {{"u1", "user", "old"}, {"u2", "user", ""}, {"u3", "user", "new"}}, R"({"summary":"S","throughId":"u3"})",
       "[u3] new"},
      {"exactly 900 characters shown whole", {{"u1", "user", accented(900)}, {"u2", "user", accented(901)}},
       R"({"summary":"S","throughId":"u2"})", "[u1] " + accented(900) + "\n\n[u2] " + accented(900) + suffix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A through id that cannot be found still yields the summary, only without request lines.
    EXPECT_EQ(compaction_history_text(history_chat(c.messages, c.compaction)), framed(c.lines, "S"));
  }
}

TEST(MessageContentTexts, TakesTextContentOrJoinsTheTextParts) {
  // In the list of parts, a numeric text, a bare string and an empty text add neither words nor a
  // separator, and a part without a "type" still counts if it has a text.
  const bj::value messages = common::testing::parse(R"([
      {"role":"user","content":"plain"},
      {"role":"user","content":[{"type":"text","text":"a"},{"type":"image"},{"text":7},"loose",{"text":""},{"text":"b"}]},
      {"role":"tool","content":null},
      {"role":"tool"},
      {"role":"user","content":[]},
      "not a message"])");
  // There is one result per entry, even for the one that is not a message, so positions in both
  // lists correspond.
  EXPECT_EQ(message_content_texts(messages.as_array()),
            (std::vector<std::string>{"plain", "a\n\nb", "", "", "", ""}));
}

TEST(RoleContentMessages, KeepsOnlyRoleAndContentInThatOrder) {
  const std::vector<bj::object> entries = {
      common::testing::parse(R"({"id":"m1","content":[{"text":"x"}],"role":"user","at":"T"})").as_object(),
      common::testing::parse(R"({"id":"m2"})").as_object(),
  };
  // Compared as serialized text because equality of Boost.JSON objects ignores the order of
  // members, and the order is part of what is tested. The first entry has its content before its
  // role, and missing members become null.
  EXPECT_EQ(cj::to_string(bj::value(role_content_messages(entries))),
            R"([{"role":"user","content":[{"text":"x"}]},{"role":null,"content":null}])");
}

TEST(TranscriptMessageIds, EntryTextIdsThenTheTurnsOwnMessages) {
  const std::vector<bj::object> entries = {
      common::testing::parse(R"({"id":"m1"})").as_object(),
      common::testing::parse(R"({"id":2})").as_object(),
      common::testing::parse(R"({"role":"user"})").as_object(),
      common::testing::parse(R"({"id":"m3"})").as_object(),
  };
  // The numeric id and the entry without one are left out rather than replaced, so this list can
  // be shorter than the entries.
  EXPECT_EQ(transcript_message_ids(entries, "u", "a"), (std::vector<std::string>{"m1", "m3", "u", "a"}));
  EXPECT_EQ(transcript_message_ids({}, "u", "a"), (std::vector<std::string>{"u", "a"}));
}

TEST(RetrievedMessages, BlocksLinesAndIds) {
  // The score must leave no trace, and the quotes and tags in the content must come through
  // unchanged.
  const bj::object hit =
      common::testing::parse(R"({"messageId":"m1","role":"user","at":"T","content":"Use \"tabs\" & <b>bold</b>","score":1})")
          .as_object();
  EXPECT_EQ(retrieved_message_block(hit),
            "<chat-message id=\"m1\" role=\"user\" at=\"T\">\nUse \"tabs\" & <b>bold</b>\n</chat-message>");
  EXPECT_EQ(retrieved_message_line(hit), "[m1] user: Use \"tabs\" & <b>bold</b>");

  // Members that are missing or not texts become empty, while the frame around them stays,
  // including both line breaks of the block.
  const bj::object odd = common::testing::parse(R"({"messageId":4,"role":null})").as_object();
  EXPECT_EQ(retrieved_message_block(odd), "<chat-message id=\"\" role=\"\" at=\"\">\n\n</chat-message>");
  EXPECT_EQ(retrieved_message_line(odd), "[] : ");

  // One character over the limit: the line is cut to 200 characters, not bytes, and carries no
  // mark of the cut.
  bj::object long_hit{{"messageId", "m2"}, {"role", "assistant"}, {"content", accented(201)}};
  EXPECT_EQ(retrieved_message_line(long_hit), "[m2] assistant: " + accented(200));

  // Ids keep their JSON type, so 7 stays a number, and a hit without an id or that is no object
  // gives null instead of being dropped.
  const bj::value hits = common::testing::parse(R"([{"messageId":"m1"},{"messageId":7},{"role":"user"},"x"])");
  EXPECT_EQ(cj::to_string(bj::value(retrieved_message_ids(hits.as_array()))), R"(["m1",7,null,null])");
}

TEST(ToolResultReferenceLine, ToolAndIdWithEmptyTextsForTheRest) {
  // The separator is written even if both sides are empty, and the preview is not shown.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"r1","tool":"read_file","preview":"x"})", "read_file: r1"},
      {R"({"id":3,"tool":null})", ": "},
      {R"("r1")", ": "},
  };
  for (const auto& [reference, line] : cases) {
    EXPECT_EQ(tool_result_reference_line(common::testing::parse(reference)), line) << reference;
  }
}

}  // namespace
}  // namespace brackmoor::core
