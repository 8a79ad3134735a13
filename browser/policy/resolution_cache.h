// The recent answers of a session's resolver: at most 1,024 names, each
// valid for the policy's cache lifetime.
#pragma once

#include "browser/policy/ip_address.h"
#include "common/async/guarded.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace brackmoor::browser {

/// The most names one cache holds after an insertion.
inline constexpr std::size_t kResolutionCacheEntries = 1024;

/// Safe to share: every operation holds the cache's own lock for its
/// duration only, and none suspends or calls out.
class ResolutionCache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  /// The addresses cached for `host` while `now` is strictly before their
  /// expiry; none otherwise.
  std::optional<std::vector<IpAddress>> find(const std::string& host, TimePoint now) const;
  /// Drops the entries expired at `now`; when 1,024 or more remain and none
  /// is `host`'s, drops the one that expires first; then stores `addresses`
  /// for `host` until `now + lifetime`.
  void insert(const std::string& host, std::vector<IpAddress> addresses, TimePoint now,
              std::chrono::steady_clock::duration lifetime);
  /// Names held, expired ones included (diagnostics and tests).
  std::size_t size() const;

 private:
  struct Entry {
    std::vector<IpAddress> addresses;
    TimePoint expires_at;
  };
  mutable common::async::Guarded<std::unordered_map<std::string, Entry>> entries_;
};

}  // namespace brackmoor::browser
