// The account-limits service: what the engine knows of the allowances of
// the workspace's Claude Code and Codex accounts, the probes that renew it
// (at most two at a time, one per account, never again within 15 s unless
// forced), the periodic refresh, and the snapshot the desktop shows with the
// linked OpenRouter credit entries after them.
#pragma once

#include "common/async/guarded.h"
#include "providers/accounts/check_completion.h"
#include "providers/accounts/credits_service.h"
#include "providers/accounts/limit_records.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/array.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::common::async {
class Semaphore;
}  // namespace brackmoor::common::async

namespace brackmoor::providers {

/// What a probe read of one account.
struct ProviderLimitsReading {
  /// The account's credits as their JSON object, or null.
  boost::json::value credits;
  /// The windows as a JSON array of window objects.
  boost::json::value windows = boost::json::array();
  std::optional<std::string> identity;
};
/// Probes one account; its error text is not shown (the fixed text is).
using AccountProber = std::function<common::async::Task<std::expected<ProviderLimitsReading, std::string>>(
    AccountConnection connection, common::async::CancellationToken token)>;
/// Shows a snapshot to the desktop.
using SnapshotSink = std::function<void(boost::json::array snapshot)>;

struct AccountLimitsParts {
  ConnectionsSource providers;
  AccountGate gate;
  SnapshotSink changed;
  AccountProber prober;
  boost::asio::any_io_executor executor;
  MillisecondClock wall_ms;
  MillisecondClock monotonic_ms;
  /// Between the periodic passes; a minute in the engine.
  std::chrono::milliseconds refresh_interval = std::chrono::seconds(60);
  /// One probe's whole time, its wait for a permit included.
  std::chrono::milliseconds probe_limit = std::chrono::seconds(65);
};

/// The limits of one account as the allowance waits read them.
struct ProviderAccountLimits {
  std::string provider;
  std::string protocol;
  std::vector<ReadWindow> windows;
  std::optional<std::string> identity;
  std::optional<std::string> error;
  std::int64_t checked_at = 0;
};

class AccountLimitsService : public std::enable_shared_from_this<AccountLimitsService> {
 public:
  explicit AccountLimitsService(AccountLimitsParts parts);
  /// Stops the refresh, cancels the probes and resets the linked credit checks.
  ~AccountLimitsService();

  const AccountLimitsParts& parts() const { return parts_; }
  const std::shared_ptr<common::async::Semaphore>& probe_permits() const { return permits_; }

  struct RunningProbe {
    std::string account_key;
    common::async::CancellationToken cancel;
    CompletionReceiver completion;
    std::uint64_t generation = 0;
  };
  struct ProbeStart {
    std::string account_key;
    std::int64_t started_at = 0;
  };
  struct State {
    std::map<std::string, AccountLimitRecord, std::less<>> entries;
    std::map<std::string, RunningProbe, std::less<>> running;
    std::map<std::string, ProbeStart, std::less<>> starts;
    std::uint64_t generation = 0;
  };

  common::async::Guarded<State> state;  ///< never held across a wait

  /// The refresh task's stop switch, behind a lock of its own.
  common::async::Guarded<std::optional<common::async::CancellationToken>> refresh_task;

  /// Set once; never cleared.
  void link_credits(std::shared_ptr<OpenRouterCredits> credits);
  std::shared_ptr<OpenRouterCredits> credits() const;

 private:
  AccountLimitsParts parts_;
  std::shared_ptr<common::async::Semaphore> permits_;
  mutable common::async::Guarded<std::shared_ptr<OpenRouterCredits>> credits_;
};

std::shared_ptr<AccountLimitsService> start_account_limits_service(AccountLimitsParts parts);
/// Links the credits service and has its changes sent as snapshots.
void link_credits_service(const std::shared_ptr<AccountLimitsService>& service,
                          const std::shared_ptr<OpenRouterCredits>& credits);

/// The entries of the current records in workspace order, then the credit
/// entries; empty while the gate is shut.
boost::json::array account_limits_snapshot(AccountLimitsService& service);
std::optional<ProviderAccountLimits> account_limits_for_provider(AccountLimitsService& service,
                                                                 std::string_view provider_id);
/// Starts the periodic refresh unless it runs.
void ensure_account_limits_refresh(const std::shared_ptr<AccountLimitsService>& service);
/// Stops it, cancels the running probes and resets the linked credit checks.
void abort_account_limits_refresh(AccountLimitsService& service);

/// Joins, declines (none) or starts the probe of the connection's account.
std::optional<CompletionReceiver> probe_account_limits(const std::shared_ptr<AccountLimitsService>& service,
                                                       AccountConnection connection, bool force);

/// Probes every account (and checks every credit connection when linked),
/// waits for all and answers the snapshot.
common::async::Task<boost::json::array> refresh_all_account_limits(std::shared_ptr<AccountLimitsService> service,
                                                                   bool force);
common::async::Task<void> refresh_account_limit_probes(std::shared_ptr<AccountLimitsService> service, bool force);
/// A forced probe of one account-limit provider, waited for.
common::async::Task<void> refresh_account_limits_for_provider(std::shared_ptr<AccountLimitsService> service,
                                                              std::string provider_id);
/// The credit checks half a second after a credential changed.
void request_credits_refresh(AccountLimitsService& service);

}  // namespace brackmoor::providers
