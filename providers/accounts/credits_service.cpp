/*
 * Checks the balance and key budget of OpenRouter connections on request and keeps the latest
 * record for each connection id. request_credit_check registers a check under the state lock and
 * spawns run_credit_check, which waits for a slot, runs both parts side by side and stores a
 * record only if the check is still wanted. The account key ties records and running checks to the
 * account they were made for, and the generation number tells a check from the one that replaced
 * it. The change listener is called outside the state lock, because it may lead back to
 * credit_entries, which takes that lock.
 */
#include "providers/accounts/credits_service.h"

#include "common/async/run_until_cancelled.h"
#include "common/async/semaphore.h"
#include "common/async/strand.h"
#include "common/async/task_set.h"
#include "common/async/timeouts.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>

namespace brackmoor::providers {

namespace {

namespace bj = boost::json;

// An unforced check of the same account is declined while less than this has passed since the last
// start: after a start at 100000, a request at 114999 is declined and one at 115000 goes ahead.
constexpr std::int64_t kRestartGuardMs = 15'000;
// The time spent queueing for a slot counts too: a check that waits 25 s for its slot has 15 s
// left for its requests.
constexpr auto kCheckLimit = std::chrono::seconds(40);
constexpr std::size_t kCheckSlots = 2;
constexpr auto kCredentialSettle = std::chrono::milliseconds(500);

struct CheckOutcome {
  KeyBudgetOutcome key;
  BalanceReading balance;
};

// Turns a task with a result into one without, so that both parts fit into one TaskSet<void>. If
// the work is torn down before it finishes, the shared optional stays empty.
template <class T>
common::async::Task<void> keep(common::async::Task<T> work, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(work));
}

common::async::Task<CheckOutcome> both_parts(std::shared_ptr<OpenRouterCredits> service,
                                            std::shared_ptr<common::async::Semaphore> slots,
                                            AccountConnection connection, common::async::CancellationToken token) {
  // The permit covers both requests of one connection and stays taken until they are joined or the
  // check is torn down.
  common::async::Permit slot = co_await slots->acquire();
  const OpenRouterCreditsParts& parts = service->parts();
  auto key = std::make_shared<std::optional<KeyBudgetOutcome>>();
  auto balance = std::make_shared<std::optional<BalanceReading>>();
  {
    common::async::TaskSet<void> parts_running(co_await boost::asio::this_coro::executor);
    parts_running.spawn(keep(check_key_budget(parts.credentials, *parts.fetcher, connection, token), key));
    parts_running.spawn(keep(check_balance(parts.credentials, *parts.fetcher, connection, token), balance));
    co_await parts_running.join_all();
  }
  // A part whose task was torn down counts as cancelled: nothing of it is stored.
  co_return CheckOutcome{key->value_or(CreditErrorKind::Cancelled),
                         balance->value_or(BalanceReading(CreditErrorKind::Cancelled))};
}

// One such part rejects the whole outcome: a good key reading beside a cancelled balance is not
// stored either, and the earlier record stays as it was.
bool is_locked_or_cancelled(const CheckOutcome& outcome) {
  auto bad = [](CreditErrorKind kind) { return kind == CreditErrorKind::Locked || kind == CreditErrorKind::Cancelled; };
  if (const auto* kind = std::get_if<CreditErrorKind>(&outcome.key); kind && bad(*kind)) return true;
  if (const auto* kind = std::get_if<CreditErrorKind>(&outcome.balance); kind && bad(*kind)) return true;
  return false;
}

// A part that fails changes only its error code. If an earlier check read a balance of 12.5 and
// this one times out, 12.5 and its balance_checked_at stay and balance_error is set, so the old
// value keeps its true age.
void store_outcome(OpenRouterCreditsRecord& record, const CheckOutcome& outcome, std::int64_t now) {
  using KeyKind = OpenRouterCreditsRecord::KeyKind;
  if (const auto* reading = std::get_if<KeyBudgetReading>(&outcome.key)) {
    record.key_kind = reading->kind == KeyBudgetReading::Kind::Unlimited ? KeyKind::Unlimited
                      : reading->kind == KeyBudgetReading::Kind::Limited ? KeyKind::Limited
                                                                          : KeyKind::LimitedWithoutLimit;
    record.limit = reading->limit;
    record.reset = reading->reset;
    record.remaining = reading->remaining;
    record.key_checked_at = now;
    record.key_error = kNoCreditError;
  } else {
    record.key_error = static_cast<std::uint8_t>(std::get<CreditErrorKind>(outcome.key));
  }
  if (const auto* balance = std::get_if<double>(&outcome.balance)) {
    record.balance_known = true;
    record.balance = *balance;
    record.balance_checked_at = now;
    record.balance_error = kNoCreditError;
  } else if (std::holds_alternative<NoManagementKey>(outcome.balance)) {
    // Having no management key is a state and not a failure, so the error is cleared. The old
    // number stays in balance, and balance_known says that it does not count.
    record.balance_known = false;
    record.balance_error = kNoCreditError;
  } else {
    record.balance_error = static_cast<std::uint8_t>(std::get<CreditErrorKind>(outcome.balance));
  }
}

std::map<std::string, std::string, std::less<>> account_key_map(const CreditCredentials& credentials,
                                                                 const std::vector<AccountConnection>& connections) {
  std::map<std::string, std::string, std::less<>> keys;
  for (const AccountConnection& connection : connections) {
    keys.emplace(connection.id, provider_account_key(credentials, connection));
  }
  return keys;
}

std::vector<AccountConnection> eligible_now(const OpenRouterCredits& service) {
  const OpenRouterCreditsParts& parts = service.parts();
  return eligible_openrouter_connections(parts.credentials, parts.providers(), parts.official_base);
}

common::async::Task<void> run_credit_check(std::shared_ptr<OpenRouterCredits> service,
                                           std::shared_ptr<common::async::Semaphore> slots,
                                           AccountConnection connection, bool management_key, std::string account_key,
                                           CompletionSender completion, common::async::CancellationToken token,
                                           std::uint64_t generation) {
  // An empty outer result means that the token was cancelled, and outcome then stays empty so that
  // nothing is stored. An empty inner result means that the time limit passed.
  auto raced = co_await common::async::run_until_cancelled(
      token, common::async::with_timeout(both_parts(service, slots, connection, token), kCheckLimit));
  bool timed_out = false;
  std::optional<CheckOutcome> outcome;
  if (raced) {
    if (*raced) {
      outcome = std::move(**raced);
    } else {
      timed_out = true;
      // Without a management key there is no balance request to time out, so only the key part
      // gets the timeout error.
      outcome = CheckOutcome{CreditErrorKind::Timeout,
                             management_key ? BalanceReading(CreditErrorKind::Timeout) : BalanceReading(NoManagementKey{})};
      // Tells whatever still holds the token to stop. Because timed_out is set, this cancel is not
      // taken for a replacement below.
      token.cancel();
    }
  }

  const OpenRouterCreditsParts& parts = service->parts();
  // During the wait the gate may have shut, the connection may have gone or its key may have
  // changed. The outcome counts only if the same id still gives the same account key.
  bool current = false;
  if (parts.gate()) {
    for (const AccountConnection& eligible : eligible_now(*service)) {
      if (eligible.id == connection.id && provider_account_key(parts.credentials, eligible) == account_key) {
        current = true;
        break;
      }
    }
  }
  {
    const auto held = service->state.lock();
    auto& state = *held;
    auto running = state.running.find(connection.id);
    // A newer check for this id overwrites the running entry with a higher generation. The older
    // check then neither stores its outcome nor erases the entry of its successor.
    const bool registered = running != state.running.end() && running->second.generation == generation;
    const bool replaced = token.is_cancelled() && !timed_out;
    if (outcome && registered && current && !replaced && !is_locked_or_cancelled(*outcome)) {
      OpenRouterCreditsRecord record;
      auto earlier = state.results.find(connection.id);
      // Starting from the earlier record keeps the values of a part that fails this time. Under
      // another account key they would belong to a different account, so a fresh record is used.
      if (earlier != state.results.end() && earlier->second.account_key == account_key) {
        record = earlier->second;
      } else {
        record.account_key = account_key;
        record.management_key = management_key;
      }
      const std::int64_t now = parts.wall_ms();
      record.checked_at = now;
      record.name = connection.name;
      record.management_key = management_key;
      store_outcome(record, *outcome, now);
      state.results.insert_or_assign(connection.id, std::move(record));
    }
    if (registered) state.running.erase(running);
  }
  completion.finish();
  service->notify_changed();
}

}  // namespace

OpenRouterCredits::OpenRouterCredits(OpenRouterCreditsParts parts)
    : parts_(std::move(parts)), slots_(std::make_shared<common::async::Semaphore>(kCheckSlots)) {}

OpenRouterCredits::~OpenRouterCredits() { reset_credit_checks(*this); }

void OpenRouterCredits::set_changed_listener(std::function<void()> listener) {
  const auto held = listener_.lock();
  if (!*held) *held = std::move(listener);
}

void OpenRouterCredits::notify_changed() const {
  // The listener is copied and the lock released before the call, so the listener may use this
  // object again without blocking on itself.
  const std::function<void()> listener = *listener_.lock();
  if (listener) listener();
}

std::shared_ptr<OpenRouterCredits> start_openrouter_credits(OpenRouterCreditsParts parts) {
  return std::make_shared<OpenRouterCredits>(std::move(parts));
}

// Lookup, guard and registration happen under one lock, so two simultaneous requests for one
// account cannot both start a check. Force skips the restart guard but still joins a running check
// of the same account.
std::optional<CompletionReceiver> request_credit_check(const std::shared_ptr<OpenRouterCredits>& service,
                                                       AccountConnection connection, bool force) {
  const OpenRouterCreditsParts& parts = service->parts();
  std::string account_key = provider_account_key(parts.credentials, connection);
  const bool management_key = has_management_key(parts.credentials, connection);
  common::async::CancellationToken token;
  auto completion = std::make_shared<CheckCompletion>();
  std::uint64_t generation = 0;
  {
    const auto held = service->state.lock();
    auto& state = *held;
    if (auto running = state.running.find(connection.id); running != state.running.end()) {
      if (running->second.account_key == account_key && !running->second.cancel.is_cancelled()) {
        return running->second.completion;
      }
      running->second.cancel.cancel();
    }
    const std::int64_t now = parts.monotonic_ms();
    if (!force) {
      auto start = state.starts.find(connection.id);
      if (start != state.starts.end() && start->second.account_key == account_key &&
          now - start->second.started_at < kRestartGuardMs) {
        return std::nullopt;
      }
    }
    // The entry is registered before the spawn, so run_credit_check finds its own generation
    // however soon it finishes.
    generation = ++state.generation;
    state.starts.insert_or_assign(connection.id, OpenRouterCredits::CheckStart{account_key, now});
    state.running.insert_or_assign(connection.id,
                                   OpenRouterCredits::RunningCheck{account_key, token, completion, generation});
  }
  boost::asio::co_spawn(common::async::fresh_strand(parts.executor),
                        run_credit_check(service, service->check_slots(), std::move(connection), management_key,
                                         std::move(account_key), CompletionSender(completion), token, generation),
                        boost::asio::detached);
  return completion;
}

void reset_credit_checks(OpenRouterCredits& service) {
  const auto state = service.state.lock();
  // The entries stay in running until their coroutines erase them. A request made in the meantime
  // sees the cancelled token and starts a new check, which the cleared start times no longer hold
  // back.
  for (auto& [id, running] : state->running) running.cancel.cancel();
  state->results.clear();
  state->starts.clear();
}

void prune_credit_checks(OpenRouterCredits& service) {
  const auto keys = account_key_map(service.parts().credentials, eligible_now(service));
  {
    const auto held = service.state.lock();
    auto& state = *held;
    std::erase_if(state.results, [&keys](const auto& result) {
      auto key = keys.find(result.first);
      return key == keys.end() || key->second != result.second.account_key;
    });
    for (auto& [id, running] : state.running) {
      auto key = keys.find(id);
      if (key == keys.end() || key->second != running.account_key) running.cancel.cancel();
    }
  }
  service.notify_changed();
}

// Compares ids only. A record with an outdated account key may stay in the map, but credit_entries
// does not show it.
void retain_credit_results(OpenRouterCredits::State& state, const std::vector<AccountConnection>& connections) {
  std::erase_if(state.results, [&connections](const auto& result) {
    return std::none_of(connections.begin(), connections.end(),
                        [&result](const AccountConnection& connection) { return connection.id == result.first; });
  });
}

boost::json::array credit_entries(OpenRouterCredits& service) {
  const OpenRouterCreditsParts& parts = service.parts();
  bj::array entries;
  if (!parts.gate()) return entries;
  const std::vector<AccountConnection> eligible = eligible_now(service);
  const auto state = service.state.lock();
  for (const AccountConnection& connection : eligible) {
    auto record = state->results.find(connection.id);
    if (record == state->results.end()) continue;
    // The key is worked out again on each read, so a record of an earlier account is hidden even
    // before a prune removes it.
    if (record->second.account_key != provider_account_key(parts.credentials, connection)) continue;
    entries.emplace_back(credit_entry_json(connection.id, record->second));
  }
  return entries;
}

common::async::Task<void> refresh_openrouter_credit_checks(std::shared_ptr<OpenRouterCredits> service, bool force) {
  const OpenRouterCreditsParts& parts = service->parts();
  if (!parts.gate()) co_return;
  const std::vector<AccountConnection> listed = eligible_now(*service);
  const auto keys = account_key_map(parts.credentials, listed);
  {
    const auto state = service->state.lock();
    retain_credit_results(*state, listed);
    for (auto& [id, running] : state->running) {
      auto key = keys.find(id);
      if (key == keys.end() || key->second != running.account_key) running.cancel.cancel();
    }
  }
  std::vector<CompletionReceiver> waits;
  // All checks are started before the first wait, so they can overlap within the slots. The waits
  // come after the lock is released, because a check needs that lock to store its record and
  // finish.
  for (const AccountConnection& connection : listed) {
    if (auto receiver = request_credit_check(service, connection, force)) waits.push_back(std::move(*receiver));
  }
  for (CompletionReceiver& receiver : waits) co_await wait_completion(receiver);
}

// The second prune reads the connections and keys again, so a change made during the pause is seen
// as well. An account whose check started under 15 s ago is not checked again.
common::async::Task<void> run_delayed_credits_refresh(std::shared_ptr<OpenRouterCredits> service) {
  prune_credit_checks(*service);
  co_await common::async::sleep_for(kCredentialSettle);
  prune_credit_checks(*service);
  co_await refresh_openrouter_credit_checks(std::move(service), false);
}

}  // namespace brackmoor::providers
