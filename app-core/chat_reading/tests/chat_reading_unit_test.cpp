// Reading chats past the state view over a real core: a chat's older
// messages a page at a time back to its first, find in a chat before a
// message, the pictures and files of every message, and the search across
// the chats a person sees.
#include "app-core/chat_reading/chat_reading_unit.h"

#include "app-core/core/tests/support/core_test.h"
#include "app-core/store/workspace_store.h"

#include <gtest/gtest.h>

namespace brackmoor::core {
namespace {

// Builds workspaces out of JSON chats, opens a core on them with just the chat reading unit, and
// compares the replies to its four commands with the expected ids, counts and refusals. The record
// helpers feed open_with, which has to run before answer or refusal because both send their
// command to the core it stores. A command's arguments travel as JSON text. answer is for commands
// that must succeed, refusal for those that must be turned down.
bj::object message_json(std::string id, std::string role, std::string content) {
  return bj::object{{"id", std::move(id)},
                    {"role", std::move(role)},
                    {"content", std::move(content)},
                    {"at", "2026-01-01T00:00:00.000Z"}};
}

bj::object chat_json(std::string id, bj::array messages, bj::object flags = {}) {
  bj::object chat{{"id", std::move(id)},
                  {"projectId", "p1"},
                  {"title", "A chat"},
                  {"messages", std::move(messages)},
                  {"createdAt", "2026-01-01T00:00:00.000Z"}};
  // Flags go in after the defaults, so a flag with the same key as a default replaces it.
  for (const auto& [key, value] : flags) chat[key] = value;
  return chat;
}

class ChatReadingTest : public testing::CoreTest {
 protected:
  void open_with(bj::array chats) {
    // The unit list and the stored workspace are both in place before open(), so that the core
    // starts with them.
    units = {chat_reading_unit()};
    write_workspace(bj::object{
        {"setupComplete", true},
        {"projects",
         bj::array{bj::object{{"id", "p1"}, {"name", "Site"}, {"path", "/srv/site"}, {"access", "workspace"}}}},
        {"chats", std::move(chats)}});
    core = open();
    // The readings are refused before start-up is done, as the first test checks, so the core is
    // marked ready before a test asks it anything.
    mark_ready(*core);
  }

  bj::value answer(std::string method, const bj::object& args) {
    auto reply = call_command(core, std::move(method), common::json::to_string(bj::value(args)));
    // Throwing ends the test with the refusal's own text, so callers can read the reply without
    // checking it first.
    if (!reply) throw std::runtime_error(reply.error().display());
    return std::move(*reply);
  }

  std::string refusal(std::string method, const bj::object& args) {
    auto reply = call_command(core, std::move(method), common::json::to_string(bj::value(args)));
    // A command that was answered gives a text no refusal has, so a comparison with the expected
    // refusal fails and shows why.
    return reply ? "<answered>" : reply.error().display();
  }

  // The ids keep the order of the list, so comparing them checks the order of an answer as well as
  // its content. An entry without the key makes at() throw.
  static std::vector<std::string> ids_of(const bj::value& list, std::string_view key = "id") {
    std::vector<std::string> ids;
    for (const bj::value& entry : list.get_array()) ids.emplace_back(entry.at(key).get_string());
    return ids;
  }

  std::shared_ptr<AppCore> core;
};

TEST_F(ChatReadingTest, EveryReadingIsGatedByStartUpAndTheLock) {
  units = {chat_reading_unit()};
  core = open_sample();
  // One argument object serves the four commands: it carries both a chatId and a query, and each
  // command is tried with the same text.
  expect_refused_before_start_and_while_locked(core, {"chat-messages", "chat-find", "chat-attachments", "search-chats"},
                                               R"({"chatId":"c1","query":"hi"})");
}

TEST_F(ChatReadingTest, AChatsOlderMessagesComeAPageAtATimeBackToItsFirst) {
  // Six messages of 700 KB: two fit in a page of kShownMessageBytes.
  bj::array messages;
  for (int at = 0; at < 6; ++at) {
    messages.push_back(message_json("m" + std::to_string(at), at % 2 ? "assistant" : "user",
                                    std::string(700 * 1024, static_cast<char>('a' + at))));
  }
  open_with({chat_json("long", std::move(messages)), chat_json("empty", {})});
  // The expected pages rest on this size. Two messages are 1,433,600 bytes and fit in 2,097,152; a
  // third would make 2,150,400 and does not.
  static_assert(kShownMessageBytes == std::size_t{2} << 20);

  struct Page {
    bj::object args;
    std::vector<std::string> ids;
  };
  // "before" is exclusive, and null counts as leaving it out. A page is counted back from the
  // message named, not from fixed page borders: before m4 come m2 and m3, before m3 come m1 and
  // m2. Before the first message the page is empty, which is an answer and not a refusal.
  const Page pages[] = {
      {{{"chatId", "long"}}, {"m4", "m5"}},
      {{{"chatId", "long"}, {"before", nullptr}}, {"m4", "m5"}},
      {{{"chatId", "long"}, {"before", "m4"}}, {"m2", "m3"}},
      {{{"chatId", "long"}, {"before", "m3"}}, {"m1", "m2"}},
      {{{"chatId", "long"}, {"before", "m2"}}, {"m0", "m1"}},
      {{{"chatId", "long"}, {"before", "m0"}}, {}},
      {{{"chatId", "empty"}}, {}},
  };
  for (const Page& page : pages) {
    const bj::value got = answer("chat-messages", page.args);
    EXPECT_EQ(ids_of(got.at("messages")), page.ids) << common::json::to_string(bj::value(page.args));
    // The count is of the whole chat, so it stays 6 on each page of the long chat, even the empty
    // one before m0.
    EXPECT_EQ(got.at("messageCount").to_number<int>(), page.args.at("chatId") == "long" ? 6 : 0);
  }
  // The messages come whole, as the store holds them.
  const bj::value last = answer("chat-messages", {{"chatId", "long"}, {"before", "m1"}});
  EXPECT_EQ(last.at("messages").at(0).at("content").get_string().size(), 700u * 1024);

  // A "before" of the wrong type is refused like an unknown id, unlike null, which the pages above
  // accept.
  const std::pair<bj::object, const char*> refused[] = {
      {{{"chatId", "nobody"}}, "Chat not found."},
      {{{"chatId", "long"}, {"before", "m9"}}, "Message not found."},
      {{{"chatId", "long"}, {"before", 4}}, "Message not found."},
  };
  for (const auto& [args, text] : refused) EXPECT_EQ(refusal("chat-messages", args), text);
}

TEST_F(ChatReadingTest, FindInAChatCountsTheHitsOfEachMessageBeforeTheOnesAPageHolds) {
  // This message gives five hits for "needle": one in the content, one in the error, one in the
  // activity's title and two in its detail.
  bj::object failed = message_json("m2", "assistant", "no needle here");
  failed["error"] = "The Needle broke.";
  failed["activities"] = bj::array{bj::object{{"title", "Read needle.txt"}, {"detail", "needle, needle"}}};
  open_with({chat_json("c", {message_json("m0", "user", "a needle and a NEEDLE"), message_json("m1", "user", "hay"),
                             failed, message_json("m3", "user", "needle")})});
  struct Case {
    bj::object args;
    std::vector<std::pair<std::string, int>> hits;
  };
  // The query is trimmed and matched in either case. A message without a hit, such as m1, is left
  // out instead of being listed with a count of 0, and a blank query finds nothing.
  const Case cases[] = {
      {{{"chatId", "c"}, {"query", " Needle "}}, {{"m0", 2}, {"m2", 5}, {"m3", 1}}},
      {{{"chatId", "c"}, {"query", "needle"}, {"before", "m2"}}, {{"m0", 2}}},
      {{{"chatId", "c"}, {"query", "needle"}, {"before", "m0"}}, {}},
      {{{"chatId", "c"}, {"query", "   "}}, {}},
  };
  for (const Case& c : cases) {
    const bj::value got = answer("chat-find", c.args);
    std::vector<std::pair<std::string, int>> hits;
    for (const bj::value& hit : got.at("hits").get_array()) {
      hits.emplace_back(hit.at("messageId").get_string(), hit.at("occurrences").to_number<int>());
    }
    EXPECT_EQ(hits, c.hits) << common::json::to_string(bj::value(c.args));
    EXPECT_EQ(got.at("more"), false);
  }
  EXPECT_EQ(refusal("chat-find", {{"chatId", "c"}, {"query", "x"}, {"before", "gone"}}), "Message not found.");
}

TEST_F(ChatReadingTest, FindStopsAtItsBoundAndSaysThereIsMore) {
  bj::array messages;
  // The loop's "<=" makes one message more than the bound, 10,001 with a hit in each, so the
  // answer has to leave one out and say so.
  for (std::size_t at = 0; at <= kFindHitMessages; ++at) {
    messages.push_back(message_json("m" + std::to_string(at), "user", "hit"));
  }
  open_with({chat_json("c", std::move(messages))});
  const bj::value got = answer("chat-find", {{"chatId", "c"}, {"query", "hit"}});
  EXPECT_EQ(got.at("hits").get_array().size(), kFindHitMessages);
  EXPECT_EQ(got.at("more"), true);
}

TEST_F(ChatReadingTest, TheAttachmentsOfEveryMessageComeOnceEachOldestFirst) {
  // Two entries here are no attachment records, an object without an id and a plain text; both
  // must be passed over without a refusal.
  bj::object first = message_json("m0", "user", "look");
  first["attachments"] = common::testing::parse(
      R"([{"id":"img1","name":"a.png"},{"id":"f1","name":"notes.txt","kind":"file"},{"name":"no id"},"text"])");
  bj::object second = message_json("m1", "user", "again");
  second["attachments"] = common::testing::parse(R"([{"id":"img1","name":"a.png"},{"id":"img2"}])");
  open_with({chat_json("c", {first, message_json("m-", "assistant", "none"), second})});
  const bj::value got = answer("chat-attachments", {{"chatId", "c"}});
  // img1 is on both messages but keeps the place of its first appearance, and img2 follows from
  // the later one.
  EXPECT_EQ(ids_of(got.at("attachments")), (std::vector<std::string>{"img1", "f1", "img2"}));
  EXPECT_EQ(got.at("attachments").at(1), common::testing::parse(R"({"id":"f1","name":"notes.txt","kind":"file"})"));
  EXPECT_EQ(refusal("chat-attachments", {{"chatId", "nobody"}}), "Chat not found.");
}

TEST_F(ChatReadingTest, TheSearchAcrossChatsReadsTheChatsAPersonSeesNewestFirst) {
  bj::array busy;
  for (int at = 0; at < 5; ++at)
    busy.push_back(message_json("b" + std::to_string(at), "user", "hit " + std::to_string(at)));
  // The chats share one createdAt, so the expected order comes from their places in the list, the
  // last one first. The three flagged chats hold the query too, and must stay out of the answer
  // because of their flags.
  open_with({chat_json("old", {message_json("o1", "assistant", "a **hit** in Markdown")}),
             chat_json("busy", std::move(busy)),
             chat_json("agent", {message_json("a1", "user", "hit")}, {{"internalAgent", true}}),
             chat_json("native", {message_json("n1", "user", "hit")}, {{"internalNative", true}}),
             chat_json("worker", {message_json("w1", "user", "hit")}, {{"multiModelWorker", true}}),
             chat_json("none", {message_json("x1", "user", "nothing")})});
  const bj::value got = answer("search-chats", {{"query", "HIT"}});
  EXPECT_EQ(ids_of(got.at("groups"), "chatId"), (std::vector<std::string>{"busy", "old"}));
  EXPECT_EQ(got.at("capped"), false);
  const bj::value& busy_group = got.at("groups").at(0);
  // Within a chat the hits run from its oldest message on. Five messages match, so three are
  // quoted and "more" is true.
  EXPECT_EQ(ids_of(busy_group.at("hits"), "messageId"), (std::vector<std::string>{"b0", "b1", "b2"}));
  EXPECT_EQ(busy_group.at("more"), true);
  const bj::value& old_group = got.at("groups").at(1);
  EXPECT_EQ(old_group.at("more"), false);
  // The excerpt is cut from the text as it reads: the stars around "hit" are in none of its parts.
  EXPECT_EQ(
      old_group.at("hits").at(0),
      common::testing::parse(
          R"({"messageId":"o1","role":"assistant","excerpt":{"before":"a ","match":"hit","after":" in Markdown","cutStart":false,"cutEnd":false}})"));
  EXPECT_EQ(answer("search-chats", {{"query", "  "}}), common::testing::parse(R"({"groups":[],"capped":false})"));
}

TEST_F(ChatReadingTest, TheSearchReadsEachMessageOnItsOwnAndEachCountsOnce) {
  open_with({chat_json("c", {message_json("m1", "user", "ends with foo"), message_json("m2", "user", "bar starts it"),
                             message_json("m3", "user", "foo foo foo")})});
  // m1 ends with "foo" and m2 starts with "bar", so "foobar" or "foo bar" would match if the
  // messages were searched as one joined text. m3 holds "foo" three times and is still one hit.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"foobar", {}}, {"foo bar", {}}, {"foo", {"m1", "m3"}}, {"nothing", {}}};
  for (const auto& [query, ids] : cases) {
    const bj::value got = answer("search-chats", {{"query", query}});
    const bj::array& groups = got.at("groups").get_array();
    // A query without hits gives no group at all, and at(0) would throw on the empty array, so
    // that case is read as an empty list of ids.
    EXPECT_EQ(groups.empty() ? std::vector<std::string>{} : ids_of(groups.at(0).at("hits"), "messageId"), ids) << query;
  }
}

TEST_F(ChatReadingTest, TheSearchStopsAfterEnoughChatsAndSaysMoreHoldIt) {
  bj::array chats;
  // This makes 51 chats, c0 to c50. The search starts at the newest, so c50 to c1 fill the 50
  // groups, and c0 is the one left out that sets "capped".
  for (std::size_t at = 0; at <= kSearchChats; ++at) {
    chats.push_back(chat_json("c" + std::to_string(at), {message_json("m" + std::to_string(at), "user", "hit")}));
  }
  open_with(std::move(chats));
  const bj::value got = answer("search-chats", {{"query", "hit"}});
  const std::vector<std::string> ids = ids_of(got.at("groups"), "chatId");
  ASSERT_EQ(ids.size(), kSearchChats);
  EXPECT_EQ(ids.front(), "c" + std::to_string(kSearchChats));
  EXPECT_EQ(ids.back(), "c1");
  EXPECT_EQ(got.at("capped"), true);
}

}  // namespace
}  // namespace brackmoor::core
