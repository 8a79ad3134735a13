/*
 * Sends create, message, steer, stop and pairing requests through a router over the fake backend,
 * and checks both the replies and the calls that reached the backend. The write tests turn on one
 * rule: a request_id is claimed once per credential, its owner runs the backend operation, and
 * later requests with that id get the recorded reply or a refusal. Refusals before the claim leave
 * the id free, while outcomes after it are kept. Tests therefore take a new request_id when they
 * need a fresh run, and count backend calls to tell a replay from a second run.
 */
#include "common/async/tests/support/async_test_support.h"
#include "common/async/timeouts.h"
#include "remote/routes/idempotency_table.h"
#include "remote/routes/remote_router.h"
#include "remote/routes/tests/support/route_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <string>
#include <vector>

namespace brackmoor::remote {
namespace {

namespace async = common::async;
using testing::header_of;
using testing::summary;

// Written in capitals on purpose for the checks below: the backend must receive the same UUID in
// its lower-case hyphenated form.
constexpr std::string_view kRequestId = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr std::string_view kCreated =
    R"({"chat":{"id":"N","project_id":"P","title":"Remote","status":"idle","revision":null}})";

// The title goes into the JSON text unescaped, so a caller passes JSON escapes itself: the C++
// literal "a\\nb" arrives as a title with a line feed.
std::string create_body(std::string_view title = "Remote", std::string_view request_id = kRequestId) {
  return R"({"request_id":")" + std::string(request_id) + R"(","project_id":"P","title":")" + std::string(title) +
         R"("})";
}

// Content is inserted as it is, like the title above, so quotes and line breaks must already be
// JSON escapes.
std::string content_body(std::string_view content, std::string_view request_id = kRequestId) {
  std::string body = R"({"request_id":")" + std::string(request_id) + R"(","content":")";
  body += content;
  body += R"("})";
  return body;
}

std::string stop_body(std::string_view request_id = kRequestId) {
  return R"({"request_id":")" + std::string(request_id) + R"("})";
}

MutationReceipt receipt(std::string chat_id, ChatStatus state) { return {std::move(chat_id), state, std::nullopt}; }

class WriteRoutesTest : public async::testing::AsyncTest, public testing::RouteFixture {
 protected:
  WriteRoutesTest() {
    // The caller sees project P but not Q, so chat C is within reach and chat F exists but is
    // hidden.
    backend->chat_projects = {{"C", "P"}, {"F", "Q"}};
    backend->created = summary("N");
  }

  // The request is held by value in this frame, which keeps it alive for the coroutine until run
  // returns.
  RemoteReply send(RemoteRequest req) { return run(router->handle(req)); }
  RemoteReply send_post(std::string path, std::string body) { return send(post(std::move(path), std::move(body))); }
};

TEST_F(WriteRoutesTest, ACreatedChatIsRecordedAndReplayedForItsRequestId) {
  const RemoteReply first = send_post("/api/v1/chats", create_body());
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, kCreated);
  EXPECT_EQ(header_of(first, "content-type"), "application/json");
  EXPECT_EQ(header_of(first, "cache-control"), "no-store");
  EXPECT_EQ(header_of(first, "pragma"), "no-cache");
  EXPECT_EQ(header_of(first, "x-content-type-options"), "nosniff");

  const auto calls = backend->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The arguments are project, title and selection; the fake writes an absent selection as
  // "(none)".
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"P", "Remote", "(none)"}));
  EXPECT_EQ(calls[0].actor.principal, principal);
  ASSERT_TRUE(calls[0].actor.request_id);
  EXPECT_EQ(calls[0].actor.request_id->hyphenated(), "0f8fad5b-d9cb-469f-a165-70867728950e");

  // The same request read from other text: key order, white space, an
  // explicit null and another form of the same UUID.
  const std::string same = R"( {"title":"Remote", "selection":null, "project_id":"P",)"
                           R"( "request_id":"{0f8fad5b-d9cb-469f-a165-70867728950e}"} )";
  // The digest is taken from the parsed record, not from the bytes, so this text gives the same
  // digest and gets the recorded reply.
  const RemoteReply repeat = send_post("/api/v1/chats", same);
  EXPECT_EQ(repeat.status, 200);
  EXPECT_EQ(repeat.body, first.body);

  // Same credential and request_id but another title: the key is found, its digest differs, and
  // the request is refused without a backend call.
  const RemoteReply other = send_post("/api/v1/chats", create_body("Other"));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, R"({"error":"request_id_reused"})");
  EXPECT_EQ(backend->count("create_chat"), 1u);

  // The same request_id from another credential is its own key.
  principal.credential_id = Uuid::random_v4();
  // The key is the pair of credential and request_id, so the body just refused with 409 is a first
  // request here and runs.
  EXPECT_EQ(send_post("/api/v1/chats", create_body("Other")).status, 200);
  EXPECT_EQ(backend->count("create_chat"), 2u);
}

TEST_F(WriteRoutesTest, TenConcurrentIdenticalCreatesMakeOneBackendCall) {
  // The test keeps its own pointer to the table, as it must ask how many requests wait on the key.
  const auto table = IdempotencyTable::create();
  router = build_remote_router(state, table);
  backend->hold();
  // The vector gets its full size at once and never grows, so the references the ten coroutines
  // hold stay valid.
  std::vector<RemoteRequest> requests(10, post("/api/v1/chats", create_body()));
  std::vector<std::future<RemoteReply>> replies;
  for (auto& req : requests) {
    // A strand for each request lets them truly overlap instead of running one after another.
    replies.push_back(boost::asio::co_spawn(runtime.make_strand(), router->handle(req), boost::asio::use_future));
  }
  // The same key the route builds from the caller's credential and the parsed request_id.
  const IdempotencyKey key{principal.credential_id, *Uuid::parse(kRequestId)};
  // Nine wait on the first, which may register before it reaches the
  // backend: both are awaited, and no second call may come meanwhile.
  run([&]() -> async::Task<void> {
    EXPECT_TRUE(co_await async::testing::eventually(
        [&] { return table->waiting(key) == 9 && backend->count("create_chat") >= 1u; }));
  }());
  // With nine of the ten waiting and one inside the held backend, every request is accounted for
  // before the release.
  EXPECT_EQ(backend->count("create_chat"), 1u);
  backend->release();
  for (auto& reply : replies) {
    // Checking for readiness first means get below cannot block: a lost wake-up fails the test
    // after the bound instead of hanging it.
    ASSERT_EQ(reply.wait_for(async::testing::kWaitBound), std::future_status::ready);
    const RemoteReply got = reply.get();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, kCreated);
  }
  EXPECT_EQ(backend->count("create_chat"), 1u);
}

TEST_F(WriteRoutesTest, RefusalsBeforeTheClaimAreNotRecorded) {
  // The longest title accepted: 160 bytes pass further down, and one more byte is refused in the
  // cases.
  const std::string title_160(160, 't');
  struct Case {
    std::string name;
    std::optional<std::string> content_type;
    std::string body;
    std::string error;
  };
  // Where a case breaks two rules, the expected error shows which check comes first: a nil
  // request_id wins over a title of 161 bytes. The last body is 65,537 spaces, which is not JSON
  // either, so its request_too_large shows that the size is checked before parsing.
  const std::vector<Case> cases = {
      {"no content type", std::nullopt, create_body(), "content_type_required"},
      {"capital letters", "Application/JSON", create_body(), "content_type_required"},
      {"a longer type", "application/json-patch", create_body(), "content_type_required"},
      {"a control byte", "application/json\x01", create_body(), "content_type_required"},
      {"non-ASCII", "application/json; charset=\xC3\xA9", create_body(), "content_type_required"},
      {"empty object", "application/json", "{}", "invalid_json"},
      {"unknown member", "application/json",
       R"({"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
       R"("project_id":"P","name":"x"})",
       "invalid_json"},
      {"request_id not a UUID", "application/json", create_body("Remote", "12345"), "invalid_json"},
      {"nil request_id", "application/json", create_body("Remote", "00000000-0000-0000-0000-000000000000"),
       "request_id_required"},
      {"nil request_id, bad title", "application/json",
       create_body(std::string(161, 't'), "00000000000000000000000000000000"), "request_id_required"},
      {"foreign project", "application/json",
       R"({"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","project_id":"Q"})", "project_scope_required"},
      {"title of 161 bytes", "application/json", create_body(title_160 + "t"), "invalid_title"},
      {"title with a line feed", "application/json", create_body("a\\nb"), "invalid_title"},
      {"title with U+0085", "application/json", create_body("a\xC2\x85"), "invalid_title"},
      {"body over 65,536 bytes", "application/json", std::string(65'537, ' '), "request_too_large"},
  };
  for (const Case& c : cases) {
    RemoteRequest req = post("/api/v1/chats", c.body);
    // post adds a Content-Type of its own; it has to go so that the case's header stands alone, or
    // none is left.
    req.headers.clear();
    if (c.content_type) req.headers.push_back({"content-type", *c.content_type});
    const RemoteReply reply = send(std::move(req));
    EXPECT_EQ(reply.body, R"({"error":")" + c.error + R"("})") << c.name;
  }
  // Create refusals of this kind need no backend at all, not even a lookup.
  EXPECT_TRUE(backend->calls().empty());

  // Nothing was recorded: the corrected request runs with the same request_id.
  for (const char* type : {"application/json; charset=utf-8", " application/json ;x"}) {
    // This is the request_id of the refused cases without its hyphens, so a refusal that had been
    // recorded would now show up as a conflict.
    RemoteRequest req = post("/api/v1/chats", create_body(title_160, "0f8fad5bd9cb469fa16570867728950e"));
    req.headers = {{"Content-Type", type}};
    EXPECT_EQ(send(std::move(req)).status, 200) << type;
  }
  // Two accepted posts but one call: the content type is no part of the digest, so the second post
  // replays the first.
  EXPECT_EQ(backend->count("create_chat"), 1u);
}

TEST_F(WriteRoutesTest, OutcomesAfterTheClaimAreRecordedErrorsIncluded) {
  // The backend's own failure arises after the claim, so it becomes the recorded outcome of this
  // request_id.
  backend->created = std::unexpected(BackendErrorKind::NotFound);
  EXPECT_EQ(send_post("/api/v1/chats", create_body()).body, R"({"error":"not_found"})");
  // From here the backend would succeed, so a 404 on the repeat can only come from the record.
  backend->created = summary("N");
  const RemoteReply repeat = send_post("/api/v1/chats", create_body());
  EXPECT_EQ(repeat.status, 404);
  EXPECT_EQ(repeat.body, R"({"error":"not_found"})");
  EXPECT_EQ(backend->count("create_chat"), 1u);

  struct Case {
    std::string name;
    ChatSummary created;
  };
  // Each summary breaks one of the rules that run_create applies to the backend's answer before it
  // is passed on.
  const std::vector<Case> violations = {
      {"another project", summary("N", "Q")},
      {"empty id", summary("")},
      {"id of 257 bytes", summary(std::string(257, 'n'))},
      {"control character in the title", summary("N", "P", "a\x1F")},
  };
  for (std::size_t i = 0; i < violations.size(); ++i) {
    backend->created = violations[i].created;
    // The prefix lacks the last two digits of the UUID. Starting at 10 keeps the suffix two digits
    // wide, so i = 0 gives an id ending in 708677289510.
    const std::string id = "0f8fad5b-d9cb-469f-a165-7086772895" + std::to_string(10 + i);
    const RemoteReply reply = send_post("/api/v1/chats", create_body("Remote", id));
    EXPECT_EQ(reply.status, 502) << violations[i].name;
    EXPECT_EQ(reply.body, R"({"error":"backend_scope_violation"})") << violations[i].name;
    // The violation is replayed as well: the backend is not asked to create a chat a second time.
    EXPECT_EQ(send_post("/api/v1/chats", create_body("Remote", id)).status, 502) << violations[i].name;
  }
  // One call for the NotFound above and one for each of the four violations, five in all; the
  // repeats add none.
  EXPECT_EQ(backend->count("create_chat"), 1u + violations.size());
}

TEST_F(WriteRoutesTest, ASelectionMustNameAnOfferedModelAndEffort) {
  backend->models = std::vector<ModelRecord>{{"anthropic/sonnet", "Sonnet", {"low", "high"}}};
  backend->sent = receipt("C", ChatStatus::Queued);
  // The selection is spliced in as a raw JSON object, without quotes around it.
  const auto with_selection = [](std::string selection, std::string_view id) {
    return R"({"request_id":")" + std::string(id) + R"(","content":"Hi","selection":)" + selection + "}";
  };
  struct Case {
    std::string selection;
    std::string body;
  };
  // An effort may be left out, but one that is given must be among the model's own efforts: "max"
  // is refused because only "low" and "high" are offered.
  const std::vector<Case> cases = {
      {R"({"reference":"anthropic/sonnet","effort":"high"})", R"({"chat_id":"C","state":"queued","sequence":null})"},
      {R"({"reference":"anthropic/sonnet"})", R"({"chat_id":"C","state":"queued","sequence":null})"},
      {R"({"reference":"anthropic/opus"})", R"({"error":"model_not_enabled"})"},
      {R"({"reference":"anthropic/sonnet","effort":"max"})", R"({"error":"effort_not_enabled"})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-7086772895" + std::to_string(10 + i);
    const RemoteReply reply = send_post("/api/v1/chats/C/messages", with_selection(cases[i].selection, id));
    EXPECT_EQ(reply.body, cases[i].body) << cases[i].selection;
    // Recorded either way: the repeat asks neither for models nor for a send.
    const std::size_t listed = backend->count("list_models");
    const std::size_t sent = backend->count("send_message");
    EXPECT_EQ(send_post("/api/v1/chats/C/messages", with_selection(cases[i].selection, id)).body, cases[i].body);
    EXPECT_EQ(backend->count("list_models"), listed);
    EXPECT_EQ(backend->count("send_message"), sent);
  }
  // Only the first two of the four selections pass the check, so only they reach send_message.
  EXPECT_EQ(backend->count("send_message"), 2u);
  for (const auto& call : backend->calls()) {
    if (call.op == "list_models") {
      // The request body names no project here; the route has to take P from the lookup of chat C.
      EXPECT_EQ(call.args, std::vector<std::string>{"P"}) << "the chat's project";
    }
  }
}

TEST_F(WriteRoutesTest, MessageContentRules) {
  backend->sent = receipt("C", ChatStatus::Queued);
  backend->steered = receipt("C", ChatStatus::Running);
  // 16,385 characters of three bytes make 49,155 bytes, over the limit of 49,152. A limit that
  // counted characters would let them through.
  std::string euros;
  for (int i = 0; i < 16'385; ++i) euros += "\xE2\x82\xAC";
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // empty: accepted
  };
  // Length is counted before any trimming: 49,150 spaces and "abc" make 49,153 bytes and are
  // refused, although the visible text is short. Content made up of white space alone counts as
  // empty, Unicode spaces included.
  const std::vector<Case> cases = {
      {"49,152 bytes", std::string(49'152, 'x'), ""},
      {"49,153 bytes", std::string(49'153, 'x'), "invalid_message"},
      {"49,153 bytes, mostly white space", std::string(49'150, ' ') + "abc", "invalid_message"},
      {"16,385 characters of three bytes", euros, "invalid_message"},
      {"spaces and line breaks", "  \\n\\t \\r\\n", "invalid_message"},
      {"ideographic and no-break spaces", "\xE3\x80\x80\xC2\xA0", "invalid_message"},
      {"empty", "", "invalid_message"},
      {"a word between spaces", "  Hi  ", ""},
  };
  // Declared outside both loops so that the ids run on from messages to steer. Sixteen cases use
  // 10 to 25; starting again at 10 would meet ids already recorded for the other route.
  int next_id = 10;
  for (const char* action : {"/messages", "/steer"}) {
    const std::string path = std::string("/api/v1/chats/C") + action;
    // The blank content is invalid too, so the error shows which of the two checks answers.
    const RemoteReply nil = send_post(path, content_body(" ", "00000000-0000-0000-0000-000000000000"));
    EXPECT_EQ(nil.body, R"({"error":"request_id_required"})") << action << ": the request_id is checked first";
    for (const Case& c : cases) {
      const std::string id = "0f8fad5b-d9cb-469f-a165-7086772895" + std::to_string(next_id++);
      const RemoteReply reply = send_post(path, content_body(c.content, id));
      if (c.error.empty()) {
        EXPECT_EQ(reply.status, 200) << action << " " << c.name << ": " << reply.body;
      } else {
        EXPECT_EQ(reply.body, R"({"error":")" + c.error + R"("})") << action << " " << c.name;
      }
    }
  }
  // The content reaches the backend untrimmed.
  EXPECT_EQ(backend->calls().back().args, (std::vector<std::string>{"C", "  Hi  "}));
  // Two of the eight cases are accepted, and each action runs them all once.
  EXPECT_EQ(backend->count("send_message"), 2u);
  EXPECT_EQ(backend->count("steer_chat"), 2u);
}

TEST_F(WriteRoutesTest, AChatTheCallerCannotSeeIsMissingAndNothingIsRecorded) {
  // A receipt for F is ready, so a stop that got past the visibility check would succeed and be
  // noticed.
  backend->stopped = receipt("F", ChatStatus::Cancelled);
  // A hidden chat and one that does not exist get the same reply, so a caller cannot learn that F
  // exists.
  for (const char* path : {"/api/v1/chats/F/stop", "/api/v1/chats/missing/stop"}) {
    const RemoteReply reply = send_post(path, stop_body());
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body, R"({"error":"not_found"})") << path;
  }
  EXPECT_EQ(backend->count("stop_chat"), 0u);

  backend->stopped = receipt("C", ChatStatus::Cancelled);
  // The request_id of the two refused stops is used again and runs, which shows that neither
  // refusal claimed it.
  const RemoteReply stopped = send_post("/api/v1/chats/C/stop", stop_body());
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, R"({"chat_id":"C","state":"cancelled","sequence":null})");
}

TEST_F(WriteRoutesTest, ARequestIdBelongsToOneRouteAndChat) {
  backend->stopped = receipt("C", ChatStatus::Cancelled);
  backend->steered = receipt("C", ChatStatus::Running);
  // D must be visible to the caller. Otherwise its stop would end in 404 at the lookup and never
  // reach the comparison of digests.
  backend->chat_projects["D"] = "P";
  EXPECT_EQ(send_post("/api/v1/chats/C/stop", stop_body()).status, 200);
  struct Case {
    std::string path;
    std::string body;
  };
  // All three use the recorded request_id. The route and chat are part of the digest, not of the
  // key, so the entry is found and does not match.
  const std::vector<Case> reused = {
      {"/api/v1/chats/C/steer", content_body("Go on")},
      {"/api/v1/chats/D/stop", stop_body()},
      {"/api/v1/chats", create_body()},
  };
  for (const Case& c : reused) {
    const RemoteReply reply = send_post(c.path, c.body);
    EXPECT_EQ(reply.status, 409) << c.path;
    EXPECT_EQ(reply.body, R"({"error":"request_id_reused"})") << c.path;
  }
  // The chat routes look up the project before they claim, so the refused steer and stop still
  // cost one lookup each. Create has no chat to look up and adds nothing.
  EXPECT_EQ(backend->call_names(), (std::vector<std::string>{"lookup_chat_project", "stop_chat", "lookup_chat_project",
                                                             "lookup_chat_project"}));
}

TEST_F(WriteRoutesTest, AReceiptForAnotherChatIsAScopeViolation) {
  backend->sent = receipt("D", ChatStatus::Queued);
  // The trailing space matters: the chat id of a receipt is compared exactly, so "C " is not "C".
  backend->stopped = receipt("C ", ChatStatus::Cancelled);
  EXPECT_EQ(send_post("/api/v1/chats/C/messages", content_body("Hi")).body, R"({"error":"backend_scope_violation"})");
  // The message above has used up the default request_id, and a stop with that id would get 409
  // instead of the 502 under test.
  EXPECT_EQ(send_post("/api/v1/chats/C/stop", stop_body("0f8fad5b-d9cb-469f-a165-708677289599")).status, 502);
}

TEST_F(WriteRoutesTest, AnOwnerThatGoesAwayLeavesOutcomeUnknown) {
  // The backend never answers while held, so the owner is cut off in the middle of its call, after
  // the claim.
  backend->hold();
  run([&]() -> async::Task<void> {
    RemoteRequest req = post("/api/v1/chats", create_body());
    auto handled = router->handle(req);
    // The time limit plays the part of the guard: it ends the owner before an outcome is recorded.
    const auto reply = co_await async::with_timeout(std::move(handled), std::chrono::milliseconds(50));
    EXPECT_FALSE(reply) << "the held backend answered";
  }());
  backend->release();
  // The backend may or may not have made the chat, so the repeat is neither run again nor told of
  // success.
  const RemoteReply repeat = send_post("/api/v1/chats", create_body());
  EXPECT_EQ(repeat.status, 409);
  EXPECT_EQ(repeat.body, R"({"error":"outcome_unknown"})");
  // The digest still counts for an abandoned key: another body is told of the reuse, not of the
  // unknown outcome.
  EXPECT_EQ(send_post("/api/v1/chats", create_body("Other")).body, R"({"error":"request_id_reused"})");
  EXPECT_EQ(backend->count("create_chat"), 1u);
}

TEST_F(WriteRoutesTest, ARepeatWaitsOnlyAsLongAsItMay) {
  // The route reads this value at each wait, so changing it after the router was built takes
  // effect.
  state->timings.idempotency_wait = std::chrono::milliseconds(50);
  backend->hold();
  RemoteRequest owner_request = post("/api/v1/chats", create_body());
  auto owner = boost::asio::co_spawn(runtime.make_strand(), router->handle(owner_request), boost::asio::use_future);
  run([&]() -> async::Task<void> {
    // Once the owner's call has reached the backend, its claim is surely held and the next request
    // can only be a waiter.
    EXPECT_TRUE(co_await async::testing::eventually([&] { return backend->count("create_chat") == 1; }));
  }());

  const RemoteReply late = send_post("/api/v1/chats", create_body());
  EXPECT_EQ(late.status, 504);
  EXPECT_EQ(late.body, R"({"error":"idempotency_timeout"})");

  // Long enough that the waiter below ends through its cancellation and not through the time
  // limit.
  state->timings.idempotency_wait = std::chrono::seconds(30);
  RemoteRequest stopping = post("/api/v1/chats", create_body());
  auto waiter = boost::asio::co_spawn(runtime.make_strand(), router->handle(stopping), boost::asio::use_future);
  // Only this request's own token is cancelled; the owner's context has another one and keeps
  // running.
  stopping.context->cancel.cancel();
  ASSERT_EQ(waiter.wait_for(async::testing::kWaitBound), std::future_status::ready);
  EXPECT_EQ(waiter.get().body, R"({"error":"shutting_down"})");

  backend->release();
  ASSERT_EQ(owner.wait_for(async::testing::kWaitBound), std::future_status::ready);
  // A waiter that timed out and one that was cancelled have left the owner's claim untouched, so
  // its outcome is recorded as usual and replayed next.
  EXPECT_EQ(owner.get().body, kCreated);
  EXPECT_EQ(send_post("/api/v1/chats", create_body()).body, kCreated);
  EXPECT_EQ(backend->count("create_chat"), 1u);
}

TEST_F(WriteRoutesTest, AFullTableRefusesNewRequestsAndStillReplaysRecordedOnes) {
  const auto table = IdempotencyTable::create();
  router = build_remote_router(state, table);
  backend->stopped = receipt("C", ChatStatus::Cancelled);
  // Recorded before the table fills up, to be replayed at the end.
  EXPECT_EQ(send_post("/api/v1/chats/C/stop", stop_body()).status, 200);
  std::vector<IdempotencyClaim> others;
  // Fills the table with random keys up to its limit. The claims are kept in the vector so that
  // they stay open until the test ends; std::get throws if the table answers with anything but a
  // claim.
  while (table->size() < kIdempotencyEntries) {
    auto outcome = table->claim({Uuid::random_v4(), Uuid::random_v4()}, Digest{});
    others.push_back(std::get<IdempotencyClaim>(std::move(outcome)));
  }
  // A request_id the table does not know needs an entry of its own, and there is no room for one.
  const RemoteReply refused = send_post("/api/v1/chats/C/stop", stop_body("0f8fad5b-d9cb-469f-a165-708677289500"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"idempotency_capacity"})");
  // A known key needs no new entry, so a full table does not stop its replay.
  EXPECT_EQ(send_post("/api/v1/chats/C/stop", stop_body()).body,
            R"({"chat_id":"C","state":"cancelled","sequence":null})");
  EXPECT_EQ(backend->count("stop_chat"), 1u);
}

TEST_F(WriteRoutesTest, PairingHandsOverTheSessionCookies) {
  // The two durations differ so that they cannot be confused: 86,400 seconds must come back as the
  // Max-Age of the session cookie.
  const auto armed = state->auth->arm_pairing("Phone", std::chrono::seconds(300), std::chrono::seconds(86'400),
                                              {Scope::ChatsRead}, {"P"});
  ASSERT_TRUE(armed);
  const auto pair = [&](std::string content_type, std::string body) {
    RemoteRequest req = request("POST", "/api/v1/pair");
    // A device that is pairing has no session yet, so the principal that the fixture attached is
    // taken off.
    req.context.reset();
    req.headers = {{"Content-Type", std::move(content_type)}};
    req.body = std::move(body);
    return send(std::move(req));
  };
  const std::string code_body = R"({"code":")" + armed->code + R"("})";
  // Neither this refusal nor the next uses up the code, since the same code pairs successfully
  // afterwards.
  EXPECT_EQ(pair("Application/JSON", code_body).body, R"({"error":"content_type_required"})");
  EXPECT_EQ(pair("application/json", R"({"code":1})").body, R"({"error":"invalid_json"})");

  const RemoteReply paired = pair("application/json; charset=utf-8", code_body);
  ASSERT_EQ(paired.status, 200) << paired.body;
  // Asserted, not just expected, because the cut below relies on this beginning.
  ASSERT_TRUE(paired.body.starts_with(R"({"csrf_token":"qmx_csrf_)"));
  // The text before the token, {"csrf_token":" with its opening quote, is 15 characters and the
  // closing quote and brace are 2, hence 17 less than the whole.
  const std::string csrf = paired.body.substr(15, paired.body.size() - 17);
  // The prefix qmx_csrf_ takes 9 of these characters and leaves 64 for the rest.
  EXPECT_EQ(csrf.size(), 73u);
  std::vector<std::string> cookies;
  for (const auto& header : paired.headers) {
    // header_of accepts exactly one header of a name, so the repeated set-cookie headers are
    // gathered by hand, in order.
    if (header.name == "set-cookie") cookies.push_back(header.value);
  }
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_TRUE(cookies[0].starts_with("qmx_session=qmx_session_")) << cookies[0];
  EXPECT_TRUE(cookies[0].ends_with("; Path=/api/v1; HttpOnly; SameSite=Strict; Max-Age=86400")) << cookies[0];
  // The session value is 76 characters: 12 for qmx_session_ and 64 after it.
  EXPECT_EQ(cookies[0].size(), std::string("qmx_session=").size() + 76 +
                                   std::string("; Path=/api/v1; HttpOnly; SameSite=Strict; Max-Age=86400").size());
  // Browsers tell cookies apart by path as well as name. This one removes a qmx_csrf kept under
  // /api/v1, which would otherwise exist beside the new one at the root path.
  EXPECT_EQ(cookies[1], "qmx_csrf=; Path=/api/v1; SameSite=Strict; Max-Age=0");
  // The cookie carries the same token as the body and has no HttpOnly, so scripts on the page can
  // read it, unlike the session cookie.
  EXPECT_EQ(cookies[2], "qmx_csrf=" + csrf + "; Path=/; SameSite=Strict; Max-Age=86400");
  EXPECT_EQ(header_of(paired, "cache-control"), "no-store");
  EXPECT_EQ(header_of(paired, "content-type"), "application/json");

  // A code works once: the second use gets the general authentication error.
  const RemoteReply again = pair("application/json", code_body);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, R"({"error":"authentication_required"})");
}

}  // namespace
}  // namespace brackmoor::remote
