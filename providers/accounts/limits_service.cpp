/*
 * Probes the usage allowances of provider accounts, on request and in a repeating loop, and
 * publishes them together with the linked credit entries. probe_account_limits registers a probe
 * under the state lock and spawns run_account_limits_probe, which waits for a permit, stores a
 * reading or a failure record and hands a new snapshot to the changed callback. An account key
 * made from the configuration ties a record to its connection, and readers compare it again before
 * they use the record. The state lock is released before waits and before a snapshot is taken, as
 * the snapshot locks it too.
 */
#include "providers/accounts/limits_service.h"

#include "common/async/run_until_cancelled.h"
#include "common/async/semaphore.h"
#include "common/async/strand.h"
#include "common/async/task_set.h"
#include "common/async/timeouts.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

namespace brackmoor::providers {

namespace {

namespace bj = boost::json;

constexpr std::int64_t kProbeGuardMs = 15'000;
constexpr std::size_t kProbePermits = 2;

using ProbeResult = std::expected<ProviderLimitsReading, std::string>;

common::async::Task<ProbeResult> permitted_probe(std::shared_ptr<AccountLimitsService> service,
                                                 AccountConnection connection, common::async::CancellationToken token) {
  // The permit is held until the prober has finished, so at most two probes run at once. Queueing
  // for it happens inside the caller's time limit.
  common::async::Permit permit = co_await service->probe_permits()->acquire();
  co_return co_await service->parts().prober(std::move(connection), std::move(token));
}

/// The record after a good reading: its windows are what the written JSON reads back as.
AccountLimitRecord reading_record(const AccountConnection& connection, const std::string& account_key,
                                  ProviderLimitsReading reading, std::int64_t now) {
  AccountLimitRecord record;
  record.account_key = account_key;
  record.name = connection.name;
  record.provider = connection.id;
  record.protocol = connection.protocol;
  // This must come before reading.windows is moved into windows_json below. Windows that do not
  // read back become an empty list, and the reading is still stored.
  record.windows = read_limit_windows(reading.windows).value_or(std::vector<ReadWindow>{});
  record.identity = std::move(reading.identity);
  record.checked_at = now;
  record.windows_json = std::move(reading.windows);
  record.credits_json = std::move(reading.credits);
  return record;
}

/// The record after a failure: the last good reading of the same account stays beside the fixed text.
AccountLimitRecord failed_record(const AccountConnection& connection, const std::string& account_key,
                                 const AccountLimitRecord* earlier) {
  AccountLimitRecord record;
  // The copy brings the old windows, identity and checked_at along. After a good reading at 1000
  // and a failure at 2000, checked_at is still 1000; with no earlier record it is 0.
  if (earlier != nullptr && earlier->account_key == account_key) record = *earlier;
  record.account_key = account_key;
  record.name = connection.name;
  record.provider = connection.id;
  record.protocol = connection.protocol;
  record.error = std::string(kUsageUnavailableText);
  return record;
}

// Reads the gate and the connections anew, since both may have changed while the probe was
// running.
bool still_current(AccountLimitsService& service, const AccountConnection& connection, const std::string& key) {
  if (!service.parts().gate()) return false;
  for (const AccountConnection& listed : account_limit_providers(service.parts().providers())) {
    if (listed.id == connection.id && limits_account_key(listed) == key) return true;
  }
  return false;
}

common::async::Task<void> run_account_limits_probe(std::shared_ptr<AccountLimitsService> service,
                                                   AccountConnection connection, std::string account_key,
                                                   common::async::CancellationToken token, CompletionSender completion,
                                                   std::uint64_t generation) {
  // none: cancelled; an error text; or the reading.
  std::optional<ProbeResult> outcome;
  // An empty outer result means cancelled and leaves outcome empty; an empty inner one means that
  // the limit passed, which is recorded as a failure.
  auto raced = co_await common::async::run_until_cancelled(
      token, common::async::with_timeout(permitted_probe(service, connection, token), service->parts().probe_limit));
  if (raced) {
    if (*raced) {
      outcome = std::move(**raced);
    } else {
      token.cancel();
      outcome = ProbeResult(std::unexpect, std::string(kUsageUnavailableText));
    }
  }
  // Worked out before the lock is taken, so the gate and providers callbacks do not run while the
  // state is held.
  const bool current = still_current(*service, connection, account_key);
  {
    const auto held = service->state.lock();
    auto& state = *held;
    auto running = state.running.find(connection.id);
    // A probe that was replaced finds a higher generation here, or no entry at all. It then leaves
    // both the stored record and its successor's running entry alone.
    if (running != state.running.end() && running->second.generation == generation) {
      if (current && outcome) {
        auto earlier = state.entries.find(connection.id);
        if (*outcome) {
          if (!token.is_cancelled()) {
            state.entries.insert_or_assign(
                connection.id, reading_record(connection, account_key, std::move(**outcome), service->parts().wall_ms()));
          }
        } else {
          // The token is not consulted here, because the time limit cancels it and that failure
          // must still be recorded. The error text in outcome is not used; failed_record writes
          // its fixed text.
          state.entries.insert_or_assign(
              connection.id,
              failed_record(connection, account_key, earlier != state.entries.end() ? &earlier->second : nullptr));
        }
      }
      state.running.erase(running);
    }
  }
  // Waiters are released even if the probe was cancelled or replaced, so they cannot hang on it.
  // By now a stored record is already visible to them.
  completion.finish();
  service->parts().changed(account_limits_snapshot(*service));
}

// The caller holds the state lock. Cancelled entries stay in the map until their own coroutines
// erase them.
void cancel_probes_of_others(AccountLimitsService::State& state, const std::vector<AccountConnection>& listed) {
  for (auto& [id, running] : state.running) {
    const bool kept = std::any_of(listed.begin(), listed.end(), [&](const AccountConnection& connection) {
      return connection.id == id && limits_account_key(connection) == running.account_key;
    });
    if (!kept) running.cancel.cancel();
  }
}

common::async::Task<void> both_refreshes(std::shared_ptr<AccountLimitsService> service,
                                         std::shared_ptr<OpenRouterCredits> credits, bool force) {
  common::async::TaskSet<void> halves(co_await boost::asio::this_coro::executor);
  // Both halves run side by side and are joined, so the snapshot taken afterwards includes what
  // each of them stored.
  halves.spawn(refresh_account_limit_probes(service, force));
  halves.spawn(refresh_openrouter_credit_checks(std::move(credits), force));
  co_await halves.join_all();
}

common::async::Task<void> refresh_loop_passes(std::weak_ptr<AccountLimitsService> weak) {
  while (true) {
    std::chrono::milliseconds interval{};
    {
      // The service is held strongly only for the length of a pass. During the sleep just the weak
      // pointer is left, so the service can be destroyed, and the next lock then ends the loop.
      auto service = weak.lock();
      if (!service) co_return;
      // Read before the service is moved into the refresh call. The pause starts when a pass ends,
      // so a slow pass delays the next one.
      interval = service->parts().refresh_interval;
      (void)co_await refresh_all_account_limits(std::move(service), false);
    }
    co_await common::async::sleep_for(interval);
  }
}

common::async::Task<void> run_account_limits_refresh_loop(std::weak_ptr<AccountLimitsService> weak,
                                                          common::async::CancellationToken stop) {
  (void)co_await common::async::run_until_cancelled(stop, refresh_loop_passes(std::move(weak)));
}

}  // namespace

AccountLimitsService::AccountLimitsService(AccountLimitsParts parts)
    : parts_(std::move(parts)), permits_(std::make_shared<common::async::Semaphore>(kProbePermits)) {}

// The loop keeps only a weak pointer and may still be asleep at this point; cancelling its token
// ends it without waiting for the interval.
AccountLimitsService::~AccountLimitsService() { abort_account_limits_refresh(*this); }

void AccountLimitsService::link_credits(std::shared_ptr<OpenRouterCredits> credits) {
  const auto held = credits_.lock();
  if (!*held) *held = std::move(credits);
}

std::shared_ptr<OpenRouterCredits> AccountLimitsService::credits() const { return *credits_.lock(); }

std::shared_ptr<AccountLimitsService> start_account_limits_service(AccountLimitsParts parts) {
  return std::make_shared<AccountLimitsService>(std::move(parts));
}

void link_credits_service(const std::shared_ptr<AccountLimitsService>& service,
                          const std::shared_ptr<OpenRouterCredits>& credits) {
  service->link_credits(credits);
  // The limits service owns the credits service, so a strong pointer in this listener would form a
  // cycle and neither would be freed. Credit changes reach the same changed callback as probe
  // results.
  credits->set_changed_listener([weak = std::weak_ptr<AccountLimitsService>(service)] {
    if (auto limits = weak.lock()) limits->parts().changed(account_limits_snapshot(*limits));
  });
}

boost::json::array account_limits_snapshot(AccountLimitsService& service) {
  bj::array snapshot;
  if (!service.parts().gate()) return snapshot;
  const std::vector<AccountConnection> listed = account_limit_providers(service.parts().providers());
  {
    const auto state = service.state.lock();
    for (const AccountConnection& connection : listed) {
      auto record = state->entries.find(connection.id);
      if (record == state->entries.end()) continue;
      // A record made under an earlier configuration is skipped until a new probe replaces it.
      if (record->second.account_key != limits_account_key(connection)) continue;
      snapshot.emplace_back(account_limit_entry_json(record->second));
    }
  }
  // The state lock is already released here, so the locks of the two services are never held
  // together in this function.
  if (auto credits = service.credits()) {
    for (bj::value& entry : credit_entries(*credits)) snapshot.emplace_back(std::move(entry));
  }
  return snapshot;
}

std::optional<ProviderAccountLimits> account_limits_for_provider(AccountLimitsService& service,
                                                                 std::string_view provider_id) {
  if (!service.parts().gate()) return std::nullopt;
  const std::vector<AccountConnection> listed = account_limit_providers(service.parts().providers());
  auto provider = std::find_if(listed.begin(), listed.end(),
                               [&](const AccountConnection& connection) { return connection.id == provider_id; });
  if (provider == listed.end()) return std::nullopt;
  const std::string key = limits_account_key(*provider);
  const auto state = service.state.lock();
  auto record = state->entries.find(provider_id);
  if (record == state->entries.end() || record->second.account_key != key) return std::nullopt;
  return ProviderAccountLimits{record->second.provider, record->second.protocol, record->second.windows,
                               record->second.identity, record->second.error,    record->second.checked_at};
}

void ensure_account_limits_refresh(const std::shared_ptr<AccountLimitsService>& service) {
  const auto task = service->refresh_task.lock();
  // A stored token means that a loop was started and not aborted since, so repeated calls leave a
  // single loop running.
  if (*task) return;
  common::async::CancellationToken stop;
  *task = stop;
  boost::asio::co_spawn(common::async::fresh_strand(service->parts().executor),
                        run_account_limits_refresh_loop(service, std::move(stop)), boost::asio::detached);
}

void abort_account_limits_refresh(AccountLimitsService& service) {
  {
    const auto task = service.refresh_task.lock();
    if (*task) (*task)->cancel();
    // Clearing the token lets ensure_account_limits_refresh start a new loop later; the old one
    // ends through its own cancelled token.
    task->reset();
  }
  {
    const auto state = service.state.lock();
    for (auto& [id, running] : state->running) running.cancel.cancel();
  }
  // The credits service also forgets its results and start times here, whereas the entries and
  // start times of this service are kept.
  if (auto credits = service.credits()) reset_credit_checks(*credits);
}

// Returns a receiver for a running or new probe, or none if the same account was started less than
// 15 s ago and force is clear. Force does not start a second probe beside a running one of the
// same account; it joins that one.
std::optional<CompletionReceiver> probe_account_limits(const std::shared_ptr<AccountLimitsService>& service,
                                                       AccountConnection connection, bool force) {
  std::string account_key = limits_account_key(connection);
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
      // The entry belongs to another account key or is already cancelled, so it is stopped and a
      // new probe may take its place.
      running->second.cancel.cancel();
    }
    const std::int64_t now = service->parts().monotonic_ms();
    if (!force) {
      auto start = state.starts.find(connection.id);
      if (start != state.starts.end() && start->second.account_key == account_key &&
          now - start->second.started_at < kProbeGuardMs) {
        return std::nullopt;
      }
    }
    // The new number and entry are in place before the spawn, so the probe can recognise its own
    // entry when it ends.
    generation = ++state.generation;
    state.starts.insert_or_assign(connection.id, AccountLimitsService::ProbeStart{account_key, now});
    state.running.insert_or_assign(connection.id,
                                   AccountLimitsService::RunningProbe{account_key, token, completion, generation});
  }
  boost::asio::co_spawn(common::async::fresh_strand(service->parts().executor),
                        run_account_limits_probe(service, std::move(connection), std::move(account_key), token,
                                                 CompletionSender(completion), generation),
                        boost::asio::detached);
  return completion;
}

common::async::Task<void> refresh_account_limit_probes(std::shared_ptr<AccountLimitsService> service, bool force) {
  const std::vector<AccountConnection> listed = account_limit_providers(service->parts().providers());
  {
    const auto state = service->state.lock();
    // Only ids are compared here: an entry whose key has changed stays but is hidden from readers,
    // while a running probe with an outdated key is cancelled below.
    std::erase_if(state->entries, [&listed](const auto& entry) {
      return std::none_of(listed.begin(), listed.end(),
                          [&entry](const AccountConnection& connection) { return connection.id == entry.first; });
    });
    cancel_probes_of_others(*state, listed);
  }
  std::vector<CompletionReceiver> waits;
  // Starting every probe before the first wait lets them overlap within the permits. Declined ones
  // give no receiver and are not waited for.
  for (const AccountConnection& connection : listed) {
    if (auto receiver = probe_account_limits(service, connection, force)) waits.push_back(std::move(*receiver));
  }
  for (CompletionReceiver& receiver : waits) co_await wait_completion(receiver);
}

common::async::Task<boost::json::array> refresh_all_account_limits(std::shared_ptr<AccountLimitsService> service,
                                                                   bool force) {
  // With the gate shut nothing is probed, and the snapshot below is empty as well.
  if (service->parts().gate()) {
    if (auto credits = service->credits()) {
      co_await both_refreshes(service, std::move(credits), force);
    } else {
      co_await refresh_account_limit_probes(service, force);
    }
  }
  co_return account_limits_snapshot(*service);
}

common::async::Task<void> refresh_account_limits_for_provider(std::shared_ptr<AccountLimitsService> service,
                                                              std::string provider_id) {
  if (!service->parts().gate()) co_return;
  const std::vector<AccountConnection> listed = account_limit_providers(service->parts().providers());
  auto provider = std::find_if(listed.begin(), listed.end(),
                               [&](const AccountConnection& connection) { return connection.id == provider_id; });
  if (provider == listed.end()) co_return;
  // The forced request skips the 15 s guard. It still waits for a running probe of the same
  // account if there is one, and does not start another.
  if (auto receiver = probe_account_limits(service, *provider, true)) co_await wait_completion(*receiver);
}

// Returns at once and does nothing if no credits service is linked. The spawned refresh owns a
// pointer to the credits service and does not need this one to stay alive.
void request_credits_refresh(AccountLimitsService& service) {
  auto credits = service.credits();
  if (!credits) return;
  boost::asio::co_spawn(common::async::fresh_strand(service.parts().executor),
                        run_delayed_credits_refresh(std::move(credits)), boost::asio::detached);
}

}  // namespace brackmoor::providers
