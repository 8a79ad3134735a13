#include "providers/codex/codex_sign_in.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "common/testing/source_file.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using common::async::CancellationToken;
using common::async::Task;

constexpr std::string_view kAuthUrl = "https://auth.openai.com/oauth/authorize?client_id=app";
constexpr std::string_view kLoginStartLine = R"({"id":2,"method":"account/login/start","params":{"type":"chatgpt"}})";
constexpr std::string_view kAccountReadLine = R"({"id":3,"method":"account/read","params":{}})";
constexpr std::string_view kLoginCancelLine = R"({"id":3,"method":"account/login/cancel","params":{"loginId":"L1"}})";

bj::value json(std::string_view text) { return bj::parse(text); }

/// Records the link it is handed; fires the sign-in's token when told to.
class RecordingReporter final : public SignInUrlReporter {
 public:
  RecordingReporter(std::vector<std::string>& urls, std::optional<CancellationToken> cancel)
      : urls_(urls), cancel_(std::move(cancel)) {}
  Task<void> await_codex_sign_in_url(std::string url) override {
    urls_.push_back(std::move(url));
    if (cancel_) cancel_->cancel();
    co_return;
  }

 private:
  std::vector<std::string>& urls_;
  std::optional<CancellationToken> cancel_;
};

/// The scripted app server (sign_in_server.py) installed as a program in a
/// scratch folder, with its script and the log of every line it read.
class CodexSignInTest : public common::async::testing::AsyncTest {
 protected:
  CodexSignInTest() {
    // A server that ended is a failed write, not the end of the test.
    std::signal(SIGPIPE, SIG_IGN);
    std::string pattern = (fs::temp_directory_path() / "codex-sign-in-XXXXXX").string();
    scratch_ = ::mkdtemp(pattern.data());
    const fs::path server = fs::absolute(common::testing::source_file("providers/codex/tests/sign_in_server.py"));
    std::ofstream(scratch_ / "codex") << "#!/bin/sh\nexec python3 '" << server.string() << "' '"
                                      << (scratch_ / "script.json").string() << "' \"$@\"\n";
    fs::permissions(scratch_ / "codex", fs::perms::owner_all);
  }
  ~CodexSignInTest() override { fs::remove_all(scratch_); }

  /// Writes the script: what the server does on each method.
  void script(bj::object on) {
    if (!on.contains("account/read")) on["account/read"] = json(R"([{"reply": {"account": null}}])");
    bj::object script;
    script["log"] = (scratch_ / "log.jsonl").string();
    script["on"] = std::move(on);
    std::ofstream(scratch_ / "script.json") << bj::serialize(script);
  }

  /// The lines the server read, as read.
  std::vector<std::string> lines() const {
    std::vector<std::string> read;
    std::ifstream log(scratch_ / "log.jsonl");
    for (std::string line; std::getline(log, line);) read.push_back(line);
    return read;
  }

  /// Runs one sign-in; `cancel_on_link` fires its token as the link is handed over.
  std::expected<CodexAccountSummary, ProviderError> sign_in(bool cancel_on_link = false,
                                                             std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    CodexServerOptions options = default_codex_server_options();
    options.executable = (scratch_ / "codex").string();
    CancellationToken cancel;
    auto reporter = std::make_unique<RecordingReporter>(urls, cancel_on_link ? std::optional(cancel) : std::nullopt);
    return runtime.block_on(codex_sign_in(std::move(reporter), timeout, std::move(options), cancel));
  }

  std::vector<std::string> urls;

 private:
  fs::path scratch_;
};

bj::object start_reply(bj::array after) {
  bj::array actions;
  actions.push_back(json(R"({"reply": {"type": "chatgpt", "loginId": "L1", "authUrl": "https://auth.openai.com/oauth/authorize?client_id=app"}})"));
  for (auto& action : after) actions.push_back(std::move(action));
  bj::object on;
  on["account/login/start"] = std::move(actions);
  return on;
}

bj::value completed(std::string_view params) {
  return json(std::string(R"({"send": {"method": "account/login/completed", "params": )") + std::string(params) + "}}");
}

TEST_F(CodexSignInTest, ASignInHandsOverTheLinkIgnoresOtherLoginsAndReadsTheAccount) {
  bj::object on = start_reply(bj::array{json(R"({"send": {"method": "account/login/progress", "params": {}}})"),
                                        completed(R"({"loginId": "L2", "success": false, "error": "other"})"),
                                        completed(R"({"loginId": "L1", "success": true, "error": null})")});
  on["account/read"] = json(R"([{"reply": {"account": {"type": "chatgpt", "email": "a@b.c"}, "requiresOpenaiAuth": false}}])");
  script(std::move(on));

  auto summary = sign_in();

  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->account_type, "chatgpt");
  EXPECT_EQ(summary->requires_openai_auth, false);
  EXPECT_EQ(summary->raw.at("account").at("email"), "a@b.c");
  EXPECT_EQ(urls, std::vector<std::string>{std::string(kAuthUrl)});
  const auto read = lines();
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[1], R"({"method":"initialized","params":{}})");
  EXPECT_EQ(read[2], kLoginStartLine);
  EXPECT_EQ(read[3], kAccountReadLine);
}

TEST_F(CodexSignInTest, AFailedWaitReportsWhyAndCancelsTheServersLogin) {
  std::string cut_reason;
  for (int i = 0; i < 1000; ++i) cut_reason += "\xc3\xa9";  // é, two bytes each
  struct Case {
    std::string name;
    bj::array after;
    std::uint8_t kind;
    std::string message;
    bool cancels;
  };
  const std::vector<Case> cases = {
      {"failed with a reason", {completed(R"({"loginId": "L1", "success": false, "error": "Port busy."})")},
       kProviderErrorSignIn, "Codex sign-in failed: Port busy.", true},
      {"no success and no reason", {completed(R"({"loginId": "L1", "error": 5})")}, kProviderErrorSignIn,
       "Codex sign-in failed: Sign-in did not complete.", true},
      {"a reason cut to 300 code points",
       {completed(std::string(R"({"loginId": "L1", "success": "yes", "error": ")") + cut_reason + "\"}")},
       kProviderErrorSignIn, "Codex sign-in failed: " + cut_reason.substr(0, 600), true},
      {"no outcome in time", {}, kProviderErrorTimeout, "Sign-in timed out.", true},
      {"the server ends", {json(R"({"exit": 0})")}, kProviderErrorEnded, "Codex App Server exited.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(start_reply(c.after));
    const auto before = lines().size();
    auto result = sign_in(false, c.name == "no outcome in time" ? std::chrono::milliseconds(300) : std::chrono::seconds(30));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message, c.message);
    const auto read = lines();
    ASSERT_GE(read.size(), before + 3);
    EXPECT_EQ(read[before + 2], kLoginStartLine);
    const bool cancelled = read.size() > before + 3 && read[before + 3] == kLoginCancelLine;
    EXPECT_EQ(cancelled, c.cancels);
    EXPECT_EQ(read.size(), before + (c.cancels ? 4 : 3));
  }
}

TEST_F(CodexSignInTest, AStartWithoutALoginIdTakesAnyCompletionAndCancelsNothing) {
  for (std::string_view params : {R"({"success": false, "error": "denied"})", R"({"loginId": 7, "success": false, "error": "denied"})",
                                  R"({"loginId": "", "success": false, "error": "denied"})"}) {
    SCOPED_TRACE(params);
    bj::object on;
    on["account/login/start"] = bj::array{
        json(R"({"reply": {"authUrl": "https://auth.openai.com/oauth/authorize?client_id=app"}})"),
        completed(R"({"loginId": "L9", "success": true})"), completed(params)};
    script(std::move(on));
    const auto before = lines().size();
    auto result = sign_in();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Codex sign-in failed: denied");
    EXPECT_EQ(lines().size(), before + 3) << "no cancel without a login id";
  }
}

TEST_F(CodexSignInTest, AStartReplyWithoutAnAcceptableLinkFailsBeforeTheLinkIsHandedOver) {
  struct Case {
    std::string_view reply;
    std::uint8_t kind;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"reply": {"loginId": "L1"}})", kProviderErrorProtocol, kCodexNoSignInUrlText},
      {R"({"reply": {"loginId": "L1", "authUrl": 7}})", kProviderErrorProtocol, kCodexNoSignInUrlText},
      {R"({"reply": null})", kProviderErrorProtocol, kCodexNoSignInUrlText},
      {R"({"reply": {"authUrl": "ftp://auth.openai.com/x"}})", kProviderErrorProtocol, kCodexUnexpectedSignInUrlText},
      {R"({"reply": {"authUrl": "https://me@auth.openai.com/x"}})", kProviderErrorProtocol,
       kCodexUnexpectedSignInUrlText},
      {R"({"reply": {"authUrl": "http://example.com/x"}})", kProviderErrorProtocol, kCodexUnexpectedSignInUrlText},
      {R"({"error": {"code": -32600, "message": "login server busy"}})", kProviderErrorRequest,
       "account/login/start: login server busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    bj::object on;
    on["account/login/start"] = bj::array{json(c.reply)};
    script(std::move(on));
    auto result = sign_in();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_TRUE(urls.empty());
  }
}

TEST_F(CodexSignInTest, ALoopbackLinkPassesThisCheckAndReachesTheReporter) {
  bj::object on;
  on["account/login/start"] = bj::array{json(R"({"reply": {"loginId": "L1", "authUrl": "http://127.0.0.1:1455/x"}})"),
                                         completed(R"({"loginId": "L1", "success": true})")};
  script(std::move(on));
  ASSERT_TRUE(sign_in());
  EXPECT_EQ(urls, std::vector<std::string>{"http://127.0.0.1:1455/x"});
}

TEST_F(CodexSignInTest, AServerRequestDuringTheWaitIsRefusedAndTheWaitGoesOn) {
  bj::object on = start_reply(bj::array{
      json(R"({"send": {"id": "r1", "method": "item/commandExecution/requestApproval", "params": {}}})"),
      json(R"({"await": "r1"})"), completed(R"({"loginId": "L1", "success": true})")});
  script(std::move(on));
  ASSERT_TRUE(sign_in());
  const auto read = lines();
  ASSERT_GE(read.size(), 4u);
  EXPECT_EQ(read[3],
            R"({"id":"r1","error":{"code":-32000,"message":"Unsupported Codex request: item/commandExecution/requestApproval"}})");
  EXPECT_EQ(read.back(), kAccountReadLine);
}

TEST_F(CodexSignInTest, ATokenFiredWhileTheCompletionIsQueuedWinsAndStillCancelsTheLogin) {
  // The completion is written before the start's reply, so it is queued by
  // the time the link is handed over and the token fires.
  bj::object on;
  on["account/login/start"] = bj::array{
      completed(R"({"loginId": "L1", "success": true})"),
      json(R"({"reply": {"loginId": "L1", "authUrl": "https://auth.openai.com/oauth/authorize?client_id=app"}})")};
  on["account/login/cancel"] = json(R"([{"reply": {}}])");
  script(std::move(on));
  auto result = sign_in(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, kProviderErrorCancelled);
  EXPECT_EQ(result.error().message, kSignInCancelledText);
  const auto read = lines();
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[3], kLoginCancelLine);
}

TEST(CodexLoginEvents, ACompletionCountsForItsLoginOnly) {
  auto notification = [](std::string_view params) {
    return CodexEvent{.kind = CodexEvent::Kind::Notification, .method = "account/login/completed", .id = nullptr,
                      .params = json(params), .message = {}};
  };
  struct Case {
    CodexEvent event;
    std::string_view login_id;
    std::optional<std::string> outcome;  // none: keep waiting; "": success
  };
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
  auto empty = read_account_summary(json(R"({"account": null, "requiresOpenaiAuth": "yes"})"));
  EXPECT_FALSE(empty.account_type);
  EXPECT_FALSE(empty.requires_openai_auth);
  EXPECT_EQ(empty.raw, json(R"({"account": null, "requiresOpenaiAuth": "yes"})"));
  EXPECT_FALSE(read_account_summary(json("7")).account_type);
}

}  // namespace
}  // namespace brackmoor::providers
