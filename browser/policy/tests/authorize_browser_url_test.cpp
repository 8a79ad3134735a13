// Whether a chat's browser session may open an address: the local-preview
// question, its answers, the app's state after it and the policy's refusals
// in the words the user reads.
#include "browser/policy/authorize_browser_url.h"
#include "browser/policy/evaluate_url_policy.h"
#include "browser/policy/tests/support/policy_test_support.h"
#include "browser/policy/url_policy.h"
#include "common/async/race.h"
#include "common/async/tests/support/async_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::browser {
namespace {

using common::CoreError;
using common::Status;
using common::async::CancellationToken;
using common::async::Notifier;
using common::async::Task;
using common::async::testing::AsyncTest;
using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::start_here;
using testing::TableResolver;

// Runs authorize_browser_url to its end and compares three things: the status it returns, the
// questions it put to the chat and the grants left in the policy. The fixture supplies the caller,
// the app's gates and a policy over a table of names. Its callbacks read answer, hold, locked and
// closing when they are called, so a test may change these after building the caller or even while
// a question is open. Grants and recorded questions pile up within a test, so the order of its
// requests matters.
constexpr const char* kDetail =
    "Allow this chat to view http://127.0.0.1:3000? This grants only this exact origin for this browser session.";

class AuthorizeBrowserUrlTest : public AsyncTest {
 public:
  // A chat at `access` whose questions are recorded and answered `answer`;
  // with `hold`, each question waits for `release` first.
  AuthorizeCaller chat(std::string access) {
    // The token is copied in here, so a test that replaces the fixture's cancel must do it before
    // calling chat. Cancelling through the fixture later relies on the copy sharing its state.
    AuthorizeCaller caller;
    caller.chat_id = "chat-1";
    caller.path = "/work/project";
    caller.access = std::move(access);
    caller.cancel = cancel;
    caller.request_approval = [this](PreviewApproval question, CancellationToken scope) -> Task<bool> {
      // Recorded before any wait or answer, so a question that is declined or cut short still
      // counts.
      questions.push_back(std::move(question));
      if (hold) {
        asked_and_waiting = true;
        // Waits on the release and the question's scope together, so that a cancelled question can
        // end without being released.
        co_await common::async::detail::first_or_stop(release.wait(), scope.wait_quietly());
        asked_and_waiting = false;
      }
      // Read after the wait, so the value at the time of release is the one that counts.
      co_return answer;
    };
    return caller;
  }
  AppGates gates() {
    // Both gates read the fixture's flags at the time of the call, which lets a case close or lock
    // the app after the request has begun.
    return {.closing = [this] { return closing.load(); },
            .lock_refusal = [this]() -> std::optional<std::string> {
              // An empty result means the lock raises no objection; a text is the refusal the user
              // gets.
              if (!locked) return std::nullopt;
              return "Wrenhollow is locked. Unlock it to continue.";
            }};
  }
  // An empty caller stands for the desktop, which has no chat to ask.
  Status authorize(std::string url, std::optional<AuthorizeCaller> caller) {
    return run(authorize_browser_url(policy, std::move(url), std::move(caller), gates()));
  }
  // Reports preview grants alone: an origin let in through allow_configured_origin still reads
  // false here.
  bool granted(std::string_view origin) const { return policy->lookup_origin_grants(origin).granted; }

  std::shared_ptr<TableResolver> resolver = std::make_shared<TableResolver>();
  // Must stay below resolver, since members are initialised in the order they are declared.
  std::shared_ptr<UrlPolicy> policy = new_browser_policy(resolver);
  CancellationToken cancel;
  std::vector<PreviewApproval> questions;
  bool answer = true;
  bool hold = false;
  std::atomic<bool> asked_and_waiting{false};
  Notifier release;
  std::atomic<bool> closing{false};
  std::atomic<bool> locked{false};
};

// Wraps a policy reason in the full sentence, so an ftp address reads "blocked by browser settings
// (URL protocol is not allowed)".
std::string blocked(std::string_view reason) {
  return "This address is blocked by browser settings (" + std::string(reason) +
         "). Local development URLs need an exact origin in Configure \u2192 Browser.";
}

TEST_F(AuthorizeBrowserUrlTest, TheDesktopIsGrantedALoopbackOriginWithoutAQuestion) {
  EXPECT_TRUE(authorize("http://127.0.0.1:3000/index.html", std::nullopt));
  EXPECT_TRUE(granted("http://127.0.0.1:3000"));
  EXPECT_TRUE(questions.empty());
  // The grant is that origin only.
  EXPECT_FALSE(granted("http://127.0.0.1:3001"));
}

TEST_F(AuthorizeBrowserUrlTest, AWorkspaceChatIsAskedOnceForTheExactOrigin) {
  EXPECT_TRUE(authorize("http://127.0.0.1:3000/app?x=1", chat("workspace")));
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].chat_id, "chat-1");
  EXPECT_EQ(questions[0].title, "Open local project preview");
  // The address had the path /app and a query, but the question shows the bare origin, which is
  // also what gets granted.
  EXPECT_EQ(questions[0].detail, kDetail);
  EXPECT_EQ(questions[0].path, "/work/project");
  EXPECT_TRUE(granted("http://127.0.0.1:3000"));
  // Granted now: later requests for the origin pass without a question.
  EXPECT_TRUE(authorize("http://127.0.0.1:3000/other", chat("ask")));
  // Still one, although the second request came from a caller with other access: the grant sits in
  // the policy and not with the caller.
  EXPECT_EQ(questions.size(), 1u);
}

TEST_F(AuthorizeBrowserUrlTest, AFullAccessChatOrAConfiguredOriginIsNotAsked) {
  // Full access replaces the question, not the grant, which is still recorded for the origin.
  EXPECT_TRUE(authorize("http://[::1]:5173/", chat("full")));
  EXPECT_TRUE(granted("http://[::1]:5173"));
  ASSERT_TRUE(policy->allow_configured_origin("http://127.0.0.1:8080"));
  // A private address that is not loopback passes once configured; without that, the refusal test
  // below sees it blocked.
  ASSERT_TRUE(policy->allow_configured_origin("http://192.168.1.20"));
  EXPECT_TRUE(authorize("http://127.0.0.1:8080/", chat("read")));
  EXPECT_TRUE(authorize("http://192.168.1.20/", chat("workspace")));
  EXPECT_TRUE(questions.empty());
  // Passing by configuration adds no preview grant.
  EXPECT_FALSE(granted("http://127.0.0.1:8080"));
}

TEST_F(AuthorizeBrowserUrlTest, ADeclinedQuestionGrantsNothingAndAsksAgainNextTime) {
  answer = false;
  EXPECT_EQ(authorize("http://127.0.0.1:3000/", chat("workspace")),
            std::unexpected(CoreError::invalid("Local preview origin access was declined.")));
  EXPECT_FALSE(granted("http://127.0.0.1:3000"));
  answer = true;
  EXPECT_TRUE(authorize("http://127.0.0.1:3000/", chat("ask")));
  // The refusal was not remembered, so the second request asked again and could be accepted.
  EXPECT_EQ(questions.size(), 2u);
  EXPECT_TRUE(granted("http://127.0.0.1:3000"));
}

TEST_F(AuthorizeBrowserUrlTest, TheAppsStateAfterTheAnswerDecides) {
  // Keeps the question open long enough for the state to change between asking and answering.
  hold = true;
  struct Case {
    std::function<void(AuthorizeBrowserUrlTest&)> meanwhile;
    CoreError error;
  };
  const Case kCases[] = {
      {[](AuthorizeBrowserUrlTest& t) { t.cancel.cancel("Stopped by you."); },
       CoreError::cancelled("Stopped by you.")},
      {[](AuthorizeBrowserUrlTest& t) { t.locked = true; },
       CoreError::service("Wrenhollow is locked. Unlock it to continue.")},
      {[](AuthorizeBrowserUrlTest& t) { t.closing = true; }, CoreError::invalid("The app is closing.")},
  };
  // One address can serve every case because no case leaves a grant; with one, the next request
  // would skip the question and the wait for it would fail.
  const std::string url = "http://localhost:3000/";
  for (const auto& c : kCases) {
    // The first case cancels the token, so the later ones need a new one. The notifier is replaced
    // too, as a notification nobody consumed would release the next question early.
    cancel = CancellationToken();
    release = Notifier();
    locked = false;
    closing = false;
    // The lambda's captures live in a temporary that lasts until run returns, so the coroutine can
    // use them across its suspensions.
    run([&]() -> Task<void> {
      auto pending = co_await start_here(authorize_browser_url(policy, url, chat("workspace"), gates()));
      // The change must come after the question is open, or the case would test the checks made
      // before asking.
      CO_ASSERT_TRUE(co_await eventually([&] { return asked_and_waiting.load(); }));
      c.meanwhile(*this);
      // Stored when the question has not begun to wait yet.
      release.notify_one();
      const auto refused = co_await finish(pending);
      // The answer given is still true, so the refusal comes from the state of the app or the
      // token.
      EXPECT_EQ(refused, std::unexpected(c.error));
    }());
    EXPECT_FALSE(granted("http://localhost:3000"));
  }
}

TEST_F(AuthorizeBrowserUrlTest, PolicyRefusalsNameTheirReasonWithoutALookup) {
  struct Case {
    const char* url;
    UrlPolicyError reason;
  };
  constexpr Case kCases[] = {
      {"http://app.local/", UrlPolicyError::PrivateHostname},
      {"ftp://example.com/", UrlPolicyError::Protocol},
      {"http://192.168.1.20/", UrlPolicyError::BlockedAddress},
      {"http://[::ffff:127.0.0.1]/", UrlPolicyError::BlockedAddress},
      {"http://u:p@127.0.0.1:8000/", UrlPolicyError::Credentials},
  };
  for (const auto& c : kCases) {
    // Through the desktop and through a chat alike, without a question.
    EXPECT_EQ(authorize(c.url, std::nullopt),
              std::unexpected(CoreError::invalid(blocked(fmt_url_policy_error(c.reason)))))
        << c.url;
    EXPECT_EQ(authorize(c.url, chat("workspace")),
              std::unexpected(CoreError::invalid(blocked(fmt_url_policy_error(c.reason)))))
        << c.url;
  }
  EXPECT_TRUE(questions.empty());
}

}  // namespace
}  // namespace brackmoor::browser
