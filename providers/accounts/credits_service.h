// The OpenRouter credits service: the last known balance and key budget of
// every official OpenRouter connection with an API key, and the credit checks
// that renew them. It never checks on its own; checks start only when asked.
#pragma once

#include "common/async/guarded.h"
#include "providers/accounts/check_completion.h"
#include "providers/accounts/openrouter_credits.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/array.hpp>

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

/// The workspace's connections in workspace order; empty once it is gone.
using ConnectionsSource = std::function<std::vector<AccountConnection>()>;
/// Whether private account state may be read now.
using AccountGate = std::function<bool()>;
/// Milliseconds: the wall clock for the times shown, a monotonic one for the
/// restart guards (a clock set back never blocks a check for long).
using MillisecondClock = std::function<std::int64_t()>;

struct OpenRouterCreditsParts {
  ConnectionsSource providers;
  AccountGate gate;
  CreditCredentials credentials;
  std::shared_ptr<CreditFetcher> fetcher;
  /// The official OpenRouter API base the connections are compared with.
  std::string official_base;
  /// Where the checks run.
  boost::asio::any_io_executor executor;
  MillisecondClock wall_ms;
  MillisecondClock monotonic_ms;
};

class OpenRouterCredits : public std::enable_shared_from_this<OpenRouterCredits> {
 public:
  explicit OpenRouterCredits(OpenRouterCreditsParts parts);
  /// Cancels the checks still running.
  ~OpenRouterCredits();

  const OpenRouterCreditsParts& parts() const { return parts_; }
  /// The two slots in which checks send their requests.
  const std::shared_ptr<common::async::Semaphore>& check_slots() const { return slots_; }

  struct RunningCheck {
    std::string account_key;
    common::async::CancellationToken cancel;
    CompletionReceiver completion;
    std::uint64_t generation = 0;
  };
  struct CheckStart {
    std::string account_key;
    std::int64_t started_at = 0;
  };
  struct State {
    std::map<std::string, OpenRouterCreditsRecord, std::less<>> results;
    std::map<std::string, RunningCheck, std::less<>> running;
    std::map<std::string, CheckStart, std::less<>> starts;
    std::uint64_t generation = 0;
  };

  /// Takes a listener only while none is stored.
  void set_changed_listener(std::function<void()> listener);
  void notify_changed() const;

  common::async::Guarded<State> state;  ///< never held across a wait

 private:
  OpenRouterCreditsParts parts_;
  std::shared_ptr<common::async::Semaphore> slots_;
  mutable common::async::Guarded<std::function<void()>> listener_;
};

std::shared_ptr<OpenRouterCredits> start_openrouter_credits(OpenRouterCreditsParts parts);

/// Joins the running check of the same account, declines (none) when that
/// account's last check started under 15 s ago and `force` is clear, or
/// starts a check; a receiver of the check otherwise.
std::optional<CompletionReceiver> request_credit_check(const std::shared_ptr<OpenRouterCredits>& service,
                                                       AccountConnection connection, bool force);
/// Cancels every running check and forgets every result and start time.
void reset_credit_checks(OpenRouterCredits& service);
/// Drops the results and cancels the checks of connections that no longer
/// qualify or whose account key changed; then tells the listener.
void prune_credit_checks(OpenRouterCredits& service);
/// Keeps the results of the listed connections only. The caller holds the lock.
void retain_credit_results(OpenRouterCredits::State& state, const std::vector<AccountConnection>& connections);
/// The credit entries of the eligible connections whose record is current;
/// empty while the gate is shut.
boost::json::array credit_entries(OpenRouterCredits& service);

/// Checks every eligible connection and waits for all of them.
common::async::Task<void> refresh_openrouter_credit_checks(std::shared_ptr<OpenRouterCredits> service, bool force);
/// Prune, half a second, prune, then an unforced refresh.
common::async::Task<void> run_delayed_credits_refresh(std::shared_ptr<OpenRouterCredits> service);

}  // namespace brackmoor::providers
