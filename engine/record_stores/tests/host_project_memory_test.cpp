// The desktop host's project memory operations over a scratch
// chat-search.sqlite: the lock comes first, each operation reads its
// members with fixed defaults, and store refusals are Storage errors.
#include "app-core/core/core_work.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "common/sqlite/tests/support/sqlite_cli.h"
#include "common/testing/json_text.h"
#include "engine/chat_search/chat_search_unit.h"
#include "engine/record_stores/project_memory_operation.h"
#include "records/record_stores/record_stores.h"
#include "services/lock/app_lock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace brackmoor::engine::record_stores_unit {
namespace {

using common::sqlite::testing::sqlite_cli_output;
using common::testing::parse;

class HostProjectMemoryTest : public common::async::testing::AsyncTest {
 protected:
  void SetUp() override {
    // This fixture never creates the "no-model" folder, so the stores must open without a model
    // there.
    auto opened = records::open_record_stores(data.path(), data.path() / "no-model");
    ASSERT_TRUE(opened) << opened.error().text();
    stores = std::move(*opened);
  }
  void TearDown() override {
    // The pointer is null when SetUp failed before the assignment. The result is dropped because a
    // test may already have closed the stores itself.
    if (stores) (void)records::close_record_stores(*stores);
  }

  /// The role over the store, or without one, under a lock at `epoch`.
  std::unique_ptr<chat_search_unit::ChatIndexRole> role_at(std::uint64_t epoch, bool with_store = true) {
    // The clock always reads 0, so the lock's state depends on the epoch alone: in these tests a
    // role at epoch 1 is locked and one at epoch 0 is unlocked.
    auto lock = std::make_shared<services::PrivacyLock>(data.path() / "app-lock.json", [] { return std::int64_t{0}; },
                                                        runtime.blocking_pool(), std::nullopt, epoch);
    return std::make_unique<chat_search_unit::ChatIndexRole>(with_store ? stores->chat_search : nullptr, &runtime.blocking_pool(),
                                           nullptr, lock);
  }

  // Folds success and failure into one string, the answer's JSON or the error's display text, so a
  // single comparison covers both. The chat c1 handed over has no messages, which matters to
  // operations that look for a quote.
  std::string operation(chat_search_unit::ChatIndexRole& role, std::string name, std::string_view args) {
    core::Chat chat;
    chat.id = "c1";
    chat.title = "Build";
    auto answer = run(role.project_memory_operation(std::move(name), "p1", "c1", {chat}, parse(args).as_object()));
    return answer ? common::json::to_string(*answer) : answer.error().display();
  }

  // Chat c1 of project p1 with one user message u1 saying `text`.
  static core::Chat chat_saying(std::string text) {
    core::Chat chat;
    chat.id = "c1";
    chat.project_id = "p1";
    chat.title = "Build";
    core::Message message;
    message.id = "u1";
    message.role = "user";
    message.content = std::move(text);
    message.at = "2026-01-01T00:00:00.000Z";
    chat.messages = core::MessageList({message});
    return chat;
  }

  // Reads the database file through the command line tool, not through the role, so it shows what
  // was really stored. The output ends with a newline after each row.
  std::string sql(const std::string& statement) {
    return sqlite_cli_output(data.path() / "chat-search.sqlite", statement);
  }

  // Declared before stores and therefore destroyed after it, so the folder outlives the open
  // databases.
  common::os::testing::TempDir data;
  std::shared_ptr<records::RecordStores> stores;
};

TEST_F(HostProjectMemoryTest, TheLockIsCheckedBeforeTheOperationName) {
  auto locked = role_at(1);
  // "LIST" and the empty name are unknown operations, yet they get the lock's text here and the
  // unknown-operation text below. A locked app thus does not reveal which names exist.
  for (const char* name : {"list", "LIST", ""}) {
    EXPECT_EQ(operation(*locked, name, "{}"), "Wrenhollow is locked. Unlock it to continue.") << name;
  }
  auto unlocked = role_at(0);
  // Names match by exact case: "LIST" is unknown although "list" works.
  for (const char* name : {"LIST", "", "forget"}) {
    EXPECT_EQ(operation(*unlocked, name, "{}"), kUnknownMemoryOperationText) << name;
  }
}

TEST_F(HostProjectMemoryTest, MembersTakeTheirDefaultsAndStoreTextsPassThrough) {
  auto owned = role_at(0);
  chat_search_unit::ChatIndexRole& role = *owned;
  // The desktop's save never makes a learned record.
  const std::string saved = operation(
      role, "save", R"({"text":"Install with pnpm","kind":"decision","__source":{"chatId":"c1"},"metadata":{"a":1}})");
  ASSERT_NE(saved.find(R"("origin":"user")"), std::string::npos) << saved;
  // The id is the first 36 characters, the length of a UUID in text form; the cut also drops the
  // trailing newline.
  const std::string id = sql("SELECT id FROM project_memory_records;").substr(0, 36);
  // The save passed metadata and a __source, but neither reaches the row: metadata is stored as {}
  // and the source chat is NULL.
  EXPECT_EQ(sql("SELECT metadata,source_chat_id IS NULL FROM project_memory_records;"), "{}|1\n");

  // Three spaces count as no text at all, so a blank memory is refused like an empty one.
  EXPECT_EQ(operation(role, "save", R"({"text":"   "})"), "Project memory must contain 1–4,000 characters");
  // Only a JSON integer serves as a revision: a quoted number, a fraction and null are each
  // treated as missing, and nothing is deleted.
  for (const char* revision : {R"("3.5")", "3.5", "null"}) {
    EXPECT_EQ(operation(role, "delete", R"({"id":")" + id + R"(","expectedRevision":)" + revision + "}"),
              "Expected project memory revision is required")
        << revision;
  }
  // Entries of ids that are not strings are passed over without failing the call, so 7 and null
  // vanish and the real id is still marked.
  EXPECT_EQ(operation(role, "used", R"({"messageId":"a1","ids":[")" + id + R"(",7,null]})"),
            R"({"usedIds":[")" + id + R"("]})");
  EXPECT_EQ(operation(role, "used", R"({"ids":[]})"), "Project memory usage requires project, chat, and message IDs");
  // The text "on" is not a boolean and learning reads true afterwards. The false that follows is
  // stored, as the empty call shows by answering false without changing it, and it stays in force
  // for the rest of this test.
  EXPECT_EQ(operation(role, "settings", R"({"learning":"on"})"), R"({"learning":true})");
  EXPECT_EQ(operation(role, "settings", R"({"learning":false})"), R"({"learning":false})");
  EXPECT_EQ(operation(role, "settings", "{}"), R"({"learning":false})");
  // An offset that is negative, written as a fraction (even 4.0) or quoted falls back to 0. The id
  // marked by "used" above must also show up in usedIds.
  for (const char* offset : {"-1", "4.0", R"("40")"}) {
    const std::string listed = operation(role, "list", std::string(R"({"offset":)") + offset + "}");
    EXPECT_NE(listed.find(R"("total":1,"offset":0,)"), std::string::npos) << offset << ": " << listed;
    EXPECT_NE(listed.find(R"("usedIds":[")" + id + "\"]"), std::string::npos) << listed;
  }
  // An offset past the end is pulled back to the total: 40 with one record becomes 1, and the page
  // is empty.
  EXPECT_NE(operation(role, "list", R"({"offset":40})").find(R"("records":[],"total":1,"offset":1,)"),
            std::string::npos);
  // Revision 1 is still accepted here, so marking the record as used did not raise its revision.
  EXPECT_EQ(operation(role, "delete", R"({"id":")" + id + R"(","expectedRevision":1})"),
            R"({"deleted":true,"id":")" + id + "\"}");
  // The chat passed in holds no messages, so no message m1 can contain the quote "pnpm".
  EXPECT_EQ(operation(role, "learn", R"({"source":{"chatId":"c1","messageId":"m1","quote":"pnpm"}})"),
            "Memory requires an exact existing source quote");
  // Learning was switched off above, so this answers learningDisabled instead of recording
  // anything.
  EXPECT_EQ(operation(role, "operation", R"({"metadata":{"operation":{"command":"","kind":"version"}}})"),
            R"({"learningDisabled":true})");

  // The role closes before the stores it works on. Its later answer is the closed text, not a
  // storage failure from a store that has gone.
  role.close();
  ASSERT_TRUE(records::close_record_stores(*stores));
  EXPECT_EQ(operation(role, "list", "{}"), "Chat index is closed");
}

TEST_F(HostProjectMemoryTest, ChatMemorySearchSeesTheChatsIndexedBeforeIt) {
  auto role = role_at(0);
  const core::Chat chat = chat_saying("Install dependencies with pnpm");
  // Nothing waits for the indexing here; the search that follows must itself take in what was
  // queued before it.
  role->index_chat(chat);
  auto found = run(role->chat_memory_search({chat}, "pnpm install", 8, 12000));
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(found->at("matches").as_array().size(), 1u);
  EXPECT_EQ(found->at("matches").at(0).at("messageId"), "u1");
  // It also learned nothing: the message is no statement of a kind.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM project_memory_records;"), "0\n");

  auto locked = role_at(1);
  EXPECT_EQ(run(locked->chat_memory_search({chat}, "pnpm", 8, 12000)).error().display(),
            "Wrenhollow is locked. Unlock it to continue.");
}

// Asked together, the operations answer as each asked alone, in their
// order, up to and with the first that fails; a search among them sees the
// chats indexed before the call.
TEST_F(HostProjectMemoryTest, OperationsAskedTogetherAnswerAsEachAlone) {
  auto owned = role_at(0);
  chat_search_unit::ChatIndexRole& role = *owned;
  // A successful save answers with a record that has an origin member; a refusal's text has none,
  // so finding the word proves the save worked.
  ASSERT_NE(operation(role, "save", R"({"text":"Install dependencies with pnpm","kind":"decision"})").find("origin"),
            std::string::npos);
  const core::Chat chat = chat_saying("We install with pnpm here");
  role.index_chat(chat);

  // Renders the answers of one joint call just as operation() renders a single one, so the two can
  // be compared as strings.
  const auto together = [&](std::vector<std::pair<std::string, std::string>> asked) {
    std::vector<core::MemoryOperation> operations;
    for (auto& [name, args] : asked) operations.push_back({.operation = name, .args = parse(args).as_object()});
    std::vector<std::string> shown;
    for (auto& answer : run(role.project_memory_operations(std::move(operations), "p1", "c1", {chat}))) {
      shown.push_back(answer ? common::json::to_string(*answer) : answer.error().display());
    }
    return shown;
  };
  const std::string search = R"({"query":"pnpm install","limit":8})";
  const std::vector<std::string> answers = together({{"search", search}, {"list", "{}"}});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_NE(answers[0].find(R"("messageId":"u1")"), std::string::npos) << answers[0];
  // The single calls run after the joint one and must still match it, so neither the search nor
  // the listing may change what the next call sees.
  EXPECT_EQ(answers[0], operation(role, "search", search));
  EXPECT_EQ(answers[1], operation(role, "list", "{}"));
  // Three are asked but two answers come back: the listing, then the refusal of "forget". The last
  // listing is never answered, so callers cannot expect one answer for each operation.
  EXPECT_EQ(together({{"list", "{}"}, {"forget", "{}"}, {"list", "{}"}}),
            (std::vector<std::string>{operation(role, "list", "{}"), std::string(kUnknownMemoryOperationText)}));

  auto locked = role_at(1);
  std::vector<core::MemoryOperation> operations;
  operations.push_back({.operation = "list", .args = {}});
  auto refused = run(locked->project_memory_operations(std::move(operations), "p1", "c1", {chat}));
  // The lock's refusal arrives as an element of the answers, not as an empty list.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].error().display(), "Wrenhollow is locked. Unlock it to continue.");
}

// Without a store the role answers as no chat index would: the lock still
// comes first, a listing finds nothing and the rest is unavailable.
TEST_F(HostProjectMemoryTest, WithoutAStoreTheLockComesFirstAndAListingFindsNothing) {
  auto locked = role_at(1, false);
  for (const char* name : {"list", "save"}) {
    EXPECT_EQ(operation(*locked, name, "{}"), "Wrenhollow is locked. Unlock it to continue.") << name;
  }
  auto unlocked = role_at(0, false);
  // This empty listing has no offset member, unlike a listing from a store.
  EXPECT_EQ(operation(*unlocked, "list", "{}"), R"({"records":[],"total":0})");
  EXPECT_EQ(operation(*unlocked, "save", R"({"text":"Install with pnpm"})"), "This action is not available.");
  const core::Chat chat = chat_saying("Install dependencies with pnpm");
  // Indexing without a store must be harmless, since it returns nothing through which it could
  // report a failure.
  unlocked->index_chat(chat);
  EXPECT_EQ(run(unlocked->search_chat("c1", "pnpm", 8, 12000, {})).error().display(), "This action is not available.");
}

}  // namespace
}  // namespace brackmoor::engine::record_stores_unit
