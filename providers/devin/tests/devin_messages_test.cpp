// What a Devin turn does with Devin's messages between its requests: the
// permission answers per access level, the refusal of other requests, and
// the session updates with their events and the usable-cost rule.
#include "providers/devin/devin_messages.h"
#include "providers/devin/tests/support/devin_test_support.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"

#include <gtest/gtest.h>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
using Approval = testing::RecordingNativeHost::Approval;

// Feeds single protocol messages, written as JSON text, to handle_devin_message and checks where
// their effects land: reply lines queued on the session's input, approvals and events recorded by
// the host, and fields of the session. The fixture's start must come before handle, since it
// builds all three, and calling it again begins afresh. Text that does not parse fails the test
// and continues as a JSON null.
bj::value json(std::string_view text) {
  auto value = common::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : bj::value();
}

// The ids differ from the kinds, so a reply of "yes" or "no" proves that the option was found by
// its kind. The "always" entry is there to show that it is not picked.
constexpr std::string_view kStandardOptions =
    R"([{"optionId":"yes","name":"Allow","kind":"allow_once"},{"optionId":"always","name":"Always","kind":"allow_always"},)"
    R"({"optionId":"no","name":"Reject","kind":"reject_once"}])";

class DevinMessagesTest : public common::async::testing::AsyncTest {
 protected:
  // With the default Decline, an allowing reply cannot have come from the user.
  void start(NativeAccess access, Approval approval = Approval::Decline, bool actions_allowed = true) {
    host = std::make_shared<testing::RecordingNativeHost>(approval);
    request.project_folder = "/projects/alpha";
    request.chat_id = "chat-1";
    request.access = access;
    request.actions_allowed = actions_allowed;
    request.host = host;
    session.emplace(request);
    // Set by hand as if "session/new" had answered; permission() uses the same id by default.
    session->session_id = "s-1";
    // Nothing reads the queue while a message is handled, so its 16 slots must hold every reply up
    // to the next take_replies. The largest batch here is four.
    auto [sender, receiver] = common::async::make_bounded_queue<std::string>(16);
    session->input.emplace(std::move(sender));
    replies.emplace(std::move(receiver));
  }

  void handle(std::string_view message) { run(handle_devin_message(*session, json(message))); }

  // Takes what is queued without waiting, so a missing reply shows as a shorter list instead of a
  // hang, and the next step starts with an empty queue.
  std::vector<std::string> take_replies() {
    std::vector<std::string> lines;
    while (auto line = replies->try_pop()) lines.push_back(std::move(*line));
    return lines;
  }

  // The id is pasted in as raw JSON: 7 becomes a number, and a text id must bring its own quotes.
  // An empty kind leaves the field out instead of sending an empty string.
  static std::string permission(std::string_view kind, std::string_view options = kStandardOptions,
                                std::string_view session_id = "s-1", std::string_view id = "7") {
    std::string tool_call = kind.empty() ? R"({"toolCallId":"t1"})"
                                         : R"({"toolCallId":"t1","kind":")" + std::string(kind) + R"("})";
    return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
           R"(,"method":"session/request_permission","params":{"sessionId":")" + std::string(session_id) +
           R"(","toolCall":)" + tool_call + R"(,"options":)" + std::string(options) + "}}";
  }

  // Replies are compared as text, so key order and the newline that ends each message are part of
  // the expectation.
  static std::string selected(std::string_view option, std::string_view id = "7") {
    return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":{"outcome":{"outcome":"selected","optionId":")" +
           std::string(option) + "\"}}}\n";
  }
  // The answer when no offered option fits; it is still a result, not a protocol error.
  static std::string cancelled(std::string_view id = "7") {
    return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":{"outcome":{"outcome":"cancelled"}}})" "\n";
  }

  // Declared before the session built from it, and therefore destroyed after it.
  DevinTurnRequest request;
  std::shared_ptr<testing::RecordingNativeHost> host;
  std::optional<DevinSession> session;
  std::optional<common::async::QueueReceiver<std::string>> replies;
};

// Read access lets read, search and think through and rejects the rest, a missing kind included,
// without a question. Full allows without a question, while Ask and Workspace put even a read to
// the user.
TEST_F(DevinMessagesTest, PermissionsFollowTheAccessLevel) {
  struct Case {
    NativeAccess access;
    std::string kind;
    // In the rows that must not ask, this is the opposite of the expected reply, so a question
    // asked by mistake would also change the answer.
    Approval approval;
    bool asks_user;
    bool allows;
  };
  const Case cases[] = {
      {NativeAccess::Read, "read", Approval::Decline, false, true},
      {NativeAccess::Read, "search", Approval::Decline, false, true},
      {NativeAccess::Read, "think", Approval::Decline, false, true},
      {NativeAccess::Read, "edit", Approval::Approve, false, false},
      {NativeAccess::Read, "", Approval::Approve, false, false},
      {NativeAccess::Full, "edit", Approval::Decline, false, true},
      {NativeAccess::Full, "", Approval::Decline, false, true},
      {NativeAccess::Ask, "read", Approval::Approve, true, true},
      {NativeAccess::Ask, "edit", Approval::Decline, true, false},
      {NativeAccess::Workspace, "execute", Approval::Approve, true, true},
      {NativeAccess::Workspace, "read", Approval::Decline, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.access)) + " " + c.kind);
    // A new host for each row keeps the approval count to that row alone.
    start(c.access, c.approval);
    handle(permission(c.kind));
    EXPECT_EQ(take_replies(), std::vector<std::string>{c.allows ? selected("yes") : selected("no")});
    EXPECT_EQ(host->approvals().size(), c.asks_user ? 1u : 0u);
  }
}

TEST_F(DevinMessagesTest, TheUserIsAskedWithTheToolCallAsDetail) {
  start(NativeAccess::Ask, Approval::Approve);
  handle(permission("edit"));
  ASSERT_EQ(host->approvals().size(), 1u);
  const ApprovalRequest asked = host->approvals()[0];
  EXPECT_EQ(asked.chat_id, std::optional<std::string>("chat-1"));
  EXPECT_EQ(asked.title, "Devin permission");
  EXPECT_EQ(asked.detail, R"({"toolCallId":"t1","kind":"edit"})");
  EXPECT_EQ(asked.path, "/projects/alpha");
  // It names the tool call it is for, as that call's activities do.
  EXPECT_EQ(asked.call_id, std::optional<std::string>("t1"));

  // No tool call at all is "null"; a long one is cut to 3,000 characters.
  start(NativeAccess::Workspace, Approval::Decline);
  // Without options there is nothing to select, so the reply is "cancelled" even though the user
  // was asked and declined.
  handle(R"({"jsonrpc":"2.0","id":1,"method":"session/request_permission","params":{"sessionId":"s-1"}})");
  const std::string long_title(5000, 'x');
  handle(R"({"jsonrpc":"2.0","id":2,"method":"session/request_permission","params":{"sessionId":"s-1","toolCall":{"title":")" +
         long_title + R"("}}})");
  ASSERT_EQ(host->approvals().size(), 2u);
  EXPECT_EQ(host->approvals()[0].detail, "null");
  // The opening {"title":" takes 10 characters, which leaves 2990 of the 5000 x's; the closing
  // quote and brace are cut off, so the detail need not be valid JSON.
  EXPECT_EQ(host->approvals()[1].detail, (R"({"title":")" + long_title).substr(0, 3000));
  EXPECT_EQ(host->approvals()[0].call_id, std::nullopt);
  EXPECT_EQ(host->approvals()[1].call_id, std::nullopt) << "a call without an id names none";
  EXPECT_EQ(take_replies(), (std::vector<std::string>{cancelled("1"), cancelled("2")}));
}

TEST_F(DevinMessagesTest, RejectedWithoutAskingForAnotherSessionOrWithoutActions) {
  // Of the three requests only the second matches the open session. It is allowed at both levels,
  // by the user under Ask and by the level itself under Full, hence one approval or none.
  for (const NativeAccess access : {NativeAccess::Ask, NativeAccess::Full}) {
    start(access, Approval::Approve);
    handle(permission("read", kStandardOptions, "s-2"));
    handle(permission("read", kStandardOptions, "s-1", R"("text-id")"));
    session->session_id.clear();  // before "session/new" answered nothing matches
    // Both ids are empty here, yet that equality does not count as a match.
    handle(permission("read", kStandardOptions, "", "9"));
    EXPECT_EQ(take_replies(),
              (std::vector<std::string>{selected("no"), selected("yes", R"("text-id")"), selected("no", "9")}));
    EXPECT_EQ(host->approvals().size(), access == NativeAccess::Ask ? 1u : 0u);
  }
  // Without allowed actions even a read at full access is rejected, and the user is not asked.
  start(NativeAccess::Full, Approval::Approve, /*actions_allowed=*/false);
  handle(permission("read"));
  EXPECT_EQ(take_replies(), std::vector<std::string>{selected("no")});
  EXPECT_TRUE(host->approvals().empty());
}

TEST_F(DevinMessagesTest, OnlyTheFirstOptionOfTheWantedKindIsChosen) {
  struct Case {
    NativeAccess access;
    std::string options;
    std::string reply;
  };
  // The kind must match exactly: allow_always does not replace allow_once, nor reject_always
  // reject_once. The first option of the wanted kind decides, so its numeric id 5 gives
  // "cancelled" and "later" is not tried. An entry that is no object is skipped, and options that
  // are not a list offer nothing.
  const Case cases[] = {
      {NativeAccess::Full, R"([{"optionId":"a","kind":"allow_always"},{"optionId":"b","kind":"allow_once"},{"optionId":"c","kind":"allow_once"}])",
       selected("b")},
      {NativeAccess::Full, R"([{"optionId":"a","kind":"allow_always"}])", cancelled()},
      {NativeAccess::Read, R"([{"optionId":"a","kind":"allow_once"},{"optionId":"r","kind":"reject_always"}])", cancelled()},
      {NativeAccess::Full, R"([{"optionId":5,"kind":"allow_once"},{"optionId":"later","kind":"allow_once"}])", cancelled()},
      {NativeAccess::Full, R"([7,{"kind":"allow_once","optionId":"after-junk"}])", selected("after-junk")},
      {NativeAccess::Full, R"({"optionId":"a","kind":"allow_once"})", cancelled()},
      {NativeAccess::Full, "[]", cancelled()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    start(c.access);
    // Read access refuses an edit and Full allows a read, so either decision falls without the
    // user and only the option choice is tested.
    handle(permission(c.access == NativeAccess::Read ? "edit" : "read", c.options));
    EXPECT_EQ(take_replies(), std::vector<std::string>{c.reply});
  }
}

TEST_F(DevinMessagesTest, OtherRequestsAreRefusedAndTheRestIgnored) {
  start(NativeAccess::Full);
  // Refused even at full access, because the refusal depends on the method and not on the access
  // level.
  handle(R"({"jsonrpc":"2.0","id":3,"method":"fs/read_text_file","params":{"sessionId":"s-1","path":"/etc/passwd"}})");
  // The id comes back unchanged whatever its JSON type, here an object.
  handle(R"({"jsonrpc":"2.0","id":{"n":1},"method":"terminal/create","params":{}})");
  // A method that is not a string still leaves a request with an id, so it is refused and not
  // ignored.
  handle(R"({"jsonrpc":"2.0","id":"x","method":42})");
  // An id that is present but null still counts as a request and is answered with null.
  handle(R"({"jsonrpc":"2.0","id":null,"method":"session/request_permission","params":{"sessionId":"s-1"}})");
  EXPECT_EQ(take_replies(),
            (std::vector<std::string>{
                R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Client capability not advertised"}})" "\n",
                R"({"jsonrpc":"2.0","id":{"n":1},"error":{"code":-32601,"message":"Client capability not advertised"}})" "\n",
                R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"Client capability not advertised"}})" "\n",
                R"({"jsonrpc":"2.0","id":null,"result":{"outcome":{"outcome":"cancelled"}}})" "\n"}));

  // A notification, a response and a non-object get no answer.
  handle(R"({"jsonrpc":"2.0","method":"fs/read_text_file","params":{}})");
  // With an id but no method this is a response, so there is nothing to answer.
  handle(R"({"jsonrpc":"2.0","id":"wrenhollow-9","result":{}})");
  // The id on this update draws no reply, but its text is still added to the answer.
  handle(R"({"jsonrpc":"2.0","id":4,"method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}}}})");
  handle(R"([1,2])");
  EXPECT_TRUE(take_replies().empty());
  EXPECT_EQ(session->answer_text, "a");
}

// The body is pasted in as raw JSON, and without an id the message is a notification.
std::string update(std::string_view session_id, std::string_view body) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")" + std::string(session_id) +
         R"(","update":)" + std::string(body) + "}}";
}

TEST_F(DevinMessagesTest, UpdatesBecomeEventsAndSessionState) {
  start(NativeAccess::Ask);
  session->session_id.clear();
  // Before "session/new" answered, every session id is accepted.
  handle(update("early", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hel"}})"));
  session->session_id = "s-1";
  handle(update("s-2", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"IGNORED"}})"));
  handle(update("s-1", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"lo"}})"));
  // A chunk without text still yields a delta event, with an empty delta, and leaves the answer as
  // it was.
  handle(update("s-1", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AA","mimeType":"image/png"}})"));
  handle(update("s-1", R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})"));
  handle(update("s-1", R"({"sessionUpdate":"plan","entries":[]})"));
  handle(update("s-1", R"({"sessionUpdate":5})"));
  // Text, thoughts and a plan must not set this flag; the tool messages below do.
  EXPECT_FALSE(session->tool_call_seen);
  handle(update("s-1", R"({"sessionUpdate":"tool_call","toolCallId":"call-1","title":"Read file","status":"pending"})"));
  // The colour codes go before the title is cut to 200 characters. Cutting first would let the
  // five characters of the opening code use up room and leave only 195 T's.
  handle(update("s-1", R"({"sessionUpdate":"tool_call_update","toolCallId":"call-1","title":")" +
                           std::string("\\u001b[31m") + std::string(250, 'T') + R"(\u001b[0m"})"));
  // With neither title nor id, the event falls back to "Devin tool" and an empty detail, and the
  // numeric status is dropped.
  handle(update("s-1", R"({"sessionUpdate":"tool_call_update","status":7})"));

  EXPECT_EQ(session->answer_text, "Hello");
  EXPECT_EQ(session->thinking_text, "hmm");
  EXPECT_TRUE(session->tool_call_seen);
  EXPECT_TRUE(take_replies().empty());
  const auto events = host->events();
  // Ten updates give seven events: the other session's chunk, the plan and the numeric kind add
  // none.
  ASSERT_EQ(events.size(), 7u);
  std::vector<std::string> written;
  for (const auto& event : events) written.push_back(common::json::to_string(bj::value(native_event_json(event))));
  EXPECT_EQ(written,
            (std::vector<std::string>{
                R"({"type":"delta","delta":"Hel"})",
                R"({"type":"delta","delta":"lo"})",
                R"({"type":"delta","delta":""})",
                R"({"type":"thinking","delta":"hmm"})",
                R"({"type":"activity","title":"Read file","detail":"call-1","status":"pending","callId":"call-1"})",
                R"({"type":"activity","title":")" + std::string(200, 'T') + R"(","detail":"call-1","callId":"call-1"})",
                R"({"type":"activity","title":"Devin tool","detail":""})",
            }));
}

TEST_F(DevinMessagesTest, UsageUpdatesKeepTheLatestUsableCost) {
  start(NativeAccess::Ask);
  // An update without figures is still recorded, with nulls for both numbers, but it creates no
  // cost.
  handle(update("s-1", R"({"sessionUpdate":"usage_update"})"));
  ASSERT_TRUE(session->context_usage);
  EXPECT_EQ(common::json::to_string(bj::value(*session->context_usage)),
            R"({"used":null,"size":null,"source":"ACP context occupancy"})");
  EXPECT_FALSE(session->session_cost);

  struct Case {
    std::string cost;
    std::string kept;  // the stored amount afterwards
  };
  // The rows share one session, so each starts from the cost the last one left. Zero is usable,
  // 1.25 replaces it, and the next five rows fail on currency, sign or type and leave 1.25
  // standing. The last amount is the largest unsigned 64-bit integer and must survive digit for
  // digit, which a double could not do.
  const Case cases[] = {
      {R"({"currency":"USD","amount":0})", "0"},
      {R"({"currency":"USD","amount":1.25})", "1.25"},
      {R"({"currency":"usd","amount":3})", "1.25"},
      {R"({"currency":"USD","amount":-1})", "1.25"},
      {R"({"currency":"USD","amount":"2"})", "1.25"},
      {R"({"amount":2})", "1.25"},
      {R"("USD 2")", "1.25"},
      {R"({"currency":"USD","amount":18446744073709551615})", "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cost);
    // The context figures are stored on each update, even when the cost beside them is refused.
    handle(update("s-1", R"({"sessionUpdate":"usage_update","used":100,"size":200000,"cost":)" + c.cost + "}"));
    EXPECT_EQ(common::json::to_string(bj::value(*session->context_usage)),
              R"({"used":100,"size":200000,"source":"ACP context occupancy"})");
    ASSERT_TRUE(session->session_cost);
    EXPECT_EQ(common::json::to_string(bj::value(*session->session_cost)),
              R"({"amountUsd":)" + c.kept + R"(,"currency":"USD","estimated":false,"source":"Devin ACP session cost"})");
  }
  // Usage changes only the session's state; the host is told nothing.
  EXPECT_TRUE(host->events().empty());
}

}  // namespace
}  // namespace brackmoor::providers
