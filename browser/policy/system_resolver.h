// The system's name lookup (getaddrinfo) as a `HostResolver`, on a pool of
// its own. getaddrinfo cannot be cancelled: a lookup its caller abandoned
// runs on to its end, and holds one of this pool's threads meanwhile,
// never one of the engine's blocking pool.
#pragma once

#include "browser/policy/host_resolver.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace brackmoor::browser {

/// The lookup threads of one resolver.
inline constexpr std::size_t kResolverThreads = 4;
/// The lookups that may wait for a thread; one more fails at once.
inline constexpr std::size_t kResolverQueuedLookups = 64;
/// The name of the lookup threads (at most 15 bytes).
inline constexpr const char* kResolverThreadName = "proxy-resolve";

/// One blocking lookup of a host (port 0): its answers in order, at most
/// `kMaxResolvedAddresses` (`UnpermittedResolution` beyond), or
/// `ResolutionFailed`.
using BlockingNameLookup = std::function<ResolvedAddresses(const std::string& host)>;

/// The lookup the system resolver runs: getaddrinfo for (host, port 0).
ResolvedAddresses lookup_with_getaddrinfo(const std::string& host);

class SystemResolver final : public HostResolver {
 public:
  /// A resolver that runs `lookup_with_getaddrinfo`.
  SystemResolver();
  /// A resolver that runs `lookup` on its pool (the pool's own bounds kept).
  explicit SystemResolver(BlockingNameLookup lookup);
  SystemResolver(const SystemResolver&) = delete;
  SystemResolver& operator=(const SystemResolver&) = delete;
  /// Drops the queued lookups; the threads of lookups still running are
  /// joined in the background once those end, never waited for here.
  ~SystemResolver() override;

  /// HostResolver: the lookup on the pool; `ResolutionFailed` at once when
  /// `kResolverThreads` lookups run and `kResolverQueuedLookups` wait.
  common::async::Task<ResolvedAddresses> resolve_host(std::string host) override;

  /// Lookups running or waiting, the abandoned ones included (diagnostics).
  std::size_t lookups_in_flight() const;

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace brackmoor::browser
