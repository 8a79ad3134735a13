// Shared pieces of the policy's tests: a clock moved by hand, a strict table
// of names for the resolver (public names cannot resolve inside the tests'
// private network), and Node's WHATWG URL as the judge of origins.
#pragma once

#include "browser/policy/host_resolver.h"
#include "browser/policy/policy_clock.h"
#include "common/async/notifier.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::browser::testing {

/// A steady clock that moves only when the test moves it; its sleeps end
/// once it has been moved past their end.
class ManualPolicyClock final : public PolicyClock {
 public:
  std::chrono::steady_clock::time_point now() const override;
  common::async::Task<bool> sleep_quietly(std::chrono::steady_clock::duration duration) override;
  /// Moves the clock on and wakes the sleeps that are over.
  void advance(std::chrono::steady_clock::duration by);
  /// Sleeps waiting right now.
  std::size_t sleepers() const { return sleepers_.load(); }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  common::async::Notifier moved_;
  std::atomic<std::size_t> sleepers_{0};
};

/// Answers the names it was given and fails the test for any other name;
/// a name given no answer waits until it is abandoned.
class TableResolver final : public HostResolver {
 public:
  /// `host` answers `answer` from now on.
  void set(const std::string& host, ResolvedAddresses answer);
  /// `host` never answers (its lookup waits until abandoned).
  void hang(const std::string& host);
  common::async::Task<ResolvedAddresses> resolve_host(std::string host) override;
  /// How often `host` was asked.
  std::size_t asked(const std::string& host) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::optional<ResolvedAddresses>> answers_;
  std::map<std::string, std::size_t> asked_;
};

/// The addresses of IP texts (each must parse).
std::vector<IpAddress> addresses(std::initializer_list<const char*> texts);

/// Node's `new URL(text).origin` for each text, or none where Node throws.
/// Fails the test when node cannot run.
std::vector<std::optional<std::string>> node_origins(const std::vector<std::string>& texts);

}  // namespace brackmoor::browser::testing
