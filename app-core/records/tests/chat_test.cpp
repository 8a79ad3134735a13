/*
 * Tests the chat record's reader and writer through tables of JSON texts, then the access that
 * results from a project and a chat together. Write cases pair an input with the exact output
 * expected, so they pin member order and defaults as well as values. Failure cases pin the exact
 * error text, including errors that start in nested records. The remaining tests cover reading
 * without a path, key lookup and the default chat.
 */
#include "app-core/records/access.h"
#include "app-core/records/chat.h"

#include "app-core/records/tests/record_cases.h"

namespace brackmoor::core {
namespace {

using record_cases::FailCase;
using record_cases::WriteCase;

const auto kReadChat = RECORD_READER(chat_from_value);

// The seven members that are written even when they hold defaults. Several inputs below must all
// come out as this text, which shows that the other fields are left out when unset.
constexpr const char* kBareChat =
    R"({"id":"c","projectId":"","title":"","selection":null,"access":"inherit","messages":[],"createdAt":""})";

TEST(ChatRecord, WritesItsFieldsInTableOrderThenItsExtraMembers) {
  // Each row is a label, the input and the expected output. Null is treated per field: a null
  // selection is written as null, while a null "promptQueue" is left out and an empty one stays as
  // []. In the last row the selection loses "ignored" because Selection has no place for extras,
  // while the chat's own unknown members, "managedWorktree" and "usage", follow "compaction" in
  // the order they were stored.
  const WriteCase cases[] = {
      {"only an id", R"({"id":"c"})", kBareChat},
      {"a null selection is written as null", R"({"selection":null,"id":"c"})", kBareChat},
      {"false flags and null optionals are left out",
       R"({"id":"c","internalAgent":false,"internalNative":false,"multiModelWorker":false,"queuePaused":false,)"
       R"("parentChatId":null,"parentMessageId":null,"multiModel":null,"promptQueue":null,"quotaPause":null,)"
       R"("compaction":null})",
       kBareChat},
      {"an empty queue is kept, a paused queue written", R"({"id":"c","queuePaused":true,"promptQueue":[]})",
       R"({"id":"c","projectId":"","title":"","selection":null,"access":"inherit","messages":[],"createdAt":"",)"
       R"("promptQueue":[],"queuePaused":true})"},
      {"every field, read out of order, with nested records written by their own writers",
       R"({"managedWorktree":{"id":"w1","path":"/tmp/w"},"compaction":{"summary":"s","throughId":"m1"},)"
       R"("quotaPause":{"contextKey":"k","pausedAt":5},"queuePaused":true,)"
       R"("promptQueue":[{"id":"q1","prompt":"next","steering":true}],)"
       R"("multiModel":{"primary":{"providerId":"a","modelId":"x"},"secondary":{"providerId":"b","modelId":"y"}},)"
       R"("parentMessageId":"pm","parentChatId":"pc","multiModelWorker":true,"internalNative":true,)"
       R"("internalAgent":true,"createdAt":"2024-05-01T10:00:00.000Z","messages":[{"role":"user","id":"m1"}],)"
       R"("access":"full","selection":{"providerId":"p","modelId":"m","effort":"high","ignored":1},)"
       R"("title":"Plans – café","projectId":"p1","id":"c","usage":null})",
       R"({"id":"c","projectId":"p1","title":"Plans – café","selection":{"providerId":"p","modelId":"m","effort":"high"},)"
       R"("access":"full","messages":[{"id":"m1","role":"user","content":"","at":""}],)"
       R"("createdAt":"2024-05-01T10:00:00.000Z","internalAgent":true,"internalNative":true,"multiModelWorker":true,)"
       R"("parentChatId":"pc","parentMessageId":"pm",)"
       R"("multiModel":{"enabled":false,"primary":{"providerId":"a","modelId":"x","effort":""},)"
       R"("secondary":{"providerId":"b","modelId":"y","effort":""},"restoreSelection":null,"workerChatId":null},)"
       R"("promptQueue":[{"id":"q1","prompt":"next","imageIds":[],"fileIds":[],"attachmentNames":[],"steering":true,"at":""}],)"
       R"("queuePaused":true,)"
       R"("quotaPause":{"contextKey":"k","accountKey":null,"windows":[],"lastMessageId":null,"pausedAt":5},)"
       R"("compaction":{"summary":"s","throughId":"m1"},"managedWorktree":{"id":"w1","path":"/tmp/w"},"usage":null})"},
  };
  record_cases::expect_writes(cases, kReadChat, chat_to_value);
}

TEST(ChatRecord, RefusesWhatItCannotHoldAndEndsAtANestedRecordsError) {
  // Each row is a label, the input and the whole error text. Nested errors arrive without a
  // prefix: a second message lacking its role gives just "missing field `role`". The rows with
  // repeats inside lists put them at different depths, in messages[1] and in
  // quotaPause.windows[0], so the path has to follow both members and indexes.
  const FailCase cases[] = {
      {"not an object", "[1]", "invalid type: sequence, expected struct Chat"},
      {"no id", R"({"title":"t"})", "missing field `id`"},
      {"messages twice", R"({"id":"c","messages":[],"messages":[]})", "duplicate field `messages`"},
      {"access null", R"({"id":"c","access":null})", "invalid type: null, expected a string"},
      {"messages null", R"({"id":"c","messages":null})", "invalid type: null, expected a sequence"},
      {"a message that is no object", R"({"id":"c","messages":["hi"]})",
       "invalid type: string \"hi\", expected struct Message"},
      {"a message without role", R"({"id":"c","messages":[{"id":"m1","role":"user"},{"id":"m2"}]})",
       "missing field `role`"},
      {"a message naming its id twice",
       R"({"id":"c","messages":[{"id":"m1","role":"user"},{"id":"m2","role":"a","id":"m3"}]})", "duplicate field `id`"},
      {"a selection that is no object", R"({"id":"c","selection":"p/m"})",
       "invalid type: string \"p/m\", expected struct Selection"},
      {"a selection without model", R"({"id":"c","selection":{"providerId":"p"}})", "missing field `modelId`"},
      {"a flag given as text", R"({"id":"c","internalAgent":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"a queue that is no list", R"({"id":"c","promptQueue":{}})", "invalid type: map, expected a sequence"},
      {"a queued prompt without its text", R"({"id":"c","promptQueue":[{"id":"q"}]})", "missing field `prompt`"},
      {"a multi-model set-up without primary",
       R"({"id":"c","multiModel":{"secondary":{"providerId":"p","modelId":"m"}}})", "missing field `primary`"},
      {"a pause with a fractional start", R"({"id":"c","quotaPause":{"contextKey":"k","pausedAt":1.5}})",
       "invalid type: floating point `1.5`, expected i64"},
      {"a pause window naming resetsAt twice",
       R"({"id":"c","quotaPause":{"contextKey":"k","windows":[{"id":"w","resetsAt":1,"resetsAt":2}]}})",
       "duplicate field `resetsAt`"},
  };
  record_cases::expect_failures(cases, kReadChat);
}

// The repeats of nested records are found through the path; a value from
// elsewhere (no path) has already merged them and reads.
TEST(ChatRecord, NestedRepeatsNeedThePath) {
  // Parsing keeps the later of two equal keys, so role "a" gives way to "b" and modelId "m" to
  // "n".
  const bj::value merged = *common::json::parse(
      R"({"id":"c","messages":[{"id":"m","role":"a","role":"b"}],"selection":{"providerId":"p","modelId":"m","modelId":"n"}})");
  // No path is passed, so the repeats in the text cannot be noticed and the read succeeds.
  auto chat = chat_from_value(merged);
  // An assertion that stops the test, because the lines below dereference the result.
  ASSERT_TRUE(chat.has_value()) << chat.error().message;
  EXPECT_EQ(chat->messages.at(0).role, "b");
  EXPECT_EQ(chat->selection->model_id, "n");
}

TEST(ChatRecord, FieldIndexComparesExactly) {
  EXPECT_EQ(chat_field_index("id"), ChatField::Id);
  EXPECT_EQ(chat_field_index("promptQueue"), ChatField::PromptQueue);
  EXPECT_EQ(chat_field_index("compaction"), ChatField::Compaction);
  // Near misses must count as extra: the empty key, another letter case and the underscore
  // spelling. "managedWorktree" is a member that chats do carry but that has no field of its own.
  for (const char* other : {"", "Id", "managedWorktree", "prompt_queue"})
    EXPECT_EQ(chat_field_index(other), ChatField::Extra) << other;
}

// Same shape as kBareChat except that the id is empty, so a new chat can be written before it is
// given one.
TEST(ChatRecord, NewChatHasEveryDefault) {
  Chat chat = new_chat_record();
  EXPECT_EQ(common::json::to_string(chat_to_value(chat)),
            R"({"id":"","projectId":"","title":"","selection":null,"access":"inherit","messages":[],"createdAt":""})");
}

// One row: the access stored in the project, the one stored in the chat, and the result expected
// from the two.
struct AccessCase {
  const char* project;
  const char* chat;
  const char* effective;
};

TEST(Access, AChatNarrowsItsProjectAndNeverExceedsIt) {
  // "inherit" takes the project's access, and otherwise the narrower one wins: full with workspace
  // gives workspace, whichever side holds it. An unknown word on either side falls to "read", even
  // beside "full", and matching is case-sensitive, so "Full" and "Inherit" count as unknown.
  const AccessCase cases[] = {
      {"ask", "full", "ask"},         {"workspace", "inherit", "workspace"},
      {"workspace", "admin", "read"}, {"full", "workspace", "workspace"},
      {"full", "ask", "ask"},         {"full", "full", "full"},
      {"full", "read", "read"},       {"workspace", "full", "workspace"},
      {"", "inherit", "read"},        {"Full", "inherit", "read"},
      {"full", "Inherit", "read"},    {"admin", "full", "read"},
  };
  for (const AccessCase& c : cases) {
    Project project;
    project.access = c.project;
    // Built afresh for each row, so nothing but the two access texts differs between rows.
    Chat chat = new_chat_record();
    chat.access = c.chat;
    // The inputs are streamed so that a failure names its row, as the loop gives the rows no
    // labels.
    EXPECT_EQ(effective_access(project, chat), c.effective) << c.project << " / " << c.chat;
  }
}

}  // namespace
}  // namespace brackmoor::core
