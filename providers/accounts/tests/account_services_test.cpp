// The credits service and the account-limits service over scripted checks
// and probes on a real run time, with the restart guard's clock moved by
// hand: joining a running check, declining a recent one, forcing, the two
// slots, and what is stored after failures and replacements.
#include "providers/accounts/credits_service.h"
#include "providers/accounts/limits_service.h"

#include "common/async/notifier.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
using common::async::testing::AsyncTest;
using common::async::testing::eventually;
using common::testing::parse;

/// A fetcher whose answers wait until the test releases them.
class HeldFetcher final : public CreditFetcher {
 public:
  // Each call is logged and counted before it waits, so a test can see requests that were sent but
  // not yet answered. It then parks until release() opens the gate or the token is cancelled.
  common::async::Task<std::expected<bj::value, CreditErrorKind>> fetch_credit_json(
      bool credits, std::string key, common::async::CancellationToken token) override {
    {
      // The inner block ends the lock before the wait. A std::mutex held across a co_await would
      // block the other fetches, and must be unlocked by the thread that locked it, which a
      // resumed coroutine may not be on.
      std::lock_guard lock(mutex);
      asked.push_back(std::string(credits ? "credits " : "key ") + key);
      ++in_flight;
    }
    // Read before the gate is tested: a release() that falls between the test and the wait then
    // belongs to a later generation than seen, so the wait does not miss the one notification.
    const std::uint64_t seen = released.generation();
    while (!open.load()) {
      if (token.is_cancelled()) break;
      co_await released.wait_since(seen);
    }
    std::lock_guard lock(mutex);
    --in_flight;
    // Tested before the scripted answers, so a cancelled check reports Cancelled even when the
    // gate is open or key_failure is set.
    if (token.is_cancelled()) co_return std::unexpected(CreditErrorKind::Cancelled);
    // Only the key request can be made to fail; a credits request is still answered with 10 bought
    // and 2.5 used, a balance of 7.5.
    if (!credits && key_failure) co_return std::unexpected(*key_failure);
    if (credits) co_return parse(R"({"data":{"total_credits":10,"total_usage":2.5}})");
    co_return parse(R"({"data":{"limit":20,"limit_remaining":7.5,"limit_reset":"monthly"}})");
  }

  // The flag is stored before the notification because a woken fetch tests it again and would go
  // back to waiting if it were still false. Nothing closes the gate afterwards, so later fetches
  // answer without waiting.
  void release() {
    open.store(true);
    released.notify_all();
  }

  // Guards asked and in_flight, which concurrent checks change. Tests take it when they read them
  // while checks run, and read asked without it once the checks they awaited have finished.
  std::mutex mutex;
  std::vector<std::string> asked;
  int in_flight = 0;
  std::optional<CreditErrorKind> key_failure;
  std::atomic<bool> open{false};
  common::async::Notifier released;
};

// Each id gets its own stored key, such as "k-a". An empty management argument leaves the field
// out altogether, so the connection has no Management Key and a check of it asks for the key
// budget alone.
AccountConnection credit_connection(std::string id, std::string management = "sealed-m") {
  AccountConnection connection{.id = std::move(id), .name = "OR", .kind = "openrouter", .protocol = "chat",
                               .mode = "cloud", .url = "https://or.test/api/v1", .command = "", .extra = {}};
  connection.extra["encryptedKey"] = "k-" + connection.id;
  if (!management.empty()) connection.extra["encryptedManagementKey"] = management;
  return connection;
}

// The service's callbacks capture this, so a fixture has to outlive the service it starts; the
// tests declare it outside the coroutine for that reason.
struct CreditsFixture {
  // Read by the service through its providers callback under the mutex below. A test that changes
  // the list while a service exists takes the same mutex.
  std::vector<AccountConnection> connections;
  std::atomic<bool> gate{true};
  // Milliseconds for the restart guard. Time stands still unless a test adds to it, so the gap
  // between two checks is exact.
  std::atomic<std::int64_t> monotonic{1'000'000};
  std::atomic<int> changes{0};
  std::shared_ptr<HeldFetcher> fetcher = std::make_shared<HeldFetcher>();
  std::mutex mutex;

  std::shared_ptr<OpenRouterCredits> start(boost::asio::any_io_executor executor) {
    CreditCredentials credentials;
    // Only stored text counts as a credential here, so leaving a key out of a connection's extra
    // fields is enough to make it absent.
    credentials.has_credential = [](std::string_view, const std::optional<std::string>& stored) {
      return stored && !stored->empty();
    };
    // With the revision fixed, an account can change only through the connection's own fields,
    // such as a replaced Management Key.
    credentials.revision = [](std::string_view) { return std::uint64_t{0}; };
    credentials.reveal = [](std::string owner, std::optional<std::string> stored)
        -> common::async::Task<std::optional<std::string>> { co_return stored.value_or(owner); };
    // The base address equals the one credit_connection uses. The wall clock is fixed at 42, which
    // is the checkedAt value the expected JSON shows.
    auto service = start_openrouter_credits(OpenRouterCreditsParts{
        .providers = [this] { std::lock_guard lock(mutex); return connections; },
        .gate = [this] { return gate.load(); },
        .credentials = std::move(credentials),
        .fetcher = fetcher,
        .official_base = "https://or.test/api/v1",
        .executor = std::move(executor),
        .wall_ms = [] { return std::int64_t{42}; },
        .monotonic_ms = [this] { return monotonic.load(); }});
    // Set before any check is requested, so the count covers each check from the first one on.
    service->set_changed_listener([this] { ++changes; });
    return service;
  }
};

class CreditsServiceTest : public AsyncTest {};

TEST_F(CreditsServiceTest, JoinsDeclinesAndForcesByTheMonotonicGuard) {
  CreditsFixture fixture;
  fixture.connections = {credit_connection("a")};
  // The closure is a temporary that lives until run returns, and the coroutine reaches its
  // captures through it. Starting the task in a way that outlasts this expression would leave them
  // dangling.
  run([&]() -> common::async::Task<void> {
    auto service = fixture.start(co_await boost::asio::this_coro::executor);
    auto first = request_credit_check(service, fixture.connections[0], false);
    // ASSERT_TRUE contains a plain return, which a coroutine may not have, so the fatal checks
    // inside these tasks use the CO_ form.
    CO_ASSERT_TRUE(first.has_value());
    // Asked again while it runs: the same check, forced or not.
    auto joined = request_credit_check(service, fixture.connections[0], true);
    // The fetcher is still closed, so the first check cannot have ended and the second request has
    // to find it running.
    CO_ASSERT_TRUE(joined.has_value() && *joined == *first);
    fixture.fetcher->release();
    co_await wait_completion(*first);
    // One credits request and one key request, because this connection has a Management Key. A
    // joined call that had started its own check would have added more.
    EXPECT_EQ(fixture.fetcher->asked.size(), 2U);
    EXPECT_EQ(common::json::to_string(credit_entries(*service)[0].at("balance").at("usd")), "7.5");
    EXPECT_EQ(fixture.changes.load(), 1);

    // 10 s after the start: declined; forced: a new check.
    fixture.monotonic += 10'000;
    // The clock reads 1'010'000 against a start at 1'000'000. The forced check below starts at
    // that same time and becomes the new reference for the guard.
    EXPECT_FALSE(request_credit_check(service, fixture.connections[0], false).has_value());
    auto forced = request_credit_check(service, fixture.connections[0], true);
    CO_ASSERT_TRUE(forced.has_value());
    co_await wait_completion(*forced);
    // 15 s after that start: a new unforced check.
    fixture.monotonic += 15'000;
    // The clock reads 1'025'000, exactly 15 s after the forced start, and the request is accepted.
    // The guard's window is therefore longer than 10 s, and a gap of 15 s already lies outside it.
    auto later = request_credit_check(service, fixture.connections[0], false);
    CO_ASSERT_TRUE(later.has_value());
    co_await wait_completion(*later);
    // Three checks have run, at two requests each.
    EXPECT_EQ(fixture.fetcher->asked.size(), 6U);

    // A new Management Key is another account: not declined.
    AccountConnection replaced = credit_connection("a", "sealed-new");
    {
      // The block ends the lock before credit_entries is called: the providers callback takes the
      // same mutex, and std::mutex is not recursive.
      std::lock_guard lock(fixture.mutex);
      fixture.connections = {replaced};
    }
    EXPECT_TRUE(credit_entries(*service).empty());  // the old record is not shown
    // The clock has not moved since the last check of this connection, so an accepted unforced
    // request shows that the guard goes by the account and not by the connection id.
    auto renewed = request_credit_check(service, replaced, false);
    CO_ASSERT_TRUE(renewed.has_value());
    co_await wait_completion(*renewed);
    EXPECT_EQ(credit_entries(*service).size(), 1U);
    // The connection still qualifies and had an entry a moment ago, so the closed gate alone
    // empties the list.
    fixture.gate = false;
    EXPECT_TRUE(credit_entries(*service).empty());
  }());
}

TEST_F(CreditsServiceTest, TwoChecksSendAtOnceAndFailuresKeepTheLastValuesStale) {
  CreditsFixture fixture;
  // Without Management Keys each check sends a single request, so the number of requests equals
  // the number of checks that got a slot.
  fixture.connections = {credit_connection("a", ""), credit_connection("b", ""), credit_connection("c", "")};
  run([&]() -> common::async::Task<void> {
    auto service = fixture.start(co_await boost::asio::this_coro::executor);
    std::vector<CompletionReceiver> waits;
    // The result is dereferenced without a test: the three accounts are new to the service, so the
    // guard has no earlier start to decline them by.
    for (const auto& connection : fixture.connections) waits.push_back(*request_credit_check(service, connection, false));
    // Polled because the checks start on their own time. The closed fetcher keeps both slots
    // taken, so the count stays at two once reached and the third check cannot slip in before the
    // assertion below.
    CO_ASSERT_TRUE(co_await eventually([&] {
      std::lock_guard lock(fixture.fetcher->mutex);
      return fixture.fetcher->in_flight == 2;
    }));
    {
      std::lock_guard lock(fixture.fetcher->mutex);
      EXPECT_EQ(fixture.fetcher->asked.size(), 2U);  // no Management Key: only the key budget is asked
    }
    fixture.fetcher->release();
    for (auto& wait : waits) co_await wait_completion(wait);
    EXPECT_EQ(fixture.fetcher->asked.size(), 3U);
    const bj::array entries = credit_entries(*service);
    CO_ASSERT_TRUE(entries.size() == 3);
    EXPECT_EQ(entries[0].at("balance"), parse(R"({"status":"unconfigured"})"));

    // Set while no check is running, as a fetch reads it after its wait. The next check must be
    // forced, since the clock has not moved since the first one.
    fixture.fetcher->key_failure = CreditErrorKind::RateLimited;
    auto failed = request_credit_check(service, fixture.connections[0], true);
    co_await wait_completion(*failed);
    // The 7.5 of 20 comes from the first check; the failure adds only the stale mark and the
    // message. The wall clock is fixed, so 42 cannot tell which of the two checks wrote the time.
    const bj::value budget = credit_entries(*service)[0].at("keyBudget");
    EXPECT_EQ(common::json::to_string(budget),
              R"({"status":"finite","remainingUsd":7.5,"limitUsd":20.0,"reset":"monthly","checkedAt":42,)"
              R"("stale":true,"error":"OpenRouter is limiting credit checks (HTTP 429). The next check will retry."})");

    // A locked key stores nothing; the listener still hears of the check.
    fixture.fetcher->key_failure = CreditErrorKind::Locked;
    // Read while nothing runs, so the locked check accounts for the one further call. The budget
    // compared above that still carries the rate-limit message, which shows that the locked
    // failure did not replace it.
    const int heard = fixture.changes.load();
    auto locked = request_credit_check(service, fixture.connections[0], true);
    co_await wait_completion(*locked);
    EXPECT_EQ(credit_entries(*service)[0].at("keyBudget"), budget);
    EXPECT_EQ(fixture.changes.load(), heard + 1);

    // Pruned when it no longer qualifies; reset forgets everything.
    {
      std::lock_guard lock(fixture.mutex);
      // A local connection does not qualify for credit checks, so pruning drops the record of "a"
      // and leaves those of "b" and "c".
      fixture.connections[0].mode = "local";
    }
    prune_credit_checks(*service);
    EXPECT_EQ(credit_entries(*service).size(), 2U);
    reset_credit_checks(*service);
    EXPECT_TRUE(credit_entries(*service).empty());
    // A reset forgets the guard too: the next check runs at once. It is
    // awaited, since it reads the fixture's connections while it runs.
    auto after_reset = request_credit_check(service, fixture.connections[1], false);
    CO_ASSERT_TRUE(after_reset.has_value());
    co_await wait_completion(*after_reset);
  }());
}

/// A prober that answers from a table and can be held.
struct ScriptedProber {
  std::mutex mutex;
  std::vector<std::string> probed;
  std::atomic<bool> fail{false};
  std::atomic<bool> hold{false};
  common::async::Notifier released;

  // The closure holds a pointer to this object, so the object must outlive the service. The
  // connection and the token are taken by value and live in the coroutine's frame while it is
  // suspended.
  AccountProber prober() {
    return [this](AccountConnection connection, common::async::CancellationToken token)
               -> common::async::Task<std::expected<ProviderLimitsReading, std::string>> {
      {
        std::lock_guard lock(mutex);
        probed.push_back(connection.id);
      }
      while (hold.load() && !token.is_cancelled()) {
        // The generation is read first and hold is tested again after it. A release between the
        // loop test and this read is already part of seen, so waiting on it would miss that
        // wake-up; the second test catches this case.
        const std::uint64_t seen = released.generation();
        if (!hold.load()) break;
        co_await released.wait_since(seen);
      }
      // A cancelled probe that leaves the loop is answered like any other. The prober reports no
      // cancellation, so dropping the result is left to the service.
      if (fail.load()) co_return std::unexpected(std::string("the program said no"));
      ProviderLimitsReading reading;
      reading.windows = parse(R"([{"id":"codex:primary","remaining":75.0,"minutes":300.0,"label":"Five-hour",)"
                              R"("resetsAt":1767323045000,"scope":""}])");
      // An identity is one of the conditions for canAutoContinue, which the first test expects to
      // be true.
      reading.identity = "who";
      co_return reading;
    };
  }
};

class LimitsServiceTest : public AsyncTest {};

TEST_F(LimitsServiceTest, ProbesJoinDeclineForceAndKeepTheLastReadingBesideAFailure) {
  ScriptedProber scripted;
  std::mutex mutex;
  // "x" is a program account whose limits can be probed; "y" speaks the chat protocol and must
  // never get a record.
  std::vector<AccountConnection> connections = {
      {.id = "x", .name = "Codex", .kind = "codex", .protocol = "codex", .mode = "local", .url = "", .command = "codex",
       .extra = {}},
      {.id = "y", .name = "Chat", .kind = "openai", .protocol = "chat", .mode = "cloud", .url = "", .command = "",
       .extra = {}}};
  std::atomic<std::int64_t> monotonic{5'000'000};
  std::atomic<int> snapshots{0};
  run([&]() -> common::async::Task<void> {
    // Named first: g++ 12 destroys a brace-initialised temporary holding a co_await twice.
    const auto executor = co_await boost::asio::this_coro::executor;
    auto service = start_account_limits_service(AccountLimitsParts{
        .providers = [&] { std::lock_guard lock(mutex); return connections; },
        .gate = [] { return true; },
        .changed = [&](bj::array) { ++snapshots; },
        .prober = scripted.prober(),
        .executor = executor,
        .wall_ms = [] { return std::int64_t{77}; },
        .monotonic_ms = [&] { return monotonic.load(); }});
    // Set before the first probe so that it is still running when the second request comes in.
    // Otherwise that forced request could start a new probe instead of joining.
    scripted.hold = true;
    auto first = probe_account_limits(service, connections[0], false);
    CO_ASSERT_TRUE(first.has_value());
    auto joined = probe_account_limits(service, connections[0], true);
    CO_ASSERT_TRUE(joined.has_value() && *joined == *first);
    // The flag is cleared before the notification, since a woken prober tests it again. A probe
    // that has not started yet finds it clear and skips the wait.
    scripted.hold = false;
    scripted.released.notify_all();
    co_await wait_completion(*first);
    EXPECT_EQ(scripted.probed.size(), 1U);
    const bj::array snapshot = account_limits_snapshot(*service);
    CO_ASSERT_TRUE(snapshot.size() == 1);
    EXPECT_EQ(snapshot[0].at("checkedAt"), 77);
    EXPECT_TRUE(snapshot[0].at("canAutoContinue").as_bool());
    // A lower bound, because the listener may be called more than once for a single probe.
    EXPECT_GE(snapshots.load(), 1);

    monotonic += 10'000;
    EXPECT_FALSE(probe_account_limits(service, connections[0], false).has_value());
    // A failure keeps the windows, identity and time of the last good reading.
    scripted.fail = true;
    // The unforced request just above was declined at the same clock time, so the failure recorded
    // here shows that this refresh gets past the guard.
    co_await refresh_account_limits_for_provider(service, "x");
    auto limits = account_limits_for_provider(*service, "x");
    CO_ASSERT_TRUE(limits.has_value());
    // The stored error is the fixed text; the prober's own message, "the program said no", is not
    // passed on.
    EXPECT_EQ(limits->error, std::optional<std::string>(std::string(kUsageUnavailableText)));
    EXPECT_EQ(limits->windows.size(), 1U);
    EXPECT_EQ(limits->identity, std::optional<std::string>("who"));
    EXPECT_EQ(limits->checked_at, 77);
    // The windows and the identity are still there, so the error alone turns the flag off.
    EXPECT_FALSE(account_limits_snapshot(*service)[0].at("canAutoContinue").as_bool());
    EXPECT_FALSE(account_limits_for_provider(*service, "y").has_value());

    // Another command is another account: not shown until probed, and probed at once.
    {
      std::lock_guard lock(mutex);
      connections[0].command = "/opt/codex";
    }
    EXPECT_TRUE(account_limits_snapshot(*service).empty());
    scripted.fail = false;
    // Unforced and at an unchanged clock time, yet the probe runs, because the guard does not
    // carry over from the old command's account.
    const bj::array refreshed = co_await refresh_all_account_limits(service, false);
    EXPECT_EQ(refreshed.size(), 1U);
    // Removed from the workspace: the next refresh drops its record.
    {
      std::lock_guard lock(mutex);
      connections.erase(connections.begin());
    }
    EXPECT_TRUE((co_await refresh_all_account_limits(service, true)).empty());
    // Looks into the service's state because the snapshot would hide the record of a removed
    // connection anyway. This shows that the record itself is gone.
    EXPECT_TRUE(service->state.lock()->entries.empty());
  }());
}

TEST_F(LimitsServiceTest, AProbePastItsLimitFailsAndAnAbortedRefreshCancelsProbes) {
  ScriptedProber scripted;
  std::vector<AccountConnection> connections = {{.id = "x", .name = "Codex", .kind = "codex", .protocol = "codex",
                                                 .mode = "local", .url = "", .command = "codex", .extra = {}}};
  run([&]() -> common::async::Task<void> {
    // Named first: g++ 12 destroys a brace-initialised temporary holding a co_await twice.
    const auto executor = co_await boost::asio::this_coro::executor;
    // The list is read without a lock because this test never changes it. Both clocks stand still
    // at 1.
    auto service = start_account_limits_service(AccountLimitsParts{
        .providers = [&] { return connections; },
        .gate = [] { return true; },
        .changed = [](bj::array) {},
        .prober = scripted.prober(),
        .executor = executor,
        .wall_ms = [] { return std::int64_t{1}; },
        .monotonic_ms = [] { return std::int64_t{1}; },
        .refresh_interval = std::chrono::milliseconds(60'000),
        .probe_limit = std::chrono::milliseconds(200)});
    // Nobody clears the hold before the refresh returns, so only the 200 ms probe limit can end
    // it.
    scripted.hold = true;
    co_await refresh_account_limits_for_provider(service, "x");
    auto limits = account_limits_for_provider(*service, "x");
    CO_ASSERT_TRUE(limits.has_value());
    EXPECT_EQ(limits->error, std::optional<std::string>(std::string(kUsageUnavailableText)));
    // The wall clock reads 1, so 0 shows that a failed probe does not store its own time when no
    // good reading came before it.
    EXPECT_EQ(limits->checked_at, 0);
    EXPECT_TRUE(limits->windows.empty());

    // Aborting cancels a running probe, which then stores nothing.
    auto running = probe_account_limits(service, connections[0], true);
    CO_ASSERT_TRUE(running.has_value());
    abort_account_limits_refresh(*service);
    // A cancelled probe still has to signal completion, or this wait would not end. By then it
    // must also have left the running table, which the next check reads.
    co_await wait_completion(*running);
    EXPECT_TRUE(service->state.lock()->running.empty());
    EXPECT_EQ(account_limits_for_provider(*service, "x")->checked_at, 0);
    // Wakes a prober that may still be parked in its loop, since it reaches scripted through a
    // captured pointer.
    scripted.hold = false;
    scripted.released.notify_all();
  }());
}

}  // namespace
}  // namespace brackmoor::providers
