#include "providers/codex/codex_sign_in.h"

#include "providers/codex/codex_login_wait.h"
#include "providers/codex/tests/support/codex_test_support.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <initializer_list>
#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::Task;

constexpr std::string_view kAuthUrl = "https://auth.openai.com/oauth/authorize?client_id=app";
constexpr std::string_view kLoginStartLine = R"({"id":2,"method":"account/login/start","params":{"type":"chatgpt"}})";
// Has the same id as the cancel line below: "initialize" is 1 and the login start 2, and a sign-in
// then sends one or the other as request 3.
constexpr std::string_view kAccountReadLine = R"({"id":3,"method":"account/read","params":{}})";
constexpr std::string_view kLoginCancelLine = R"({"id":3,"method":"account/login/cancel","params":{"loginId":"L1"}})";

// Throws on malformed text, so a slip in a test's own JSON shows up as an exception at once.
bj::value json(std::string_view text) { return bj::parse(text); }

/// Records the link it is handed; fires the sign-in's token when told to.
class RecordingReporter final : public SignInUrlReporter {
 public:
  // The links go into the caller's vector because the reporter itself is given away to the sign-in
  // and cannot be asked afterwards.
  RecordingReporter(std::vector<std::string>& urls, std::optional<CancellationToken> cancel)
      : urls_(urls), cancel_(std::move(cancel)) {}
  Task<void> await_codex_sign_in_url(std::string url) override {
    urls_.push_back(std::move(url));
    // The token is a copy of the one the sign-in holds, and copies share their state, so firing it
    // here stops the sign-in as the link is handed over.
    if (cancel_) cancel_->cancel();
    co_return;
  }

 private:
  std::vector<std::string>& urls_;
  // Empty when the sign-in is to run undisturbed.
  std::optional<CancellationToken> cancel_;
};

/// The Codex stand-in planned for one sign-in at a time.
class CodexSignInTest : public testing::CodexPeerTest {
 protected:
  CodexSignInTest() {
    // A stand-in that ended is a failed write, not the end of the test.
    std::signal(SIGPIPE, SIG_IGN);
  }

  /// Plans the stand-in's lines for each method; "account/read" and
  /// "account/login/cancel" are answered unless planned.
  void script(bj::object replies) {
    if (!replies.contains("account/read")) replies["account/read"] = bj::array{R"({"id":$ID,"result":{"account":null}})"};
    if (!replies.contains("account/login/cancel")) replies["account/login/cancel"] = bj::array{R"({"id":$ID,"result":{}})"};
    bj::object plan;
    plan["replies"] = std::move(replies);
    // The local variable plan hides the inherited function of that name, hence the qualified call.
    CodexPeerTest::plan(plan);
  }

  /// Runs one sign-in; `cancel_on_link` fires its token as the link is handed over.
  std::expected<CodexAccountSummary, ProviderError> sign_in(bool cancel_on_link = false,
                                                             std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // A new token for each sign-in, since one that has been fired would stop the next sign-in in a
    // loop as well.
    CancellationToken cancel;
    auto reporter = std::make_unique<RecordingReporter>(urls, cancel_on_link ? std::optional(cancel) : std::nullopt);
    return runtime.block_on(codex_sign_in(std::move(reporter), timeout, peer_options(), cancel));
  }

  // Links from all sign-ins of one test; it is not cleared between them, so a loop that expects it
  // to be empty covers its earlier rows too.
  std::vector<std::string> urls;
};

// Ties the login to "L1". The cancel line and the completions in the tests have to name the same
// id to match it.
constexpr std::string_view kStartReply =
    R"({"id":$ID,"result":{"type":"chatgpt","loginId":"L1","authUrl":"https://auth.openai.com/oauth/authorize?client_id=app"}})";

// Plans the start reply first and then the given lines, so the notifications follow a login whose
// id is already known.
bj::object start_reply(std::initializer_list<std::string_view> after) {
  bj::array lines{bj::string(kStartReply)};
  for (std::string_view line : after) lines.emplace_back(bj::string(line));
  bj::object replies;
  replies["account/login/start"] = std::move(lines);
  return replies;
}

// The params are pasted in as JSON text, not quoted, which also leaves room for odd ones such as a
// numeric login id.
std::string completed(std::string_view params) {
  return std::string(R"({"method":"account/login/completed","params":)") + std::string(params) + "}";
}

TEST_F(CodexSignInTest, ASignInHandsOverTheLinkIgnoresOtherLoginsAndReadsTheAccount) {
  const std::string other = completed(R"({"loginId":"L2","success":false,"error":"other"})");
  const std::string mine = completed(R"({"loginId":"L1","success":true,"error":null})");
  // The failed completion for L2 comes before the successful one for L1. Were it taken for this
  // login, the sign-in would fail with "other".
  bj::object replies = start_reply({R"({"method":"account/login/progress","params":{}})", other, mine});
  replies["account/read"] =
      bj::array{R"({"id":$ID,"result":{"account":{"type":"chatgpt","email":"a@b.c"},"requiresOpenaiAuth":false}})"};
  script(std::move(replies));

  auto summary = sign_in();

  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->account_type, "chatgpt");
  // Comparing the optional with false also requires it to hold a value; an absent flag would not
  // pass.
  EXPECT_EQ(summary->requires_openai_auth, false);
  EXPECT_EQ(summary->raw.at("account").at("email"), "a@b.c");
  EXPECT_EQ(urls, std::vector<std::string>{std::string(kAuthUrl)});
  const auto read = peer_lines();
  // The two handshake lines, the login start and the account read. There is no fifth line, so a
  // finished login is not cancelled.
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[1], R"({"method":"initialized","params":{}})");
  EXPECT_EQ(read[2], kLoginStartLine);
  EXPECT_EQ(read[3], kAccountReadLine);
}

TEST_F(CodexSignInTest, AFailedWaitReportsWhyAndCancelsTheServersLogin) {
  std::string many;
  // 2000 bytes in 1000 code points. Cut to 300 code points this leaves 600 bytes, the substr(0,
  // 600) expected below; a cut at 300 bytes would leave just 150 of them.
  for (int i = 0; i < 1000; ++i) many += "\xc3\xa9";  // é, two bytes each
  struct Case {
    std::string name;
    std::vector<std::string> after;
    std::uint8_t kind;
    std::string message;
    // Whether account/login/cancel must follow as the fourth line.
    bool cancels;
  };
  // Success has to be the JSON value true: "yes" and a missing member both count as failure. A
  // reason that is not text, such as 5, gives way to the general sentence.
  const std::vector<Case> cases = {
      {"failed with a reason", {completed(R"({"loginId":"L1","success":false,"error":"Port busy."})")},
       kProviderErrorSignIn, "Codex sign-in failed: Port busy.", true},
      {"no success and no reason", {completed(R"({"loginId":"L1","error":5})")}, kProviderErrorSignIn,
       "Codex sign-in failed: Sign-in did not complete.", true},
      {"a reason cut to 300 code points", {completed(R"({"loginId":"L1","success":"yes","error":")" + many + "\"}")},
       kProviderErrorSignIn, "Codex sign-in failed: " + many.substr(0, 600), true},
      {"no outcome in time", {}, kProviderErrorTimeout, "Sign-in timed out.", true},
      // Nobody is left to cancel the login with.
      {"the server ends", {R"({"exit":0})"}, kProviderErrorEnded, "Codex App Server exited.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bj::array lines{bj::string(kStartReply)};
    for (const std::string& line : c.after) {
      // Steps that act are planned as objects and protocol lines as strings. Left as a string, the
      // exit step would be written out as a line and the program would go on running.
      if (line.starts_with(R"({"exit")")) {
        lines.push_back(json(line));
      } else {
        lines.emplace_back(bj::string(line));
      }
    }
    bj::object replies;
    replies["account/login/start"] = std::move(lines);
    script(std::move(replies));
    // Just the timeout row gets the short limit. The others have 30 seconds, so a slow start of
    // the program cannot turn their outcome into a timeout.
    const bool waits_out = c.kind == kProviderErrorTimeout;
    auto result = sign_in(false, waits_out ? std::chrono::milliseconds(300) : std::chrono::seconds(30));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message, c.message);
    const auto read = peer_lines();
    // Must stop the test on failure, as the next line reads the third entry.
    ASSERT_GE(read.size(), 3u);
    EXPECT_EQ(read[2], kLoginStartLine);
    EXPECT_EQ(read.size(), c.cancels ? 4u : 3u);
    // The size check above is an EXPECT and lets the test go on, so the size is tested again
    // before the fourth entry is read.
    if (c.cancels && read.size() == 4) {
      EXPECT_EQ(read[3], kLoginCancelLine);
    }
  }
}

// The start reply names no login. The first completion, a success for L9, is passed over, since
// the result is the later denial; a completion counts here when its own id is absent, not text or
// empty, which are the three params tried.
TEST_F(CodexSignInTest, AStartWithoutALoginIdTakesAnyCompletionAndCancelsNothing) {
  for (std::string_view params : {R"({"success":false,"error":"denied"})", R"({"loginId":7,"success":false,"error":"denied"})",
                                  R"({"loginId":"","success":false,"error":"denied"})"}) {
    SCOPED_TRACE(params);
    bj::object replies;
    replies["account/login/start"] =
        bj::array{R"({"id":$ID,"result":{"authUrl":"https://auth.openai.com/oauth/authorize?client_id=app"}})",
                  bj::string(completed(R"({"loginId":"L9","success":true})")), bj::string(completed(params))};
    script(std::move(replies));
    auto result = sign_in();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Codex sign-in failed: denied");
    EXPECT_EQ(peer_lines().size(), 3u) << "no cancel without a login id";
  }
}

TEST_F(CodexSignInTest, AStartReplyWithoutAnAcceptableLinkFailsBeforeTheLinkIsHandedOver) {
  struct Case {
    std::string_view reply;
    std::uint8_t kind;
    std::string_view message;
  };
  // Three kinds of refusal: no link in the reply, where a number or a null result counts as none;
  // a link that is not acceptable, for its scheme, for a user name before the host, or for plain
  // http to an outside host; and an error from the server, reported under the method's name.
  const Case cases[] = {
      {R"({"id":$ID,"result":{"loginId":"L1"}})", kProviderErrorProtocol, kCodexNoSignInUrlText},
      {R"({"id":$ID,"result":{"loginId":"L1","authUrl":7}})", kProviderErrorProtocol, kCodexNoSignInUrlText},
      {R"({"id":$ID,"result":null})", kProviderErrorProtocol, kCodexNoSignInUrlText},
      {R"({"id":$ID,"result":{"authUrl":"ftp://auth.openai.com/x"}})", kProviderErrorProtocol,
       kCodexUnexpectedSignInUrlText},
      {R"({"id":$ID,"result":{"authUrl":"https://me@auth.openai.com/x"}})", kProviderErrorProtocol,
       kCodexUnexpectedSignInUrlText},
      {R"({"id":$ID,"result":{"authUrl":"http://example.com/x"}})", kProviderErrorProtocol,
       kCodexUnexpectedSignInUrlText},
      {R"({"id":$ID,"error":{"code":-32600,"message":"login server busy"}})", kProviderErrorRequest,
       "account/login/start: login server busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    bj::object replies;
    replies["account/login/start"] = bj::array{bj::string(c.reply)};
    script(std::move(replies));
    auto result = sign_in();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_TRUE(urls.empty());
    // The two handshake lines and the login start. No cancel goes out even where the reply did
    // carry the login id L1.
    EXPECT_EQ(peer_lines().size(), 3u) << "neither a cancel nor an account read";
  }
}

TEST_F(CodexSignInTest, ALoopbackLinkPassesThisCheckAndReachesTheReporter) {
  bj::object replies;
  replies["account/login/start"] = bj::array{R"({"id":$ID,"result":{"loginId":"L1","authUrl":"http://127.0.0.1:1455/x"}})",
                                             bj::string(completed(R"({"loginId":"L1","success":true})"))};
  script(std::move(replies));
  // The default account reply holds a null account, which is still a successful sign-in.
  ASSERT_TRUE(sign_in());
  EXPECT_EQ(urls, std::vector<std::string>{"http://127.0.0.1:1455/x"});
}

// The refusal goes back under the server's own id "r1" and takes no number from the client's
// count, so the account read after it is still request 3.
TEST_F(CodexSignInTest, AServerRequestDuringTheWaitIsRefusedAndTheWaitGoesOn) {
  script(start_reply({R"({"id":"r1","method":"item/commandExecution/requestApproval","params":{}})",
                      completed(R"({"loginId":"L1","success":true})")}));
  ASSERT_TRUE(sign_in());
  const auto read = peer_lines();
  ASSERT_EQ(read.size(), 5u);
  EXPECT_EQ(read[3],
            R"({"id":"r1","error":{"code":-32000,"message":"Unsupported Codex request: item/commandExecution/requestApproval"}})");
  EXPECT_EQ(read[4], kAccountReadLine);
}

TEST_F(CodexSignInTest, ATokenFiredWhileTheCompletionIsQueuedWinsAndStillCancelsTheLogin) {
  // The completion comes before the start's reply, so it is queued by the
  // time the link is handed over and the token fires.
  bj::object replies;
  replies["account/login/start"] = bj::array{bj::string(completed(R"({"loginId":"L1","success":true})")),
                                             bj::string(kStartReply)};
  script(std::move(replies));
  // By now both a success and a cancellation are waiting to be noticed, and the cancellation has
  // to win.
  auto result = sign_in(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, kProviderErrorCancelled);
  EXPECT_EQ(result.error().message, kSignInCancelledText);
  const auto read = peer_lines();
  ASSERT_EQ(read.size(), 4u);
  // The fired token must not hold back the cancel request, or the login would stay open on the
  // server.
  EXPECT_EQ(read[3], kLoginCancelLine);
}

TEST(CodexLoginEvents, ACompletionCountsForItsLoginOnly) {
  // Builds an event by hand, so the reader can be tried without a connection.
  auto notification = [](std::string_view params) {
    return CodexEvent{.kind = CodexEvent::Kind::Notification, .method = "account/login/completed", .id = nullptr,
                      .params = json(params), .message = {}};
  };
  struct Case {
    CodexEvent event;
    std::string_view login_id;
    std::optional<std::string> outcome;  // none: keep waiting; "": success
  };
  // A completion without a login id, or with a null one, counts for L1, and one for L2 does not.
  // The number 1 is not success. Params that are not an object end the wait with the general
  // failure, and a different method keeps it going even when its params say success.
  const Case cases[] = {
      {notification(R"({"loginId": "L1", "success": true})"), "L1", ""},
      {notification(R"({"loginId": "L2", "success": true})"), "L1", std::nullopt},
      {notification(R"({"success": true})"), "L1", ""},
      {notification(R"({"loginId": null, "success": false})"), "L1", "Codex sign-in failed: Sign-in did not complete."},
      {notification(R"({"loginId": "L1", "success": 1, "error": "x"})"), "L1", "Codex sign-in failed: x"},
      {notification(R"(["not", "an", "object"])"), "", "Codex sign-in failed: Sign-in did not complete."},
      {CodexEvent{.kind = CodexEvent::Kind::Notification, .method = "account/updated", .id = nullptr,
                  .params = json(R"({"success": true})"), .message = {}},
       "L1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(bj::serialize(c.event.params));
    LoginEventVerdict verdict = read_login_event(c.event, c.login_id);
    // Must come first: the lines after it look into an outcome that a row without one does not
    // have.
    if (!c.outcome) {
      EXPECT_TRUE(std::holds_alternative<LoginKeepWaiting>(verdict));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<LoginFinished>(verdict));
    const LoginFinished& finished = std::get<LoginFinished>(verdict);
    if (c.outcome->empty()) {
      EXPECT_TRUE(finished);
    } else {
      ASSERT_FALSE(finished);
      EXPECT_EQ(finished.error().message, *c.outcome);
    }
  }
  // A closed connection ends the wait for whichever login is pending. Its message is passed on
  // unchanged, without the "Codex sign-in failed: " that a failed completion gets.
  const CodexEvent closed{.kind = CodexEvent::Kind::Closed, .method = {}, .id = nullptr, .params = nullptr,
                          .message = "Codex App Server sent an oversized protocol message."};
  LoginEventVerdict ended = read_login_event(closed, "L1");
  ASSERT_TRUE(std::holds_alternative<LoginFinished>(ended));
  EXPECT_EQ(std::get<LoginFinished>(ended).error().kind, kProviderErrorEnded);
  EXPECT_EQ(std::get<LoginFinished>(ended).error().message, closed.message);
}

TEST(CodexAccountSummary, ReadsTheTypeAndTheAuthFlagWhenTheyAreThere) {
  auto summary = read_account_summary(json(R"({"account": {"type": "apiKey"}, "requiresOpenaiAuth": true})"));
  EXPECT_EQ(summary.account_type, "apiKey");
  EXPECT_EQ(summary.requires_openai_auth, true);
  // A flag that is not a boolean is treated as absent, not as true or false.
  auto empty = read_account_summary(json(R"({"account": null, "requiresOpenaiAuth": "yes"})"));
  EXPECT_FALSE(empty.account_type);
  EXPECT_FALSE(empty.requires_openai_auth);
  // raw keeps the reply whole, including the members that could not be read into fields.
  EXPECT_EQ(empty.raw, json(R"({"account": null, "requiresOpenaiAuth": "yes"})"));
  // A reply that is not an object gives an empty type and does not throw.
  EXPECT_FALSE(read_account_summary(json("7")).account_type);
}

}  // namespace
}  // namespace brackmoor::providers
