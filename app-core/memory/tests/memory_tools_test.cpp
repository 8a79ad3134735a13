/*
 * Exercises the retrieval, learning, outcome, ranking and handoff code of the project memory
 * against a scripted desktop host. The fixture writes one workspace, opens the core on it and
 * replaces the host's memory operations and tool-result reads with lambdas that record what they
 * are asked. Tests set `answers` per operation, run a coroutine to its end and compare both the
 * answer and the recorded requests, so a refusal can be shown to have come before the host was
 * reached. The review and ranking rules are plain functions and are tested without the fixture.
 */
#include "app-core/memory/memory_learning.h"
#include "app-core/memory/memory_retrieval.h"
#include "app-core/memory/memory_tools.h"
#include "app-core/memory/project_outcome.h"

#include "app-core/core/app_core.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::core {
namespace {

using testing::CoreTest;
using testing::parse;

// The project memory answers each operation from `answers` and keeps every
// request; the stored tool results answer from `stored`.
class MemoryToolsTest : public CoreTest {
 protected:
  MemoryToolsTest() {
    host->chat_index.on_project_memory_operation = [this](std::string_view operation, std::string_view,
                                                          std::string_view, const std::vector<Chat>&,
                                                          const bj::object& args) -> Result<bj::value> {
      requests.emplace_back(std::string(operation), args);
      // Runs after the request is recorded and before it is answered, so a test can change the
      // workspace in the middle of an operation.
      if (on_call) on_call(operation);
      const auto answer = answers.find(std::string(operation));
      // An operation without a scripted answer fails with its own name in the text, which lets a
      // test tell which of several operations ended the work.
      if (answer == answers.end()) return std::unexpected(CoreError::storage("no answer for " + std::string(operation)));
      return answer->second;
    };
    host->tool_results.on_read_tool_result = [this](const std::string& id, const std::string& chat,
                                                    const bj::object&) -> Result<bj::value> {
      // Kept as "id@chat", so a test can check under which chat a result was read as well as which
      // one.
      reads.push_back(id + "@" + chat);
      const auto found = stored.find(id);
      if (found == stored.end()) return std::unexpected(CoreError::storage("Tool result belongs to another chat."));
      return bj::value(bj::object{{"content", found->second}});
    };
    host->environment.on_probe_environment = [](const ProjectRef&, const bj::value&) { return bj::object(); };
    // In "c1", the response "a1" lies between an early user message "u0" and the later review
    // "u1", with the unfinished "a2" in between. "c2" is a second visible chat of the same
    // project, "w1" a hidden worker chat of it, and "c3" belongs to the other project. "m2" has no
    // name and no tools, which the recommendation test relies on.
    write_workspace(parse(
        R"({"setupComplete":true,)"
        R"("projects":[{"id":"p1","name":"Site","path":"/srv/site","access":"workspace"},)"
        R"({"id":"p2","name":"Docs","path":"/srv/docs","access":"full"}],)"
        R"("providers":[)"
        R"({"id":"prov","kind":"ollama","protocol":"ollama","mode":"local","name":"Local","url":"http://h/v1?k=1",)"
        R"("command":"","models":[{"id":"m1","name":"One","efforts":[],"tools":true},)"
        R"({"id":"m2","name":"","efforts":[],"tools":false},{"id":"m3","name":"Three","efforts":[],"tools":true}]}],)"
        R"("specifics":[{"id":"s1","scope":"global","text":"Be brief"},)"
        R"({"id":"s2","scope":"project","projectId":"p2","text":"No"},)"
        R"({"id":"s3","scope":"project","projectId":"p1","text":"Use pnpm"}],)"
        R"("chats":[)"
        R"({"id":"c1","projectId":"p1","title":"Build","createdAt":"2026-01-01T00:00:00.000Z",)"
        R"("selection":{"providerId":"prov","modelId":"m1","effort":""},"messages":[)"
        R"({"id":"u0","role":"user","content":"Before anything","at":"2026-01-01T00:00:00.000Z"},)"
        R"({"id":"a1","role":"assistant","content":"Done: tests pass.","model":"m1",)"
        R"("providerId":"prov","endpoint":"http://h/v1","at":"2026-01-01T00:00:00.000Z",)"
        R"("operationalReceipts":[{"receiptId":"rx","quote":"q"}],)"
        R"("toolResults":[{"id":"r-ok","tool":"run_command"},{"id":"r-fail","tool":"command_status"},)"
        R"({"id":"r-read","tool":"read_file"}]},)"
        R"({"id":"a2","role":"assistant","content":"Working","status":"running","at":"2026-01-01T00:00:00.000Z"},)"
        R"({"id":"u1","role":"user","content":"Looks good, thanks","at":"2026-01-01T00:00:00.000Z"}]},)"
        R"({"id":"c2","projectId":"p1","title":"Other","createdAt":"2026-01-01T00:00:00.000Z","messages":[)"
        R"({"id":"u2","role":"user","content":"Decision: keep tabs","at":"2026-01-01T00:00:00.000Z"}]},)"
        R"({"id":"w1","projectId":"p1","title":"Worker","createdAt":"2026-01-01T00:00:00.000Z",)"
        R"("internalAgent":true,"messages":[{"id":"t9","role":"assistant","content":"x",)"
        R"("at":"2026-01-01T00:00:00.000Z","toolResults":[{"id":"r-hidden","tool":"run_command"}]}]},)"
        R"({"id":"c3","projectId":"p2","title":"Docs","createdAt":"2026-01-01T00:00:00.000Z","messages":[)"
        R"({"id":"t3","role":"assistant","content":"x","at":"2026-01-01T00:00:00.000Z",)"
        R"("toolResults":[{"id":"r-foreign","tool":"run_command"}]}]}]})"));
    core = open();
    // "a2" is the answer of a turn that runs now: a start settles one it finds still running.
    with_workspace(*core, [](WorkspaceState& workspace) {
      for (Message& message : workspace.chats[0].messages) {
        if (message.id == "a2") message.status = "running";
      }
    });
    // "r-ok" has blanks around its JSON and "r-hidden" a code that is not an integer; both must
    // still pass as succeeded. "r-read" and "r-foreign" have no entry, as they are to be refused
    // before a read.
    stored = {{"r-ok", R"( {"status":"completed","error":null,"exitCode":0} )"},
              {"r-fail", R"({"status":"completed","exitCode":2})"},
              {"r-hidden", R"({"status":"completed","code":0.5})"}};
    answers["learn"] = parse(R"({"id":"L1"})");
  }

  // Brings answers and failures into one string form, so that a table can hold either as its
  // expected text.
  std::string shown(const Result<bj::value>& answer) {
    return answer ? common::json::to_string(*answer) : answer.error().display();
  }

  std::shared_ptr<AppCore> core;
  std::map<std::string, bj::value> answers;
  std::map<std::string, std::string> stored;
  // Left empty by most tests; when set, it is called with the operation's name.
  std::function<void(std::string_view)> on_call;
  std::vector<std::pair<std::string, bj::object>> requests;
  std::vector<std::string> reads;
};

// Covers the selection in three rounds: the size budget, the treatment of passages from chats, and
// the placing of operation records ahead of search matches. The limits passed in, 50 and 0, also
// show that the search is asked for at least 1 and at most 12 items.
TEST_F(MemoryToolsTest, RetrievalPutsHoldingOperationsFirstAndKeepsWhatFitsTheBudget) {
  answers["search"] = parse(
      R"({"matches":[)"
      R"({"id":"A","status":"active","content":")" + std::string(500, 'a') + R"("},)"
      R"({"id":"B","status":"active","content":")" + std::string(400, 'b') + R"("},)"
      R"({"id":"C","status":"active","content":""},)"
      R"({"id":"S","status":"superseded","content":""},{"id":"N","content":""},)"
      R"({"chatId":"c1","messageId":"u0","content":"own chat"}],"indexComplete":true})");
  answers["list"] = parse(R"({"records":[{"id":"A","status":"active","metadata":{"operation":{}}}]})");
  auto retrieved = run(retrieve_project_memory(*core, "c1", "sqlite", 50, 1000));
  // The costs are the content's length plus 300: 500 + 300 = 800 fits into 1000, and even the
  // empty C would bring the total to 1100.
  ASSERT_TRUE(retrieved) << retrieved.error().display();
  // A costs 800 and is kept; B (700) and C (300) no longer fit.
  EXPECT_EQ(common::json::to_string(retrieved->at("matches")),
            R"([{"id":"A","status":"active","content":")" + std::string(500, 'a') + R"(","projectId":"p1"}])");
  EXPECT_EQ(retrieved->at("indexComplete"), true);
  // One retrieval makes exactly two requests, the search and then the list.
  ASSERT_EQ(requests.size(), 2u);
  // The limit of 50 reaches the host as 12.
  EXPECT_EQ(common::json::to_string(requests[0].second), R"({"query":"sqlite","limit":12})");
  EXPECT_EQ(requests[1].first, "list");

  // Passages of another chat need no status; the asking chat's own are dropped.
  answers["search"] = parse(R"({"matches":[{"chatId":"c2","messageId":"u2","content":"keep"},)"
                            R"({"chatId":"c1","messageId":"u0","content":"own"}]})");
  answers["list"] = parse(R"({"records":[]})");
  auto passages = run(retrieve_project_memory(*core, "c1", "keep", 8, 8000));
  ASSERT_TRUE(passages) << passages.error().display();
  ASSERT_EQ(passages->at("matches").as_array().size(), 1u);
  EXPECT_EQ(passages->at("matches").at(0).at("chatId"), "c2");

  // Three operation records go to the front in reverse; a long query is cut.
  answers["search"] = parse(R"({"matches":[]})");
  // X, Y and Z cite "a1", which carries the receipt "rx" with the quote "q", so their operations
  // hold. "gone" is active too but names neither receipt nor source, and must not appear in the
  // result.
  answers["list"] = parse(
      R"({"records":[)"
      R"({"id":"X","status":"active","text":"x","source":{"chatId":"c1","messageId":"a1","quote":"q"},)"
      R"("metadata":{"operation":{"receiptId":"rx"}}},)"
      R"({"id":"Y","status":"active","text":"y","source":{"chatId":"c1","messageId":"a1","quote":"q"},)"
      R"("metadata":{"operation":{"receiptId":"rx"}}},)"
      R"({"id":"Z","status":"active","text":"z","source":{"chatId":"c1","messageId":"a1","quote":"q"},)"
      R"("metadata":{"operation":{"receiptId":"rx"}}},)"
      R"({"id":"gone","status":"active","text":"g","metadata":{"operation":{}}}]})");
  requests.clear();
  // One blank and 1,499 letters make 1,500 characters, of which 1,000 are to reach the host.
  const std::string long_query = " " + std::string(1499, 'q');
  // The limit of 0 goes to the host as 1, yet three records come back: the limit bounds the search
  // and not the operation records.
  auto front = run(retrieve_project_memory(*core, "c1", long_query, 0, 100000));
  ASSERT_TRUE(front) << front.error().display();
  std::vector<std::string> order;
  for (const auto& match : front->at("matches").as_array()) order.emplace_back(match.at("id").as_string());
  EXPECT_EQ(order, (std::vector<std::string>{"Z", "Y", "X"}));
  // The listed record, annotated by the clean-up, gains its content and chat.
  const bj::object& x = front->at("matches").at(2).as_object();
  EXPECT_EQ(x.at("content"), "x");
  EXPECT_EQ(x.at("chatId"), "c1");
  EXPECT_EQ(x.at("chatTitle"), "Build");
  EXPECT_EQ(requests[0].second.at("query").as_string().size(), 1000u);
  EXPECT_EQ(common::json::to_string(requests[0].second.at("limit")), "1");
}

TEST_F(MemoryToolsTest, RetrievalRefusesBlankQueriesQuietlyAndAMovedChatLoudly) {
  // The chat is checked before the query, so an unknown chat is refused even though the query is
  // blank.
  EXPECT_EQ(shown(run(retrieve_project_memory(*core, "nope", "  ", 8, 8000))), "Chat unavailable");
  // A blank query is no error: it answers empty matches, and the check after it shows that the
  // host was not asked.
  EXPECT_EQ(shown(run(retrieve_project_memory(*core, "c1", " \n ", 8, 8000))), R"({"matches":[]})");
  EXPECT_TRUE(requests.empty());
  answers["search"] = parse(R"({"matches":[]})");
  answers["list"] = parse(R"({"records":[]})");
  // Moves the chat to the other project while the list is being answered, that is, after the
  // retrieval has settled on "p1". Without a second look at the chat, matches of the old project
  // would be handed to a chat of the new one.
  on_call = [this](std::string_view operation) {
    if (operation != "list") return;
    with_workspace(*core, [](WorkspaceState& workspace) {
      for (Chat& chat : workspace.chats) {
        if (chat.id == "c1") chat.project_id = "p2";
      }
    });
  };
  EXPECT_EQ(shown(run(retrieve_project_memory(*core, "c1", "wal", 8, 8000))), kProjectChangedDuringRetrievalText);
}

// A prefetch serves the one retrieval of its chat, query and limit with
// the answers the host gave it; anything else asks the host itself. The
// prefetch runs on a task of its own, so the host here is thread-safe and
// each answer names the request it answers.
TEST_F(MemoryToolsTest, APrefetchServesOnlyTheRetrievalItWasMadeFor) {
  std::mutex mutex;
  int searches = 0;
  bool fail_first = false;
  host->chat_index.on_project_memory_operation = [&](std::string_view operation, std::string_view,
                                                     std::string_view chat, const std::vector<Chat>&,
                                                     const bj::object& args) -> Result<bj::value> {
    // Answered before the lock, as the list touches neither the counter nor the flag; `searches`
    // counts searches alone.
    if (operation == "list") return parse(R"({"records":[]})");
    std::lock_guard lock(mutex);
    // A failed search is counted as well, so the failure case adds up to two.
    if (++searches == 1 && fail_first) return std::unexpected(CoreError::storage("disk I/O error"));
    // Chat, query and limit go into the match itself, so an answer made for other values would
    // show in the compared text.
    const std::string asked = std::string(chat) + " " + std::string(args.at("query").as_string()) + " " +
                              common::json::to_string(args.at("limit"));
    return bj::value(bj::object{
        {"matches", bj::array{bj::object{{"chatId", "c2"}, {"messageId", "u2"}, {"content", "keep"}, {"asked", asked}}}}});
  };
  const auto searched = [&] {
    std::lock_guard lock(mutex);
    return searches;
  };
  // Waits for the prefetch's own search where the retrieval did not wait.
  const auto searched_at_least = [&](int count) {
    // Gives up after ten seconds and returns the count it has, so that a search that does not come
    // fails the comparison instead of hanging the test.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (searched() < count && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return searched();
  };
  const auto answered = [&](const Result<bj::value>& answer) {
    return answer ? std::string(answer->at("matches").at(0).at("asked").as_string()) : answer.error().display();
  };
  struct Case {
    const char* name;
    std::string chat;
    std::string query;
    std::size_t limit;
    bool fail_first;
    int searches;  // the prefetch's and the retrieval's
  };
  // A fitting prefetch leaves one search in total. If it failed, or was made for another chat,
  // query or limit, the retrieval adds its own and the total is two. Failure is set only for the
  // fitting case, where the retrieval waits for the prefetch and the first search is therefore the
  // prefetch's.
  const std::vector<Case> cases = {
      {"the same chat, query and limit", "c1", "sqlite wal", 8, false, 1},
      {"a failed prefetch is asked again", "c1", "sqlite wal", 8, true, 2},
      {"another query", "c1", "sqlite", 8, false, 2},
      {"another limit", "c1", "sqlite wal", 5, false, 2},
      {"another chat of the project", "c2", "sqlite wal", 8, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // By now the last pass has waited for its prefetch's search, so no late one can fall into
      // the new count.
      std::lock_guard lock(mutex);
      searches = 0;
      fail_first = c.fail_first;
    }
    auto prefetch = prefetch_project_memory(core, c.chat, c.query, c.limit);
    ASSERT_NE(prefetch, nullptr);
    // The retrieval is the same in each case and only the prefetch varies, so the expected text
    // stays the same too.
    EXPECT_EQ(answered(run(retrieve_project_memory(*core, "c1", "sqlite wal", 8, 8000, prefetch))), "c1 sqlite wal 8");
    EXPECT_EQ(searched_at_least(c.searches), c.searches);
    // Taken once: a second retrieval with it asks the host.
    EXPECT_EQ(answered(run(retrieve_project_memory(*core, "c1", "sqlite wal", 8, 8000, prefetch))), "c1 sqlite wal 8");
    // The prefetch's own search is already counted above, so the one added here is the second
    // retrieval's.
    EXPECT_EQ(searched(), c.searches + 1);
  }
  // Nothing is asked ahead where the retrieval would not ask.
  EXPECT_EQ(prefetch_project_memory(core, "c1", " \n ", 8), nullptr);
  EXPECT_EQ(prefetch_project_memory(core, "w1", "sqlite", 8), nullptr);
  EXPECT_EQ(prefetch_project_memory(core, "nope", "sqlite", 8), nullptr);
}

// A failed search is the retrieval's failure and the list is not asked; a
// failed list after it is the retrieval's failure too.
TEST_F(MemoryToolsTest, RetrievalEndsAtTheFirstFailedOperation) {
  // The list could be answered here, so a retrieval that went on after the failed search would
  // show up as a second request.
  answers["list"] = parse(R"({"records":[]})");
  EXPECT_EQ(shown(run(retrieve_project_memory(*core, "c1", "wal", 8, 8000))), "no answer for search");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, "search");
  answers.erase("list");
  answers["search"] = parse(R"({"matches":[]})");
  EXPECT_EQ(shown(run(retrieve_project_memory(*core, "c1", "wal", 8, 8000))), "no answer for list");
  // The first retrieval made one request and the second one two, a search that succeeded and the
  // list that failed.
  EXPECT_EQ(requests.size(), 3u);
}

// One source quote offered for learning, with the outcome expected of it.
struct LearnCase {
  const char* name;
  std::string args;
  std::string expected;  // the refusal, or "learn" when it reaches the host
};

// Each refused row is built to fail one check where the rest of its source would do, so the text
// names the check that caught it. Rows without "chatId" take the asking chat "c1" as the source.
TEST_F(MemoryToolsTest, LearningChecksTheQuoteInItsOrder) {
  // "good" does occur in "u1", so the empty chat id alone causes its refusal: empty is not the
  // same as missing. Likewise "x" is the real content of "t3" and "t9", and "Work" is part of
  // "Working" in the unfinished "a2". The words of "a1" are refused as a decision but learned as a
  // fact.
  const LearnCase cases[] = {
      {"blank quote", R"({"messageId":"u1","quote":" \n "})", "Supply a bounded exact source quote"},
      {"4,001 characters", R"({"messageId":"u1","quote":")" + std::string(4001, ' ') + "x\"}",
       "Supply a bounded exact source quote"},
      {"empty chat id", R"({"chatId":"","messageId":"u1","quote":"good"})", "Source unavailable"},
      {"another project's chat", R"({"chatId":"c3","messageId":"t3","quote":"x"})",
       "Source must be a visible chat in this project"},
      {"a hidden chat", R"({"chatId":"w1","messageId":"t9","quote":"x"})",
       "Source must be a visible chat in this project"},
      {"letter case differs", R"({"messageId":"u1","quote":"looks good"})",
       "The exact quote is not present in that source"},
      {"still running", R"({"messageId":"a2","quote":"Work"})", "Source is not a completed conversation message"},
      {"assistant as a decision", R"({"messageId":"a1","quote":"tests pass","kind":"decision"})",
       "Assistant claims cannot become user-approved decisions or outcomes"},
      {"assistant as a fact", R"({"messageId":"a1","quote":"tests pass"})", "learn"},
      {"another visible chat", R"({"chatId":"c2","messageId":"u2","quote":"keep tabs","kind":"decision"})", "learn"},
  };
  for (const auto& c : cases) {
    requests.clear();
    // Drops the events so far, so that the list compared below holds those of this row alone.
    events->taken();
    const std::string answer = shown(run(learn_project_memory(*core, "c1", parse(c.args).as_object())));
    if (c.expected != "learn") {
      EXPECT_EQ(answer, c.expected) << c.name;
      // A refusal must come before the host is asked, or the memory could already have been
      // stored.
      EXPECT_TRUE(requests.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(answer, R"({"id":"L1"})") << c.name;
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].first, "learn");
    EXPECT_EQ(events->types(), (std::vector<std::string>{"project-memory-changed"})) << c.name;
  }
  // The request carries the source, the quote as text and "fact" by default.
  requests.clear();
  // The null kind becomes "fact". The given "text" and "source" are replaced by the quote and a
  // source built from the chat, which adds the chat's title and the message's role, while the keys
  // keep the order they were given in.
  ASSERT_TRUE(run(learn_project_memory(
      *core, "c1", parse(R"({"messageId":"a1","quote":"tests pass","kind":null,"topic":"t","text":"no","source":1})")
                       .as_object())));
  EXPECT_EQ(common::json::to_string(requests[0].second),
            R"({"messageId":"a1","quote":"tests pass","kind":"fact","topic":"t","text":"tests pass",)"
            R"("source":{"chatId":"c1","messageId":"a1","quote":"tests pass","chatTitle":"Build","role":"assistant"}})");
}

// One review offered as an outcome, with its refusal or the expected state of "verified".
struct OutcomeCase {
  const char* name;
  std::string args;
  std::string expected;  // a refusal, or "verified" / "unverified"
};

TEST_F(MemoryToolsTest, OutcomesNeedAReviewThatSupportsTheVerdictAndChecksThatBackIt) {
  // The defaults name the good pair, the response "a1" with its review "u1", so a row spells out
  // just what it changes.
  const auto args = [](std::string_view verdict, std::string_view refs, std::string_view review = "u1",
                       std::string_view response = "a1") {
    return std::string(R"({"responseId":")") + std::string(response) + R"(","approvalMessageId":")" +
           std::string(review) + R"(","verdict":")" + std::string(verdict) + R"(","evidenceRefs":)" +
           std::string(refs) + "}";
  };
  // Naming "a1" as the review is refused for its role, before the order of the messages matters.
  // The eleven references do not exist, so their refusal shows that the count is checked before
  // any look-up. "r-ok" followed by "r-fail" goes from true to false, which still records the
  // outcome but unverified. "r-hidden" is given twice and judged each time.
  const OutcomeCase cases[] = {
      {"no verdict", args("great", "[]"), "Choose an actual outcome"},
      {"running response", args("accepted", "[]", "u1", "a2"), "Choose a completed prior response"},
      {"review is the response", args("accepted", "[]", "a1"), "Outcome needs a user review message"},
      {"review before the response", args("accepted", "[]", "u0"), "User review must follow the response"},
      {"review does not reject", args("rejected", "[]"),
       "The source user message does not explicitly support that outcome"},
      {"eleven references", args("accepted", R"(["1","2","3","4","5","6","7","8","9","10","11"])"),
       "Too many evidence references"},
      {"a number as reference", args("accepted", "[7]"), "Evidence references must be IDs"},
      {"another project's result", args("accepted", R"(["r-foreign"])"), "Evidence must belong to this project"},
      {"not a check", args("accepted", R"(["r-read"])"), "Choose an actual completed check"},
      {"no evidence", args("accepted", "[]"), "unverified"},
      {"a passed check", args("accepted", R"(["r-ok"])"), "verified"},
      {"a failed check clears it", args("accepted", R"(["r-ok","r-fail"])"), "unverified"},
      {"a hidden chat's check of the project", args("accepted", R"(["r-hidden","r-hidden"])"), "verified"},
  };
  for (const auto& c : cases) {
    requests.clear();
    const std::string answer = shown(run(record_project_outcome(*core, "c1", parse(c.args).as_object())));
    if (c.expected != "verified" && c.expected != "unverified") {
      EXPECT_EQ(answer, c.expected) << c.name;
      continue;
    }
    ASSERT_EQ(requests.size(), 1u) << c.name << ": " << answer;
    const bj::object& sent = requests[0].second;
    // Failed or absent evidence does not stop the outcome from being sent; it shows only in this
    // flag.
    EXPECT_EQ(sent.at("metadata").at("verified").as_bool(), c.expected == "verified") << c.name;
  }
  // The outcome's whole metadata, in order.
  requests.clear();
  // "a1" records no protocol, so "ollama" comes from the configured provider. The endpoint is the
  // one stored with the response and not the provider's URL, which has a query part, and "code" is
  // the default category.
  ASSERT_TRUE(run(record_project_outcome(*core, "c1", parse(args("accepted", R"(["r-ok"])")).as_object())));
  EXPECT_EQ(common::json::to_string(requests[0].second.at("metadata")),
            R"({"responseId":"a1","modelId":"m1","providerId":"prov","endpoint":"http://h/v1","protocol":"ollama",)"
            R"("category":"code","verdict":"accepted","verified":true,"evidenceRefs":["r-ok"],)"
            R"("approvedQuote":"Looks good, thanks","basis":"explicit user review of an actual response"})");
  EXPECT_EQ(requests[0].second.at("kind"), "outcome");
  // The result is read under "c1", the chat whose message holds it.
  EXPECT_EQ(reads.back(), "r-ok@c1");
}

// Needs no workspace, as both functions judge their arguments alone.
TEST(OutcomeReview, TheReviewsWordsDecide) {
  struct Case {
    const char* review;
    const char* verdict;
    bool supports;
  };
  const Case cases[] = {
      {"Looks good, thanks", "accepted", true},   {"It works?", "accepted", false},
      {"I do not approve", "accepted", false},    {"I do not approve", "rejected", false},
      {"This is broken", "rejected", true},       {"This is broken", "needs_repair", true},
      {"This is broken", "accepted", false},      {"Approved", "accepted", true},
      {"PASSED all of them", "accepted", true},   {"Not accepted, it fails", "rejected", false},
  };
  for (const auto& c : cases) EXPECT_EQ(review_supports_verdict(c.review, c.verdict), c.supports) << c.review;
  // The code "x" is not an integer and so is no sign of failure; an error text or a status other
  // than "completed" is.
  EXPECT_TRUE(check_succeeded(parse(R"({"status":"completed","code":"x","exitCode":0})")));
  EXPECT_FALSE(check_succeeded(parse(R"({"status":"completed","error":"boom"})")));
  EXPECT_FALSE(check_succeeded(parse(R"({"status":"failed"})")));
}

TEST(WorkerRanking, MoreEvidenceFirstThenTheHigherScoreInTotalOrder) {
  // Takes the count and the score as raw JSON text, so that a row can also hold a value of the
  // wrong type.
  const auto candidate = [](const char* count, const char* score) {
    return parse(std::string(R"({"evidenceCount":)") + count + R"(,"score":)" + score + "}");
  };
  EXPECT_TRUE(candidate_precedes(candidate("1", "0.1"), candidate("0", "0.9")));
  EXPECT_FALSE(candidate_precedes(candidate("0", "0.9"), candidate("1", "0.1")));
  // The count decides before the score: five outcomes at 0.714 come ahead of three at 0.8.
  EXPECT_TRUE(candidate_precedes(candidate("5", "0.714"), candidate("3", "0.8")));
  // The score of 9 would win if the counts were equal, so a count that is negative, a fraction, a
  // string or null must rank below a real 0.
  for (const char* no_count : {"-1", "1.0", "\"2\"", "null"}) {
    EXPECT_TRUE(candidate_precedes(candidate("0", "0"), candidate(no_count, "9"))) << no_count;
  }
  // A plain comparison holds 0.0 and -0.0 to be equal; the total order puts 0.0 first, so the two
  // do not depend on the order they arrive in.
  EXPECT_TRUE(candidate_precedes(candidate("1", "0.0"), candidate("1", "-0.0")));
  EXPECT_FALSE(candidate_precedes(candidate("1", "-0.0"), candidate("1", "0.0")));
  // A missing score does not get ahead of 0.0 at the same count.
  EXPECT_FALSE(candidate_precedes(parse(R"({"evidenceCount":1})"), candidate("1", "0.0")));
  // Equal candidates must not precede each other, which the standard sorting algorithms require of
  // a comparison.
  EXPECT_FALSE(candidate_precedes(candidate("1", "0.5"), candidate("1", "0.5")));
}

TEST_F(MemoryToolsTest, TheRecommendationCountsVerifiedOutcomesOfEachModel) {
  // The endpoint lacks the "?k=1" of the provider's URL, and the outcomes are still counted for
  // that provider.
  const auto outcome = [](const char* id, const char* model, const char* verdict) {
    return std::string(R"({"id":")") + id + R"(","status":"active","text":"ok","metadata":{"modelId":")" + model +
           R"(","providerId":"prov","endpoint":"http://h/v1","category":"code","approvedQuote":"ok",)"
           R"("verified":true,"verdict":")" + verdict + "\"}}";
  };
  answers["list"] = parse(R"({"records":[)" + outcome("o1", "m3", "accepted") + "," + outcome("o2", "m3", "rejected") +
                          R"(]})");
  auto recommended = run(run_project_memory_tool(*core, "c1", "recommend_project_worker", bj::object()));
  ASSERT_TRUE(recommended) << recommended.error().display();
  EXPECT_EQ(common::json::to_string(*recommended),
            R"({"category":"code","candidates":[)"
            R"({"providerId":"prov","modelId":"m3","name":"Three","accepted":1,"failed":1,"evidenceCount":2,)"
            R"("score":0.5,"scoreType":"heuristic","qualityStatus":"observed","evidenceIds":["o1","o2"]},)"
            R"({"providerId":"prov","modelId":"m1","name":"One","accepted":0,"failed":0,"evidenceCount":0,)"
            R"("score":0.5,"scoreType":"heuristic","qualityStatus":"unproven","evidenceIds":[]}],)"
            R"("selected":{"providerId":"prov","modelId":"m1","effort":""},"selectionChanged":false,)"
            R"("basis":"Configured capabilities and explicitly approved, evidenced outcomes; no fabricated quality )"
            R"(scores."})");
  // For "docs" the model without tools is listed as well, making three candidates instead of two.
  // Having no name, "m2" appears under its id.
  auto docs = run(run_project_memory_tool(*core, "c1", "recommend_project_worker", parse(R"({"category":"docs"})")
                                                                                        .as_object()));
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->at("candidates").as_array().size(), 3u);
  EXPECT_EQ(docs->at("candidates").at(1).at("name"), "m2");
}

// Without a "query" the latest user message of the chat, "Looks good, thanks", becomes the intent.
// The preferences are the global one and that of "p1"; the one written for "p2" is left out.
TEST_F(MemoryToolsTest, TheHandoffRetrievesForTheLatestRequestAndListsPreferences) {
  answers["search"] = parse(R"({"matches":[{"id":"R","status":"active","content":"c"}]})");
  answers["list"] = parse(R"({"records":[]})");
  auto handoff = run(run_project_memory_tool(*core, "c1", "project_memory_handoff", bj::object()));
  ASSERT_TRUE(handoff) << handoff.error().display();
  EXPECT_EQ(common::json::to_string(*handoff),
            R"({"projectId":"p1","currentIntent":"Looks good, thanks","preferences":[)"
            R"({"scope":"global","text":"Be brief"},{"scope":"project","text":"Use pnpm"}],)"
            R"("evidence":[{"id":"R","status":"active","content":"c","projectId":"p1"}],)"
            R"("instruction":"Verify current files and pending work before acting. Historical completion does not )"
            R"(prove current state."})");
  requests.clear();
  // An empty query that is given does not fall back to the latest message: the evidence is empty
  // and the host is not asked.
  auto empty = run(run_project_memory_tool(*core, "c1", "project_memory_handoff", parse(R"({"query":""})").as_object()));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->at("evidence"), bj::value(bj::array()));
  EXPECT_TRUE(requests.empty());
  // The chat is checked before the tool's name, so the same unknown name gives the hidden-chat
  // text here and the unknown-tool text for "c1".
  EXPECT_EQ(shown(run(run_project_memory_tool(*core, "w1", "nonsense", bj::object()))),
            "Project memory is unavailable in hidden worker chats");
  EXPECT_EQ(shown(run(run_project_memory_tool(*core, "c1", "nonsense", bj::object()))), kUnknownMemoryToolText);
}

}  // namespace
}  // namespace brackmoor::core
