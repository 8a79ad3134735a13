/*
 * Tests the sign-in service through its start, link and stop functions, over a clock moved by
 * hand, a scripted Codex side and recorded events. A test queues a plan before the start that will
 * run it. Starts run on strands of their own, so the test thread waits on futures, or until the
 * service sleeps on the clock, before it moves time. The slot holds at most one attempt, and the
 * cases check what fills it, what empties it and whether an event is sent.
 */
#include "engine/codex_sign_in/codex_sign_in_service.h"

#include "common/async/tests/support/async_test_support.h"
#include "engine/codex_sign_in/tests/support/sign_in_test_support.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <stdexcept>

namespace brackmoor::engine::codex_sign_in_unit {
namespace {

using common::CoreError;
using common::CoreErrorKind;
using common::async::Notifier;
using namespace std::chrono_literals;
using namespace testing;

// A second link that the service accepts, so that two attempts can be told apart by their URLs.
constexpr std::string_view kOtherUrl = "https://auth.openai.com/oauth/authorize?client_id=other";

// A provider the service accepts. Its command becomes the executable and its "codexHome" the Codex
// home, as the first test checks; another test changes one field to get a refusal.
core::Provider codex_provider() {
  core::Provider provider;
  provider.id = "p1";
  provider.kind = "codex";
  provider.protocol = "codex";
  provider.command = "/opt/codex/bin/codex";
  provider.extra["codexHome"] = "/data/codex";
  return provider;
}

/// A service over a clock moved by hand and a scripted Codex side.
class SignInServiceTest : public common::async::testing::AsyncTest {
 protected:
  // The unlock check is called from the service's coroutines while the test thread changes the
  // lock, so it reads atomics. The counter stands first in the condition, so a call is counted
  // even while locked is set.
  SignInServiceTest() {
    service = new_codex_sign_in_service(SignInServiceParts{
        .unlocked = [this] { return unlocked_calls++ < lock_after_calls && !locked; },
        .emit_event = events.sink(),
        .sign_in = sign_in.runner(),
        .clock = clock});
  }

  /// The service gone, every attempt is aborted; none outlives the fixture.
  ~SignInServiceTest() override {
    service.reset();
    // Waited for here, before the members are destroyed, because an attempt still running would go
    // on using the script and the events.
    EXPECT_TRUE(sign_in.wait_all_ended());
  }

  /// Starts an attempt on a strand of its own; the future holds its answer.
  std::future<Result<bj::value>> start(core::Provider provider = codex_provider(),
                                       core::CancelHandle scope = core::new_cancel_scope()) {
    return boost::asio::co_spawn(runtime.make_strand(), start_codex_sign_in(service, std::move(provider), scope),
                                 boost::asio::use_future);
  }

  /// The answer of a start that must succeed: its attempt id.
  std::string started(std::future<Result<bj::value>>& answer) {
    // The bound turns a start that hangs into a failed test instead of a blocked one. The empty id
    // returned then matches no attempt.
    if (answer.wait_for(common::async::testing::kWaitBound) != std::future_status::ready) {
      ADD_FAILURE() << "the start did not answer";
      return {};
    }
    // get() empties the future, so an answer can be read once, by started or by refused.
    auto value = answer.get();
    if (!value) {
      ADD_FAILURE() << value.error().display();
      return {};
    }
    EXPECT_EQ(value->at("started"), true);
    return std::string(value->at("attemptId").as_string());
  }

  /// The refusal of a start that must fail.
  CoreError refused(std::future<Result<bj::value>>& answer) {
    if (answer.wait_for(common::async::testing::kWaitBound) != std::future_status::ready) {
      ADD_FAILURE() << "the start did not answer";
      return CoreError::invalid("");
    }
    auto value = answer.get();
    if (value) {
      ADD_FAILURE() << "started: " << bj::serialize(*value);
      return CoreError::invalid("");
    }
    return value.error();
  }

  /// The link's answer: the URL or the refusal's text.
  std::string link(std::string_view attempt_id) {
    // Puts URL and refusal into one string, so a single comparison covers both outcomes.
    auto url = codex_sign_in_link(*service, attempt_id);
    return url ? *url : url.error().display();
  }

  /// The id of the attempt in the slot, if any.
  std::optional<std::string> pending_id() {
    // Read under the slot's lock, because an attempt can end on another thread at the same time;
    // the id is copied out before the lock is released.
    auto held = service->slot().lock();
    if (!*held) return std::nullopt;
    return (*held)->attempt_id;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScriptedSignIn sign_in;
  RecordedEvents events;
  std::atomic<bool> locked{false};
  /// The unlock check answers locked from this many calls on.
  std::atomic<int> lock_after_calls{1'000'000};
  std::atomic<int> unlocked_calls{0};
  // Its functions refer to the members above, so it must be gone before they are. The destructor
  // resets it first.
  CodexSignInServicePtr service;
};

// The plan reports its link and then holds until finish is notified, so the attempt stays pending
// while the clock moves past the link's life.
TEST_F(SignInServiceTest, AStartAnswersWithTheAttemptOnceItsLinkIsAcceptedAndTheLinkLivesSixHundredWholeSeconds) {
  Notifier finish;
  sign_in.plan(report_then(std::string(kSignInUrl), finish, signed_in()));
  auto answer = start();
  const std::string id = started(answer);

  // The pattern of a version 4 UUID in lower case: the fixed 4 is the version digit, [89ab] the
  // variant digit.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  const auto call = sign_in.call(0);
  EXPECT_EQ(call->options.executable, "/opt/codex/bin/codex");
  EXPECT_EQ(call->options.codex_home, std::filesystem::path("/data/codex"));
  EXPECT_EQ(call->options.request_timeout, 45s);
  EXPECT_EQ(link(id), kSignInUrl);
  EXPECT_EQ(link(""), kLinkExpiredText);
  // The first 35 of the id's 36 characters: a prefix must not match.
  EXPECT_EQ(link(id.substr(0, 35)), kLinkExpiredText);
  clock->advance(599s);
  EXPECT_EQ(link(id), kSignInUrl);
  clock->advance(999ms);
  EXPECT_EQ(link(id), kSignInUrl) << "599.999 s is 599 whole seconds";
  // 599 s + 999 ms + 1 ms = 600 s, the first age at which the link is refused.
  clock->advance(1ms);
  EXPECT_EQ(link(id), kLinkExpiredText);
  EXPECT_EQ(pending_id(), id) << "an expired link does not end the attempt";

  finish.notify_one();
  ASSERT_TRUE(sign_in.wait_ended(0));
  // The event follows the end of the scripted call as a separate step, so it is polled for rather
  // than expected at once.
  ASSERT_TRUE(run([&]() -> Task<bool> {
    co_return co_await common::async::testing::eventually([&] { return events.events().size() == 1; });
  }()));
  EXPECT_EQ(bj::serialize(events.events()[0]), R"({"type":"login","success":true,"error":null})");
  EXPECT_FALSE(pending_id());
}

TEST_F(SignInServiceTest, AnAttemptStillStartingIsNotReadyAndItsStartWaitsForTheLink) {
  Notifier report;
  sign_in.plan(report_after(report, std::string(kSignInUrl)));
  auto answer = start();
  // Once the service sleeps for kSignInStartWait, the start is waiting for its link and its
  // attempt is already in the slot.
  ASSERT_TRUE(clock->wait_for_sleep(kSignInStartWait));
  const auto id = pending_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(link(*id), kLinkNotReadyText);
  // A wait of zero only asks whether the answer is there; it must not be, since no link was
  // reported.
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  report.notify_one();
  EXPECT_EQ(started(answer), *id);
  EXPECT_EQ(link(*id), kSignInUrl);
}

TEST_F(SignInServiceTest, AStartGivesUpAfterFiftySecondsWithoutALinkAndStopsItsAttempt) {
  sign_in.plan(never_report());
  auto answer = start();
  // The clock may move only after the sleep has begun, or the advance would not count towards the
  // wait.
  ASSERT_TRUE(clock->wait_for_sleep(kSignInStartWait));
  clock->advance(49'999ms);
  // 1 ms short of fifty seconds. The 50 ms of real time give a wrongly early answer the chance to
  // show.
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
  clock->advance(1ms);
  EXPECT_EQ(refused(answer), CoreError::invalid(std::string(kSignInNotStartedText)));
  EXPECT_TRUE(sign_in.call(0)->cancel.is_cancelled());
  EXPECT_TRUE(sign_in.wait_ended(0));
  EXPECT_FALSE(pending_id());
  // The caller learns of the failure from the start's answer, so no login event repeats it.
  EXPECT_TRUE(events.events().empty());
}

// A start has to stop the attempt before it. The first plan ignores its token, so only the end of
// the stop's wait can free the second start.
TEST_F(SignInServiceTest, AStopGivesAnAttemptThatIgnoresItsTokenThreeSecondsAndThenAbortsIt) {
  sign_in.plan(report_and_ignore_the_token(std::string(kSignInUrl)));
  auto first_answer = start();
  const std::string first = started(first_answer);
  sign_in.plan(report_until_cancelled(std::string(kOtherUrl)));

  auto second_answer = start();
  // This sleep marks that the second start is stopping the first attempt; the token was fired
  // before the wait began.
  ASSERT_TRUE(clock->wait_for_sleep(kSignInStopWait));
  EXPECT_TRUE(sign_in.call(0)->cancel.is_cancelled());
  clock->advance(2'999ms);
  EXPECT_EQ(second_answer.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(sign_in.call(0)->ended);
  // 2.999 s + 1 ms makes the full three seconds: the first attempt is aborted and the second start
  // goes on.
  clock->advance(1ms);
  const std::string second = started(second_answer);

  EXPECT_TRUE(sign_in.call(0)->aborted);
  EXPECT_NE(first, second);
  EXPECT_EQ(link(first), kLinkExpiredText);
  EXPECT_EQ(link(second), kOtherUrl);
  EXPECT_TRUE(events.events().empty());
}

// Two starts overlap, and the plans are taken in the order they were queued. The second start may
// touch the first attempt only after the first start has answered.
TEST_F(SignInServiceTest, ASecondStartWaitsForTheFirstToAnswerThenReplacesItWithoutAnEvent) {
  Notifier report;
  sign_in.plan(report_after(report, std::string(kSignInUrl)));
  sign_in.plan(report_until_cancelled(std::string(kOtherUrl)));
  auto first_answer = start();
  ASSERT_TRUE(clock->wait_for_sleep(kSignInStartWait));
  auto second_answer = start();
  EXPECT_EQ(second_answer.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(sign_in.calls(), 1u) << "the second start waits for the operation lock";

  report.notify_one();
  // The first caller still gets its id, though its attempt is replaced right afterwards and the id
  // then counts as expired.
  const std::string first = started(first_answer);
  const std::string second = started(second_answer);
  EXPECT_TRUE(sign_in.wait_ended(0));
  EXPECT_EQ(link(first), kLinkExpiredText);
  EXPECT_EQ(link(second), kOtherUrl);
  EXPECT_TRUE(events.events().empty());
}

// A refused start must fail before it stops the attempt already pending. The last three checks
// prove that: one sign-in call, the same link, a token never fired.
TEST_F(SignInServiceTest, RefusalsBeforeTheAttemptLeaveThePendingOneAlone) {
  sign_in.plan(report_until_cancelled(std::string(kSignInUrl)));
  auto answer = start();
  const std::string id = started(answer);

  core::Provider http = codex_provider();
  http.protocol = "responses";
  auto not_codex = start(http);
  EXPECT_EQ(refused(not_codex), CoreError::invalid(std::string(kChooseCodexConnectionText)));

  auto scope = core::new_cancel_scope();
  // Cancelled before the start is made, so the start refuses with the scope's reason and launches
  // nothing.
  core::cancel_with_reason(scope, "Stopped by you.");
  auto cancelled = start(codex_provider(), scope);
  EXPECT_EQ(refused(cancelled), CoreError::cancelled("Stopped by you."));

  locked = true;
  auto while_locked = start();
  EXPECT_EQ(refused(while_locked), CoreError::locked());
  // The lock hides the link but does not end the attempt: once unlocked, the same id gives the URL
  // again.
  EXPECT_EQ(link(id), common::kLockedText);
  locked = false;

  EXPECT_EQ(sign_in.calls(), 1u);
  EXPECT_EQ(link(id), kSignInUrl);
  EXPECT_FALSE(sign_in.call(0)->cancel.is_cancelled());
}

TEST_F(SignInServiceTest, AnAttemptThatEndsBeforeItsLinkAnswersTheStartWithWhy) {
  struct Case {
    std::string name;
    ScriptedSignIn::Plan plan;
    CoreError error;
  };
  const std::string launch = "Cannot launch Codex: entity not found. Install the Codex CLI or set its executable path.";
  std::vector<Case> cases;
  cases.push_back({"a failed launch", end_without_link(sign_in_failed(providers::kProviderErrorLaunch, launch)),
                   CoreError::service(launch)});
  // A sign-in that ends in success still fails the start when it never reported a link.
  cases.push_back({"no link at all", end_without_link(signed_in()), CoreError::service(std::string(kNoSignInLinkText))});
  cases.push_back({"a loopback link", report_until_cancelled("http://127.0.0.1:1455/auth/callback"),
                   CoreError::invalid(std::string(providers::kCodexUnexpectedSignInUrlText))});
  // Scheme and host match the accepted link, so the port 8443 alone causes the refusal.
  cases.push_back({"a link on another port", report_until_cancelled("https://auth.openai.com:8443/x"),
                   CoreError::invalid(std::string(providers::kCodexUnexpectedSignInUrlText))});
  cases.push_back({"a task that broke",
                   [](ScriptedCall&) -> Task<SignInOutcome> {
                     // The co_return below is never reached. It makes the lambda a coroutine, so
                     // the exception is raised inside the task and not at the call that creates
                     // it.
                     throw std::runtime_error("broken");
                     co_return signed_in();
                   },
                   CoreError::invalid(std::string(kSignInStoppedEarlyText))});
  // The cases share one service and run in order, so i is also the number of the sign-in call;
  // calls 2 and 3 are the two refused links.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    sign_in.plan(cases[i].plan);
    auto answer = start();
    EXPECT_EQ(refused(answer), cases[i].error);
    EXPECT_TRUE(sign_in.wait_ended(i));
    EXPECT_FALSE(pending_id()) << "no attempt outlives a failed start";
  }
  // A refused link fires the attempt's token: its sign-in ends cancelled.
  EXPECT_TRUE(sign_in.call(2)->cancel.is_cancelled());
  EXPECT_TRUE(sign_in.call(3)->cancel.is_cancelled());
}

TEST_F(SignInServiceTest, ALockAfterTheLinkWasAcceptedButBeforeTheAnswerLeavesNoAttempt) {
  // The start checks twice and the link's report once before the start's
  // last check, which is the first to find the app locked.
  lock_after_calls = 3;
  sign_in.plan(report_until_cancelled(std::string(kSignInUrl)));
  auto answer = start();
  // The counter starts at 0, so the first three checks pass and the fourth fails, since 3 < 3 is
  // false. The accepted link is then withheld and its attempt stopped.
  EXPECT_EQ(refused(answer), CoreError::locked());
  EXPECT_FALSE(pending_id());
  EXPECT_TRUE(sign_in.wait_ended(0));
  EXPECT_TRUE(events.events().empty());
}

// The same failure is played twice, locked and unlocked, so the missing event can be put down to
// the lock and not to the outcome.
TEST_F(SignInServiceTest, AnAttemptThatEndsWhileLockedSendsNoEvent) {
  Notifier finish;
  sign_in.plan(report_then(std::string(kSignInUrl), finish,
                           sign_in_failed(providers::kProviderErrorSignIn, "Codex sign-in failed: denied")));
  auto answer = start();
  const std::string id = started(answer);
  locked = true;
  EXPECT_EQ(link(id), common::kLockedText);
  finish.notify_one();
  ASSERT_TRUE(sign_in.wait_ended(0));
  // The slot must be seen empty before the lock is lifted; otherwise the end could be judged as
  // unlocked and send its event.
  ASSERT_TRUE(run([&]() -> Task<bool> {
    co_return co_await common::async::testing::eventually([&] { return !pending_id(); });
  }()));
  locked = false;
  EXPECT_EQ(link(id), kLinkExpiredText);
  EXPECT_TRUE(events.events().empty());

  // Unlocked, the same end is told.
  Notifier again;
  sign_in.plan(report_then(std::string(kSignInUrl), again,
                           sign_in_failed(providers::kProviderErrorSignIn, "Codex sign-in failed: denied")));
  auto second = start();
  (void)started(second);
  again.notify_one();
  // The failed outcome's message becomes the event's "error", with "success" false.
  ASSERT_TRUE(run([&]() -> Task<bool> {
    co_return co_await common::async::testing::eventually([&] { return events.events().size() == 1; });
  }()));
  EXPECT_EQ(bj::serialize(events.events()[0]), R"({"type":"login","success":false,"error":"Codex sign-in failed: denied"})");
}

// Here the scope is cancelled while the start already waits for its link, so the start has to
// remove the attempt it made as well as answer with the reason.
TEST_F(SignInServiceTest, ACancelledRequestStopsTheAttemptItStarted) {
  sign_in.plan(never_report());
  auto scope = core::new_cancel_scope();
  auto answer = start(codex_provider(), scope);
  ASSERT_TRUE(clock->wait_for_sleep(kSignInStartWait));
  core::cancel_with_reason(scope, "Stopped by you.");
  EXPECT_EQ(refused(answer), CoreError::cancelled("Stopped by you."));
  EXPECT_TRUE(sign_in.wait_ended(0));
  EXPECT_FALSE(pending_id());
}

// Abandons the coroutine itself through Asio's cancellation, not through the request's scope, so
// the clean-up has to work without the start reaching its normal answer.
TEST_F(SignInServiceTest, AStartAbandonedWhileItWaitsForTheLinkLeavesNoAttempt) {
  sign_in.plan(never_report());
  auto strand = runtime.make_strand();
  boost::asio::cancellation_signal signal;
  auto answer = boost::asio::co_spawn(strand, start_codex_sign_in(service, codex_provider(), core::new_cancel_scope()),
                                      boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
  ASSERT_TRUE(clock->wait_for_sleep(kSignInStartWait));
  // A cancellation signal is not thread-safe, so it is emitted on the strand the start runs on.
  boost::asio::post(strand, [&signal] { signal.emit(boost::asio::cancellation_type::terminal); });
  // The abandoned coroutine ends by an exception, which the future rethrows in place of a Result.
  EXPECT_THROW(answer.get(), boost::system::system_error);
  EXPECT_TRUE(sign_in.wait_ended(0));
  EXPECT_TRUE(sign_in.call(0)->cancel.is_cancelled());
  EXPECT_FALSE(pending_id());
}

TEST_F(SignInServiceTest, AStopOfThePendingAttemptSendsNoEventAndItsIdExpires) {
  sign_in.plan(report_until_cancelled(std::string(kSignInUrl)));
  auto answer = start();
  const std::string id = started(answer);
  // The plan ends on its token, so the stop returns without the clock being moved.
  run(stop_pending_codex_sign_in(service));
  // Read without a wait: the stop must not return before the attempt has ended.
  EXPECT_TRUE(sign_in.call(0)->ended);
  EXPECT_EQ(link(id), kLinkExpiredText);
  EXPECT_TRUE(events.events().empty());
  run(stop_pending_codex_sign_in(service));  // nothing pending: nothing to do
}

// The plan ignores its token and the clock stands still, so the three-second wait of a stop cannot
// end the attempt; dropping the service must abort it directly.
TEST_F(SignInServiceTest, TheServiceGoneAbortsItsAttemptAtOnceWithoutAnEvent) {
  sign_in.plan(report_and_ignore_the_token(std::string(kSignInUrl)));
  auto answer = start();
  (void)started(answer);
  // The fixture's destructor resets the pointer again, which does nothing on an empty one.
  service.reset();
  EXPECT_TRUE(sign_in.wait_ended(0));
  EXPECT_TRUE(sign_in.call(0)->aborted);
  EXPECT_TRUE(sign_in.call(0)->cancel.is_cancelled());
  EXPECT_TRUE(events.events().empty());
}

}  // namespace
}  // namespace brackmoor::engine::codex_sign_in_unit
