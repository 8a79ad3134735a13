/*
 * Checks that copies of a MessageList share one block of storage until one side is written to, and
 * that the list otherwise reads and grows like a std::vector of Message. The helpers build lists
 * with predictable ids and contents and reduce a list to its ids for comparison. Storage addresses
 * are compared through const access, because non-const access is itself one of the changes under
 * test. The last test runs a reader thread over a copy while the original is changed.
 */
#include "app-core/records/message_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brackmoor::core {
namespace {

Message message(std::string id) {
  Message made;
  made.id = std::move(id);
  return made;
}

MessageList numbered(int count) {
  std::vector<Message> messages(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    messages[static_cast<std::size_t>(i)].id = "m" + std::to_string(i);
    // The contents differ between neighbouring messages, so a mix-up shows in a comparison. The
    // remainder keeps the character within a to z: message 27 gets 64 times "b", as 27 % 26 is 1.
    messages[static_cast<std::size_t>(i)].content = std::string(64, static_cast<char>('a' + i % 26));
  }
  return messages;
}

std::vector<std::string> ids(const MessageList& list) {
  std::vector<std::string> out;
  for (const Message& message : list) out.push_back(message.id);
  return out;
}

// A copy shares the messages and reading either side keeps sharing them;
// every way of changing one side leaves the other as it was.
TEST(MessageList, ACopySharesItsMessagesUntilEitherSideChanges) {
  // Every change must leave the list different from numbered(3), or the EXPECT_NE below fails.
  // Appending front() also covers an argument that refers into the list being changed.
  const std::pair<const char*, std::function<void(MessageList&)>> changes[] = {
      {"an element through []", [](MessageList& list) { list[0].content = "changed"; }},
      {"an element through at", [](MessageList& list) { list.at(1).status = "done"; }},
      {"the last element", [](MessageList& list) { list.back().id = "last"; }},
      {"the first element", [](MessageList& list) { list.front().id = "first"; }},
      {"through an iterator", [](MessageList& list) { list.begin()->thinking = "t"; }},
      {"through a reverse iterator", [](MessageList& list) { list.rbegin()->automated = true; }},
      {"through the data", [](MessageList& list) { list.data()[2].role = "user"; }},
      {"an appended copy", [](MessageList& list) { list.push_back(list.front()); }},
      {"an appended message", [](MessageList& list) { list.emplace_back().id = "new"; }},
      {"a new length", [](MessageList& list) { list.resize(1); }},
      {"cleared", [](MessageList& list) { list.clear(); }},
      {"replaced", [](MessageList& list) { list = numbered(1); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    for (const bool change_the_copy : {false, true}) {
      MessageList original = numbered(3);
      MessageList copy = original;
      // std::as_const selects the const data(); the non-const one hands out writable messages, so
      // it could separate the two lists before they are compared.
      EXPECT_EQ(std::as_const(copy).data(), std::as_const(original).data());
      EXPECT_EQ(copy, original);
      // Built afresh rather than copied, so it shares no storage with the pair and cannot change
      // along with them.
      const MessageList before = numbered(3);
      MessageList& changed = change_the_copy ? copy : original;
      const MessageList& kept = change_the_copy ? original : copy;
      change(changed);
      EXPECT_EQ(kept, before);
      EXPECT_NE(changed, before);
      // Both lists are still alive here, so different addresses mean separate storage, not a
      // reused block.
      EXPECT_NE(std::as_const(changed).data(), kept.data());
    }
  }
}

TEST(MessageList, ReadsAndBuildsLikeTheVectorItHolds) {
  MessageList list{message("a"), message("b")};
  const MessageList& read = list;
  EXPECT_EQ(read.size(), 2u);
  EXPECT_FALSE(read.empty());
  EXPECT_EQ(read.front().id, "a");
  EXPECT_EQ(read.back().id, "b");
  EXPECT_EQ(read.rbegin()->id, "b");
  // Two messages make index 2 the first one out of range.
  EXPECT_THROW((void)read.at(2), std::out_of_range);
  // The list converts to a const vector reference without a cast, so it can be passed where a
  // vector is read.
  const std::vector<Message>& items = read;
  EXPECT_EQ(items.size(), 2u);

  MessageList empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, MessageList(std::vector<Message>{}));
  empty.push_back(message("c"));
  EXPECT_EQ(ids(empty), std::vector<std::string>{"c"});
}

// The save's pattern: a copy is read on another thread while the records'
// own list keeps changing; neither sees the other's side.
TEST(MessageList, ACopyReadOnAnotherThreadStaysAsItWasWhileTheOriginalChanges) {
  MessageList original = numbered(200);
  const MessageList copy = original;
  // Taken before the thread starts, so the expected ids come from a time when nothing was
  // changing.
  const std::vector<std::string> expected = ids(copy);
  std::vector<std::string> seen;
  std::thread reader([&] {
    for (int round = 0; round < 50; ++round) seen = ids(copy);
  });
  for (int round = 0; round < 50; ++round) {
    // The appended message carries the first id from before this round's rename: round 0 appends
    // "m0", round 1 appends "changed-0". Fifty rounds take the list from 200 to 250.
    original.push_back(original.front());
    original[0].id = "changed-" + std::to_string(round);
  }
  // The reader writes to seen, so it may be looked at only after the join. A std::thread destroyed
  // while still joinable would also end the program.
  reader.join();
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(original.size(), 250u);
  EXPECT_EQ(original[0].id, "changed-49");
}

}  // namespace
}  // namespace brackmoor::core
