/*
 * Checks the operations that change a chat's prompt queue once prompts are in it: editing a text,
 * reordering, removing by id and taking the next prompt. The tests build chats in memory, mostly
 * with queued_chat, run one operation and compare whole chats, or the ids that queue_ids reads,
 * with what should be left. Comparing whole chats also catches a change to an entry that should
 * have stayed as it was. A refusal is compared as a complete CoreError, so its kind and its text
 * both count.
 */
#include "app-core/prompt_queue/prompt_queue_edits.h"

#include "app-core/prompt_queue/queued_prompt_validation.h"
#include "common/testing/json_text.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brackmoor::core {
namespace {

using common::testing::parse;

/// A chat whose queue holds the prompts of these ids, each with attachments,
/// a steering mark, a time and a member of its own.
Chat queued_chat(std::vector<std::string> ids) {
  Chat chat = new_chat_record();
  chat.id = "c1";
  chat.prompt_queue.emplace();
  for (const auto& id : ids) {
    QueuedPrompt entry;
    entry.id = id;
    entry.prompt = "prompt " + id;
    entry.image_ids = {"img-" + id};
    entry.file_ids = {"file-" + id};
    entry.attachment_names = bj::array{bj::object{{"id", "img-" + id}, {"name", id + ".png"}}};
    // Only "B" carries the mark, so entries whose members were mixed up no longer compare equal.
    entry.steering = id == "B";
    entry.at = "2026-01-01T00:00:00.000Z";
    entry.extra["origin"] = "remote " + id;
    chat.prompt_queue->push_back(std::move(entry));
  }
  return chat;
}

// Reads a missing queue as an empty list; a test that must tell the two apart looks at
// prompt_queue itself.
std::vector<std::string> queue_ids(const Chat& chat) {
  std::vector<std::string> ids;
  if (chat.prompt_queue) {
    for (const auto& entry : *chat.prompt_queue) ids.push_back(entry.id);
  }
  return ids;
}

TEST(PromptQueueEdits, EditingReplacesOnlyTheTextOfTheFirstMatch) {
  const std::string full(kMaxQueuedPromptChars, 'x');
  struct Case {
    const char* name;
    std::string id;
    bj::value prompt;
    std::optional<std::string> refusal;
    std::string stored;
  };
  // Each case runs on the queue A, B, C, so an accepted edit must land at index 1. The unknown id
  // "Z" comes with the number 4, which breaks both rules, and the missing prompt is what gets
  // reported. Length is measured before trimming: full + " " is one character over and refused,
  // though trimming would bring it back to the limit.
  const std::vector<Case> cases = {
      {"a word with blanks around it", "B", "  new words \n", std::nullopt, "new words"},
      {"exactly the longest text", "B", bj::string(full), std::nullopt, full},
      {"white space only", "B", " \t\n", kQueuedPromptLengthText, ""},
      {"a number", "B", 4, kQueuedPromptLengthText, ""},
      {"one character over with a blank", "B", bj::string(full + " "), kQueuedPromptLengthText, ""},
      {"an unknown id, whatever the text", "Z", 4, kPromptNoLongerQueuedText, ""},
      {"ids compare exactly", "b", "text", kPromptNoLongerQueuedText, ""},
      {"an empty id", "", "text", kPromptNoLongerQueuedText, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Chat chat = queued_chat({"A", "B", "C"});
    // A refused case leaves this copy as it is, so the comparison at the end of the loop also
    // shows that a refusal changes nothing.
    Chat expected = chat;
    auto result = edit_queued_prompt(chat, test.id, &test.prompt);
    if (test.refusal) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), CoreError::invalid(*test.refusal));
    } else {
      ASSERT_TRUE(result) << result.error().display();
      (*expected.prompt_queue)[1].prompt = test.stored;
    }
    EXPECT_EQ(chat, expected);
  }

  // With a repeated id the edit stops at the first entry, unlike retain_without_id, which removes
  // both.
  Chat twice = queued_chat({"A", "A"});
  const bj::value text = "changed";
  ASSERT_TRUE(edit_queued_prompt(twice, "A", &text));
  EXPECT_EQ((*twice.prompt_queue)[0].prompt, "changed");
  EXPECT_EQ((*twice.prompt_queue)[1].prompt, "prompt A");

  // A chat without a queue answers like an unknown id. With a known id, a null text pointer is
  // refused like a text of the wrong length.
  Chat none = new_chat_record();
  EXPECT_EQ(edit_queued_prompt(none, "A", &text).error(), CoreError::invalid(kPromptNoLongerQueuedText));
  EXPECT_EQ(edit_queued_prompt(twice, "A", nullptr).error(), CoreError::invalid(kQueuedPromptLengthText));
}

TEST(PromptQueueEdits, AReorderNamesEveryQueuedPromptOnce) {
  struct Case {
    std::vector<std::string> queue;
    const char* ids;
    /// The new order, or none for a refusal.
    std::optional<std::vector<std::string>> order;
  };
  using Ids = std::vector<std::string>;
  // Members that are no text are skipped, not refused: ["B","A",7] reads as B, A. What remains
  // must name the whole queue once: ["B","B"] has the right count but misses A, and ["B","A","X"]
  // has one id too many. A queue that itself holds A twice cannot be reordered, not even by
  // ["A","A"].
  const std::vector<Case> cases = {
      {{"A", "B"}, R"(["B","A",7])", Ids{"B", "A"}},
      {{"A", "B", "C"}, R"([null,"C","A",{"id":"B"},"B"])", Ids{"C", "A", "B"}},
      {{}, "[]", Ids{}},
      {{"A", "B"}, R"(["B","B"])", std::nullopt},
      {{"A", "B"}, R"(["B"])", std::nullopt},
      {{"A", "B"}, R"(["B","A","X"])", std::nullopt},
      {{"A", "B"}, R"(["B","X"])", std::nullopt},
      {{"A", "B"}, R"({"0":"B","1":"A"})", std::nullopt},
      {{"A", "B"}, R"("B,A")", std::nullopt},
      {{"A", "B"}, "null", std::nullopt},
      {{"A", "A"}, R"(["A","A"])", std::nullopt},
      {{}, R"(["A"])", std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.ids);
    Chat chat = queued_chat(test.queue);
    const Chat before = chat;
    const bj::value ids = parse(test.ids);
    auto result = reorder_prompt_queue(chat, &ids);
    if (!test.order) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), CoreError::invalid(kQueueChangedText));
      EXPECT_EQ(chat, before);
      continue;
    }
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(queue_ids(chat), *test.order);
    // Each entry moves whole, its own members included.
    for (const auto& entry : *chat.prompt_queue) {
      const auto& queue = *before.prompt_queue;
      EXPECT_EQ(entry, *std::find_if(queue.begin(), queue.end(), [&](const auto& e) { return e.id == entry.id; }));
    }
  }

  // An empty list fits a chat without a queue and leaves an empty queue behind, while a null
  // pointer is refused even when the queue is empty.
  Chat without = new_chat_record();
  const bj::value empty = bj::array();
  ASSERT_TRUE(reorder_prompt_queue(without, &empty));
  ASSERT_TRUE(without.prompt_queue.has_value());
  EXPECT_TRUE(without.prompt_queue->empty());
  Chat missing = queued_chat({});
  EXPECT_EQ(reorder_prompt_queue(missing, nullptr).error(), CoreError::invalid(kQueueChangedText));
}

TEST(PromptQueueEdits, RemovingTakesEveryPromptOfTheIdAndKeepsTheOrder) {
  Chat chat = queued_chat({"A", "B", "A", "C"});
  retain_without_id(*chat.prompt_queue, "A");
  EXPECT_EQ(queue_ids(chat), (std::vector<std::string>{"B", "C"}));
  // The lower-case id matches nothing, since ids compare exactly, and a removal without a match
  // leaves the queue as it was.
  retain_without_id(*chat.prompt_queue, "c");
  retain_without_id(*chat.prompt_queue, "");
  EXPECT_EQ(queue_ids(chat), (std::vector<std::string>{"B", "C"}));

  Chat without = new_chat_record();
  // prompt_queue_mut creates the queue when there is none and returns the chat's own list, so
  // clearing the result below empties the chat's queue.
  EXPECT_TRUE(prompt_queue_mut(without).empty());
  ASSERT_TRUE(without.prompt_queue.has_value());
  prompt_queue_mut(chat).clear();
  EXPECT_TRUE(chat.prompt_queue->empty());
}

TEST(PromptQueueEdits, TheNextPromptWaitsWhilePausedOrWaitingForAnAllowance) {
  Chat chat = queued_chat({"A", "B", "C"});
  const Chat full = chat;
  // Each mark is tried alone, because either one must be enough to hold the queue.
  chat.queue_paused = true;
  EXPECT_EQ(take_next_queued_prompt(chat), std::nullopt);
  chat.queue_paused = false;
  chat.quota_pause.emplace();
  EXPECT_EQ(take_next_queued_prompt(chat), std::nullopt);
  chat.quota_pause.reset();
  // Equal to the first copy again, so the two held takes removed nothing.
  EXPECT_EQ(chat, full);

  auto first = take_next_queued_prompt(chat);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (*full.prompt_queue)[0]);
  EXPECT_EQ(queue_ids(chat), (std::vector<std::string>{"B", "C"}));

  Chat empty = queued_chat({});
  EXPECT_EQ(take_next_queued_prompt(empty), std::nullopt);
  Chat none = new_chat_record();
  EXPECT_EQ(take_next_queued_prompt(none), std::nullopt);
  // Unlike prompt_queue_mut, a take leaves a missing queue missing.
  EXPECT_FALSE(none.prompt_queue.has_value());
}

}  // namespace
}  // namespace brackmoor::core
