#include "engine/codex_sign_in/codex_sign_in_unit.h"

#include "app-core/core/app_core.h"
#include "app-core/core/native_service_handler.h"
#include "app-core/core/tests/support/core_test.h"
#include "app-core/core/tests/support/quiet_chain_end.h"
#include "engine/codex_sign_in/tests/support/sign_in_test_support.h"
#include "services/lock/app_lock.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

namespace brackmoor::engine::codex_sign_in_unit {
namespace {

using common::CoreError;
using namespace testing;


/// One request the actions sent out of the engine: to the shell, the chain or a listed browser.
struct Sent {
  std::string to;
  std::string method;
  bj::value args;
};

/// Records every request leaving the actions and answers as told.
struct Outside {
  std::mutex mutex;  // guards sent and the answers
  std::vector<Sent> sent;
  std::optional<CoreError> shell_refusal;
  std::optional<CoreError> browser_refusal;

  void record(Sent request) {
    std::lock_guard lock(mutex);
    sent.push_back(std::move(request));
  }
  std::vector<Sent> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(sent, {});
  }
};

/// The chain's end as far as these actions reach it: it records and answers.
class RecordingChain final : public core::testing::QuietChainEnd {
 public:
  explicit RecordingChain(std::shared_ptr<Outside> outside) : outside_(std::move(outside)) {}
  Task<Result<core::HostActionOutcome>> handle_native_action(std::string method, bj::object args,
                                                             core::HostActionContext) override {
    outside_->record({"chain", method, bj::value(std::move(args))});
    co_return core::HostActionOutcome{.value = bj::parse(R"({"opened":"by the platform"})"), .effects = {}};
  }

 private:
  std::shared_ptr<Outside> outside_;
};

/// The registration over a real core, with the Codex side scripted and the
/// world outside the engine recorded.
class SignInPagesTest : public core::testing::CoreTest {
 protected:
  SignInPagesTest() {
    core = open();
    (void)cell->bind_application_core(core);
    CodexSignInParts parts;
    parts.core_cell = cell;
    parts.is_app_locked = [this] { return locked.load(); };
    parts.emit_event = events.sink();
    parts.send_host_request = [outside = outside](std::string method, bj::value args,
                                                  core::CancelHandle) -> Task<Result<bj::value>> {
      outside->record({"shell", method, std::move(args)});
      if (outside->shell_refusal) co_return std::unexpected(*outside->shell_refusal);
      co_return bj::value(nullptr);
    };
    parts.chain = std::make_shared<RecordingChain>(outside);
    parts.open_in_login_browser = [outside = outside](std::string url, std::string browser, std::string host,
                                                      core::CancelHandle) -> Task<common::Status> {
      bj::object args;
      args["url"] = url;
      args["browserId"] = browser;
      args["host"] = host;
      outside->record({"browser", "open", bj::value(std::move(args))});
      if (outside->browser_refusal) co_return std::unexpected(*outside->browser_refusal);
      co_return common::Status{};
    };
    parts.sign_in = sign_in.runner();
    parts.clock = clock;
    unit = make_codex_sign_in_unit(std::move(parts));
  }

  /// The registration gone, its service aborts every attempt; none outlives the fixture.
  ~SignInPagesTest() override {
    unit = core::Unit{};
    EXPECT_TRUE(sign_in.wait_all_ended());
  }

  /// Runs the host method `name` as the host would.
  Result<bj::value> call(std::string_view name, std::string_view args) {
    for (const core::HostMethodRow& row : unit.host_methods) {
      if (row.name != name) continue;
      auto outcome = run(row.handler(bj::parse(args).as_object(), core::HostActionContext{}));
      if (!outcome) return std::unexpected(outcome.error());
      EXPECT_TRUE(outcome->effects.empty());
      return std::move(outcome->value);
    }
    ADD_FAILURE() << "no row " << name;
    return std::unexpected(CoreError::invalid("no row"));
  }

  std::string refusal(std::string_view name, std::string_view args) {
    auto answer = call(name, args);
    if (answer) {
      ADD_FAILURE() << name << " answered " << bj::serialize(*answer);
      return {};
    }
    return answer.error().display();
  }

  /// A pending attempt whose link is out; its id.
  std::string pending_attempt() {
    sign_in.plan(report_until_cancelled(std::string(kSignInUrl)));
    auto started = call("codex-login", R"({"kind":"codex","name":"Codex"})");
    if (!started) {
      ADD_FAILURE() << started.error().display();
      return {};
    }
    return std::string(started->at("attemptId").as_string());
  }

  std::shared_ptr<core::AppCore> core;
  std::shared_ptr<core::CoreHandleCell> cell = std::make_shared<core::CoreHandleCell>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScriptedSignIn sign_in;
  RecordedEvents events;
  std::shared_ptr<Outside> outside = std::make_shared<Outside>();
  std::atomic<bool> locked{false};
  core::Unit unit;
};

TEST_F(SignInPagesTest, TheFourMethodsAreRowsGatedByTheLock) {
  std::vector<std::string_view> names;
  for (const core::HostMethodRow& row : unit.host_methods) {
    names.push_back(row.name);
    EXPECT_EQ(row.gates.lock, core::LockGate::Refused);
    EXPECT_EQ(row.reach, core::HostMethodReach::Window);
    EXPECT_FALSE(row.placeholder);
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"codex-login", "codex-login-open", "codex-login-copy",
                                                  "openrouter-credits-open"}));
  EXPECT_TRUE(unit.hooks.lock);
  EXPECT_TRUE(unit.hooks.shutdown);
}

TEST_F(SignInPagesTest, ADraftIsCheckedAsAProviderEditBeforeAnythingStarts) {
  EXPECT_EQ(refusal("codex-login", R"({"kind":"ollama","url":"http://127.0.0.1:9/"})"),
            kChooseCodexConnectionText);
  EXPECT_EQ(refusal("codex-login", R"({"kind":"no-such-kind"})"), "Unknown provider type.");
  locked = true;
  EXPECT_EQ(refusal("codex-login", R"({"kind":"codex"})"), common::kLockedText);
  locked = false;
  EXPECT_EQ(sign_in.calls(), 0u);

  const std::string id = pending_attempt();
  const auto call = sign_in.call(0);
  EXPECT_EQ(call->options.codex_home, data.path() / "codex") << "the provider edit's own private home";
  EXPECT_FALSE(call->options.executable);
  EXPECT_FALSE(id.empty());
}

TEST_F(SignInPagesTest, TheLinkIsCopiedOpenedOrHandedToTheListedBrowser) {
  const std::string id = pending_attempt();
  const std::string with_id = R"({"attemptId":")" + id + "\"";

  EXPECT_EQ(call("codex-login-copy", with_id + "}"), bj::parse(R"({"copied":true})"));
  EXPECT_EQ(call("codex-login-open", with_id + R"(,"browserId":"default"})"), bj::parse(R"({"opened":true})"));
  EXPECT_EQ(call("codex-login-open", with_id + R"(,"browserId":"firefox"})"),
            bj::parse(R"({"opened":"by the platform"})"));
  (void)call("codex-login-open", with_id + "}");
  (void)call("codex-login-open", with_id + R"(,"browserId":7})");
  const auto sent = outside->taken();
  ASSERT_EQ(sent.size(), 5u);
  const std::string url(kSignInUrl);
  EXPECT_EQ(sent[0].to + " " + sent[0].method + " " + bj::serialize(sent[0].args),
            "shell clipboard " + std::string(R"({"text":")") + url + "\"}");
  EXPECT_EQ(sent[1].to + " " + sent[1].method + " " + bj::serialize(sent[1].args),
            "shell open-external " + std::string(R"({"url":")") + url + "\"}");
  EXPECT_EQ(sent[2].to + " " + sent[2].method + " " + bj::serialize(sent[2].args),
            "chain core:open-login-browser " + std::string(R"({"url":")") + url + R"(","browserId":"firefox"})");
  EXPECT_EQ(bj::serialize(sent[3].args), R"({"url":")" + url + R"(","browserId":null})");
  EXPECT_EQ(bj::serialize(sent[4].args), R"({"url":")" + url + R"(","browserId":7})");

  // The shell's refusal is the answer; the link stays for the next try.
  outside->shell_refusal = CoreError::invalid("Native desktop host disconnected.");
  EXPECT_EQ(refusal("codex-login-copy", with_id + "}"), "Native desktop host disconnected.");
  outside->shell_refusal.reset();
  EXPECT_EQ(call("codex-login-copy", with_id + "}"), bj::parse(R"({"copied":true})"));
}

TEST_F(SignInPagesTest, NoLinkMeansNoRequestLeavesTheEngine) {
  EXPECT_EQ(refusal("codex-login-copy", R"({"attemptId":"a"})"), kLinkExpiredText);
  const std::string id = pending_attempt();
  for (std::string_view args : {R"({})", R"({"attemptId":7,"browserId":"default"})",
                                R"({"attemptId":"","browserId":"default"})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(refusal("codex-login-open", args), kLinkExpiredText);
    EXPECT_EQ(refusal("codex-login-copy", args), kLinkExpiredText);
  }
  locked = true;
  EXPECT_EQ(refusal("codex-login-copy", R"({"attemptId":")" + id + "\"}"), common::kLockedText);
  locked = false;
  clock->advance(kSignInLinkLifetime);
  EXPECT_EQ(refusal("codex-login-open", R"({"attemptId":")" + id + R"(","browserId":"default"})"), kLinkExpiredText);
  EXPECT_TRUE(outside->taken().empty());
}

TEST_F(SignInPagesTest, TheOpenRouterPagesOpenInTheDefaultOrAListedBrowser) {
  struct Case {
    std::string_view args;
    std::string answer;  // the answer's JSON text, or the refusal's text
    std::string sent;    // what left the engine, if anything
  };
  const std::string locked_text(services::kAppLockedText);
  const Case cases[] = {
      {R"({"page":"credits","browserId":"default"})", R"({"opened":true})",
       R"(shell open-external {"url":"https://openrouter.ai/settings/credits"})"},
      {R"({"page":"management-keys","browserId":"default"})", R"({"opened":true})",
       R"(shell open-external {"url":"https://openrouter.ai/settings/management-keys"})"},
      {R"({"page":"credits","browserId":"firefox"})", R"({"opened":true})",
       R"(browser open {"url":"https://openrouter.ai/settings/credits","browserId":"firefox","host":"openrouter.ai"})"},
      {R"({"page":"keys"})", std::string(kUnknownOpenRouterPageText), ""},
      {R"({"page":7,"browserId":"default"})", std::string(kUnknownOpenRouterPageText), ""},
      {R"({"page":"credits"})", std::string(kChooseBrowserText), ""},
      {R"({"page":"credits","browserId":""})", std::string(kChooseBrowserText), ""},
      {R"({"page":"credits","browserId":false})", std::string(kChooseBrowserText), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto answer = call("openrouter-credits-open", c.args);
    EXPECT_EQ(answer ? bj::serialize(*answer) : answer.error().display(), c.answer);
    const auto sent = outside->taken();
    if (c.sent.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].to + " " + sent[0].method + " " + bj::serialize(sent[0].args), c.sent);
    }
  }

  outside->browser_refusal = CoreError::service("This browser was moved or removed.");
  EXPECT_EQ(refusal("openrouter-credits-open", R"({"page":"credits","browserId":"firefox"})"),
            "This browser was moved or removed.");
  locked = true;
  auto while_locked = call("openrouter-credits-open", R"({"page":"credits","browserId":"firefox"})");
  ASSERT_FALSE(while_locked);
  EXPECT_EQ(while_locked.error(), CoreError::service(locked_text));
  EXPECT_EQ(outside->taken().size(), 1u) << "the lock is checked before the browser";
}

TEST_F(SignInPagesTest, TheLockAndTheShutdownStopThePendingAttemptWithoutAnEvent) {
  const std::string first = pending_attempt();
  EXPECT_TRUE(run(unit.hooks.lock()));
  EXPECT_TRUE(sign_in.call(0)->ended);
  EXPECT_EQ(refusal("codex-login-copy", R"({"attemptId":")" + first + "\"}"), kLinkExpiredText);

  const std::string second = pending_attempt();
  run(unit.hooks.shutdown());
  EXPECT_TRUE(sign_in.call(1)->ended);
  EXPECT_EQ(refusal("codex-login-copy", R"({"attemptId":")" + second + "\"}"), kLinkExpiredText);
  EXPECT_TRUE(events.events().empty());
}

}  // namespace
}  // namespace brackmoor::engine::codex_sign_in_unit
