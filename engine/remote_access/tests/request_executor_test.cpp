/*
 * Drives remote requests through the executor into an open core and checks the answers, the saved
 * prompt queues and the journal file together. A request is keyed by credential and request id. A
 * first one that gets past the lock, close and journal checks leaves an entry, which gets a
 * receipt when the operation succeeds and stays pending when it is refused. A repeat is answered
 * from that entry, so the order of calls inside a test matters. The executor works on the
 * fixture's lock flag and data folder, which lets a test lock the app or replace the journal
 * between requests.
 */
#include "engine/remote_access/request_executor.h"

#include "app-core/core/tests/support/core_test.h"
#include "engine/remote_access/request_journal.h"
#include "engine/remote_access/tests/support/remote_test_core.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace brackmoor::engine::remote_access_unit {
namespace {

namespace bj = boost::json;
using core::testing::CoreTest;
using core::testing::parse;
using remote::BackendErrorKind;

// Both queues start empty and paused, and the tests count the prompts that the sends leave in the
// saved document.
constexpr const char* kWorkspace = R"({"setupComplete":true,
  "projects":[{"id":"p1","name":"Site","path":"/srv/site","access":"workspace"}],
  "activeChatId":"c1","activeProjectId":"p1",
  "chats":[
    {"id":"c1","projectId":"p1","title":"One","messages":[],"createdAt":"2026-01-01T00:00:00.000Z",
     "queuePaused":true,"promptQueue":[]},
    {"id":"busy","projectId":"p1","title":"Busy","messages":[],"createdAt":"2026-01-01T00:00:00.000Z",
     "queuePaused":true,"promptQueue":[]}]})";

std::string text(const bj::value& value) { return common::json::to_string(value); }

class RequestExecutorTest : public CoreTest {
 protected:
  // The workspace is written here because SetUp opens the core on it, and the constructor runs
  // before SetUp.
  RequestExecutorTest() {
    testing::use_core_writes(work);
    write_workspace(parse(kWorkspace));
  }

  void SetUp() override {
    core = open();
    mark_ready(*core);
    // The prompt queue asks the host to drop temporary cloud files; nothing here has any.
    host->actions.on_host_action = [](const std::string&, const bj::object&,
                                      const core::HostActionContext&) -> core::Result<core::HostActionOutcome> {
      return core::HostActionOutcome{};
    };
    // The lambda reads the flag when it is called, so a test can lock the app after the executor
    // exists.
    executor = testing::test_executor(
        core->handle_cell, [this] { return locked.load(); }, data.path(), runtime);
  }

  // Runs one request to its end and returns its receipt or its error. The request id must parse,
  // since the result is dereferenced at once, and the arguments must be a JSON object, since
  // as_object() throws for other kinds.
  ReceiptResult execute(const remote::Principal& who, const char* request_id, std::string operation,
                        std::string_view arguments) {
    RemoteCaller caller{.principal = who, .request_id = *remote::Uuid::parse(request_id)};
    return run(execute_remote_request(executor, std::move(caller), std::move(operation),
                                      parse(arguments).as_object()));
  }

  // Turns both kinds of result into one string, so that a single comparison covers them: a receipt
  // becomes its JSON text, a refusal becomes something like "error conflict".
  static std::string outcome(const ReceiptResult& result) {
    if (result) return text(*result);
    return std::string("error ") + std::string(remote::api_error_of(result.error()).code);
  }

  /// The prompts queued for the chat, as saved.
  std::vector<std::string> queued(std::string_view chat_id) const {
    std::vector<std::string> prompts;
    const bj::object chat = saved_chat(chat_id);
    const bj::value* queue = chat.if_contains("promptQueue");
    // A chat whose promptQueue is absent or not an array counts as having no prompts.
    if (!queue || !queue->is_array()) return prompts;
    for (const bj::value& entry : queue->get_array()) prompts.emplace_back(entry.at("prompt").as_string());
    return prompts;
  }

  // A file that cannot be opened reads as an empty string, so an absent journal and an empty one
  // look alike here.
  std::string journal_file() const {
    std::ifstream in(data.path() / kRequestJournalFileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::shared_ptr<core::AppCore> core;
  std::shared_ptr<RemoteExecutor> executor;
  std::atomic<bool> locked{false};
  const remote::Principal phone{.credential_id = *remote::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e"),
                                .name = "Phone",
                                .scopes = {remote::Scope::MessagesSend},
                                .project_ids = {"p1"}};
  // Has the same scopes and projects as the phone, so a test can change the credential without
  // changing what is allowed.
  const remote::Principal tablet{.credential_id = *remote::Uuid::parse("11111111-2222-4333-8444-555555555555"),
                                 .name = "Tablet",
                                 .scopes = {remote::Scope::MessagesSend},
                                 .project_ids = {"p1"}};
};

constexpr const char* kU = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kV = "9b2f3c4d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
// The receipt of a queued send for c1. It is compared as text, so the order of its members and its
// spacing count.
constexpr const char* kQueued = R"({"chat_id":"c1","state":"queued","sequence":null})";

TEST_F(RequestExecutorTest, ASendRunsOnceAndItsRepeatsAreAnsweredFromTheJournal) {
  const char* send = R"({"chatId":"c1","prompt":"  hi  ","selection":null})";
  EXPECT_EQ(outcome(execute(phone, kU, "send", send)), kQueued);
  EXPECT_EQ(queued("c1").size(), 1u);

  EXPECT_EQ(outcome(execute(phone, kU, "send", send)), kQueued);
  EXPECT_EQ(queued("c1").size(), 1u) << "a repeat runs nothing";
  // The key is known but the prompt differs from the journalled one, so this is a conflict and not
  // a repeat.
  EXPECT_EQ(outcome(execute(phone, kU, "send", R"({"chatId":"c1","prompt":"other","selection":null})")),
            "error conflict");
  // Another credential's request id is another key.
  EXPECT_EQ(outcome(execute(tablet, kU, "send", send)), kQueued);
  // Four sends so far but two prompts: one for the phone's key and one for the tablet's.
  EXPECT_EQ(queued("c1").size(), 2u);

  // Reads the file directly, past the executor. Two entries mean that the repeat and the conflict
  // added none.
  const auto journal = read_request_journal(data.path());
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->size(), 2u);
  const JournalEntry& entry = journal->at("0f8fad5b-d9cb-469f-a165-70867728950e:" + std::string(kU));
  EXPECT_EQ(entry.digest, request_digest("send", parse(send).as_object()));
  EXPECT_EQ(text(*entry.receipt), kQueued);
  EXPECT_EQ(entry.completed_at, testing::kTestUnixNow);
  struct stat info {};
  ASSERT_EQ(::stat((data.path() / kRequestJournalFileName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A new executor over the same folder, as after a restart, still knows it.
  executor = testing::test_executor(core->handle_cell, [this] { return locked.load(); }, data.path(), runtime);
  // This executor has run nothing yet, so the receipt comes from the file, and the queue stays at
  // two prompts.
  EXPECT_EQ(outcome(execute(phone, kU, "send", send)), kQueued);
  EXPECT_EQ(queued("c1").size(), 2u);
}

TEST_F(RequestExecutorTest, ACreateMakesOneChatWithoutActivatingItAndReplaysItsFirstSummary) {
  const char* create = R"({"projectId":"p1","title":"Remote","activate":false})";
  const auto created = execute(phone, kV, "create", create);
  ASSERT_TRUE(created) << outcome(created);
  const bj::object& chat = created->at("chat").as_object();
  const std::string id(chat.at("id").as_string());
  EXPECT_EQ(text(*created), R"({"chat":{"id":")" + id +
                                R"(","project_id":"p1","title":"Remote","status":"idle","revision":null}})");
  const bj::object saved = saved_chat(id);
  EXPECT_EQ(saved.at("title").as_string(), "Remote");
  // The request said activate false, so the active chat is still the fixture's c1.
  EXPECT_EQ(saved_document().at("activeChatId").as_string(), "c1");

  // Running now, the chat's summary would say so; the replay answers what was.
  const auto turn = add_running_turn(*core, id);
  EXPECT_EQ(outcome(execute(phone, kV, "create", create)), text(*created)) << "the summary as it was";
  // These are c1, busy and the created chat; running the create a second time would have made
  // four.
  std::size_t chats = saved_document().at("chats").as_array().size();
  EXPECT_EQ(chats, 3u);
}

TEST_F(RequestExecutorTest, AStopAnswersCancelledAndASelectionForARunningChatIsAConflict) {
  // No turn is running in c1, and the stop is still answered as cancelled.
  EXPECT_EQ(outcome(execute(phone, kU, "stop", R"({"chatId":"c1"})")),
            R"({"chat_id":"c1","state":"cancelled","sequence":null})");
  const auto turn = add_running_turn(*core, "busy");
  // A turn still preparing takes no steering: the core's refusal leaves the entry pending.
  EXPECT_EQ(outcome(execute(phone, kV, "steer", R"({"chatId":"busy","prompt":"left"})")), "error backend_unavailable");
  // A pending entry has no receipt to replay, so the repeat gets outcome_unknown and not the first
  // refusal again.
  EXPECT_EQ(outcome(execute(phone, kV, "steer", R"({"chatId":"busy","prompt":"left"})")), "error outcome_unknown");

  // This send asks for a provider and model while a turn is running in the chat. It is refused as
  // a whole, so its prompt is not queued either.
  const char* choose = R"({"chatId":"busy","prompt":"go","selection":{"providerId":"ol","modelId":"m1","effort":""}})";
  constexpr const char* kW = "a0a0a0a0-b1b1-4c2c-8d3d-e4e4e4e4e4e4";
  EXPECT_EQ(outcome(execute(phone, kW, "send", choose)), "error conflict");
  EXPECT_TRUE(queued("busy").empty());
  EXPECT_EQ(outcome(execute(phone, kW, "send", choose)), "error outcome_unknown") << "the entry stays pending";
  // Without a selection the prompt waits behind the running turn.
  constexpr const char* kX = "b0b0b0b0-b1b1-4c2c-8d3d-e4e4e4e4e4e4";
  EXPECT_EQ(outcome(execute(phone, kX, "send", R"({"chatId":"busy","prompt":"later","selection":null})")),
            R"({"chat_id":"busy","state":"queued","sequence":null})");
}

TEST_F(RequestExecutorTest, RefusalsLeaveTheEntryPendingOrTheJournalUntouched) {
  // The core refuses a prompt for a chat it does not know.
  EXPECT_EQ(outcome(execute(phone, kU, "send", R"({"chatId":"nochat","prompt":"x","selection":null})")),
            "error backend_unavailable");
  EXPECT_EQ(outcome(execute(phone, kU, "send", R"({"chatId":"nochat","prompt":"x","selection":null})")),
            "error outcome_unknown");
  // The chatId is a number and not a string, so it names no chat. The request still leaves a
  // pending entry, which is counted below.
  EXPECT_EQ(outcome(execute(phone, kV, "send", R"({"chatId":5,"prompt":"x"})")), "error not_found");
  constexpr const char* kW = "c0c0c0c0-b1b1-4c2c-8d3d-e4e4e4e4e4e4";
  EXPECT_EQ(outcome(execute(phone, kW, "rename", R"({"chatId":"c1"})")), "error forbidden");
  // The first answer was forbidden, yet the repeat gets outcome_unknown: the pending entry decides
  // the answer before the operation is judged again.
  EXPECT_EQ(outcome(execute(phone, kW, "rename", R"({"chatId":"c1"})")), "error outcome_unknown");
  const auto journal = read_request_journal(data.path());
  ASSERT_TRUE(journal);
  // One entry for each of the three request ids; the repeats added none.
  EXPECT_EQ(journal->size(), 3u);
  for (const auto& [key, entry] : *journal) EXPECT_FALSE(entry.receipt) << key;

  // While the app is locked even a journalled repeat is refused, and nothing is written.
  const std::string before = journal_file();
  // Unlocked, the request below was answered with outcome_unknown. Getting forbidden now shows
  // that the lock counts ahead of the journal entry.
  locked = true;
  EXPECT_EQ(outcome(execute(phone, kU, "send", R"({"chatId":"nochat","prompt":"x","selection":null})")),
            "error forbidden");
  EXPECT_EQ(journal_file(), before);
}

TEST_F(RequestExecutorTest, TheCloseWaitsForTheExecutionInProgressAndRunsNoneAfter) {
  // The lock held here stands for an execution still running.
  auto held = run(executor->journal_lock.acquire());
  // Written by the closing thread and read by this one, hence atomic.
  std::atomic<bool> closed{false};
  std::thread closing([&] {
    run(close_remote_executor(*executor));
    closed = true;
  });
  // The pause gives the closing thread time to reach the lock and block there.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // EXPECT lets the test go on to the join after a failure. A return at this point would destroy a
  // joinable std::thread, which terminates the process.
  EXPECT_FALSE(closed.load());
  // The release must come before the join, or the close would wait for the lock while this thread
  // waits for the close.
  held.release();
  closing.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(outcome(execute(phone, kU, "send", R"({"chatId":"c1","prompt":"hi","selection":null})")),
            "error backend_unavailable");
  EXPECT_TRUE(queued("c1").empty());
  EXPECT_FALSE(std::filesystem::exists(data.path() / kRequestJournalFileName)) << "the journal is not read";
}

TEST_F(RequestExecutorTest, ADamagedOrFullJournalRefusesNewRequestsAndIsKept) {
  const char* send = R"({"chatId":"c1","prompt":"hi","selection":null})";
  // The key k appears twice, which the journal reader treats as damage although each entry is well
  // formed by itself.
  const std::string damaged = R"({"k":{"digest":"d"},"k":{"digest":"e"}})";
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before the request runs.
  std::ofstream(data.path() / kRequestJournalFileName, std::ios::binary) << damaged;
  EXPECT_EQ(outcome(execute(phone, kU, "send", send)), "error backend_unavailable");
  EXPECT_EQ(journal_file(), damaged);
  EXPECT_TRUE(queued("c1").empty());

  RequestJournal full;
  for (std::size_t n = 0; n < kRequestJournalCapacity; ++n) {
    full["pending:" + std::to_string(n)] = JournalEntry{.digest = "d", .receipt = std::nullopt, .completed_at = {}};
  }
  const std::string key = journal_key(phone.credential_id, *remote::Uuid::parse(kV));
  // One pending entry gives up its place to a complete one, so the journal holds exactly
  // kRequestJournalCapacity entries. The others are pending and the new one was completed at the
  // test's present time, so nothing can be dropped to make room.
  full.erase(full.begin());
  full[key] = JournalEntry{.digest = request_digest("send", parse(send).as_object()),
                           .receipt = parse(kQueued),
                           .completed_at = testing::kTestUnixNow};
  ASSERT_TRUE(write_request_journal(data.path(), full));
  const std::string before = journal_file();
  // This request id is not in the journal, so it needs a new entry and finds no room for one.
  EXPECT_EQ(outcome(execute(phone, kU, "send", send)), "error backend_unavailable");
  EXPECT_EQ(outcome(execute(phone, kV, "send", send)), kQueued) << "a journalled repeat is still answered";
  EXPECT_EQ(journal_file(), before);
  // The replayed receipt was made up by the test, and answering with it queues nothing.
  EXPECT_TRUE(queued("c1").empty());
}

}  // namespace
}  // namespace brackmoor::engine::remote_access_unit
