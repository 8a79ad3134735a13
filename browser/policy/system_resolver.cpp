#include "browser/policy/system_resolver.h"

#include "common/async/blocking_pool.h"
#include "common/async/offload.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <utility>

namespace brackmoor::browser {
namespace {

std::optional<IpAddress> address_of(const addrinfo& entry) {
  if (entry.ai_family == AF_INET && entry.ai_addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, entry.ai_addr, sizeof in);
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
    return IpAddress::v4(bytes);
  }
  if (entry.ai_family == AF_INET6 && entry.ai_addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, entry.ai_addr, sizeof in6);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return IpAddress::v6(bytes);
  }
  return std::nullopt;
}

// Holds one place among the lookups in flight until the job that took it
// has run or has been dropped unrun.
class InFlightPlace {
 public:
  explicit InFlightPlace(std::atomic<std::size_t>& count) : count_(&count) {}
  InFlightPlace(InFlightPlace&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  InFlightPlace& operator=(InFlightPlace&&) = delete;
  ~InFlightPlace() {
    if (count_) count_->fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  std::atomic<std::size_t>* count_;
};

}  // namespace

ResolvedAddresses lookup_with_getaddrinfo(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One answer per address rather than one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
    return std::unexpected(UrlPolicyError::ResolutionFailed);
  }
  std::vector<IpAddress> addresses;
  bool too_many = false;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    const auto address = address_of(*entry);
    if (!address) continue;
    if (addresses.size() == kMaxResolvedAddresses) {
      too_many = true;
      break;
    }
    addresses.push_back(*address);
  }
  ::freeaddrinfo(found);
  if (too_many) return std::unexpected(UrlPolicyError::UnpermittedResolution);
  return addresses;
}

struct SystemResolver::Pool {
  explicit Pool(BlockingNameLookup lookup_function)
      : lookup(std::move(lookup_function)),
        // One thread waits from the start; the others start when lookups
        // overlap, so an engine that browses nothing keeps one.
        threads(
            kResolverThreads, [] { ::pthread_setname_np(::pthread_self(), kResolverThreadName); }, 1) {}

  /// Takes a place for one more lookup unless every thread and queue slot is taken.
  bool admit() {
    std::size_t seen = in_flight.load(std::memory_order_acquire);
    do {
      if (seen >= kResolverThreads + kResolverQueuedLookups) return false;
    } while (!in_flight.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel));
    return true;
  }

  const BlockingNameLookup lookup;
  std::atomic<std::size_t> in_flight{0};
  /// Last: destroyed first, so no job outlives the counter it releases.
  common::async::BlockingPool threads;
};

SystemResolver::SystemResolver() : SystemResolver(lookup_with_getaddrinfo) {}

SystemResolver::SystemResolver(BlockingNameLookup lookup) : pool_(std::make_unique<Pool>(std::move(lookup))) {}

SystemResolver::~SystemResolver() {
  if (pool_->in_flight.load(std::memory_order_acquire) == 0) return;
  // A lookup still runs (getaddrinfo cannot be cancelled): its thread is
  // joined in the background, so dropping the resolver never waits for it.
  pool_->threads.stop();
  std::thread([pool = std::move(pool_)]() mutable { pool.reset(); }).detach();
}

common::async::Task<ResolvedAddresses> SystemResolver::resolve_host(std::string host) {
  if (!pool_->admit()) co_return std::unexpected(UrlPolicyError::ResolutionFailed);
  auto job = [place = InFlightPlace(pool_->in_flight), lookup = pool_->lookup, host = std::move(host)] {
    return lookup(host);
  };
  auto answer = co_await common::async::offload_unless_lost(pool_->threads, std::move(job));
  if (!answer) co_return std::unexpected(UrlPolicyError::ResolutionFailed);
  co_return std::move(*answer);
}

std::size_t SystemResolver::lookups_in_flight() const { return pool_->in_flight.load(std::memory_order_acquire); }

}  // namespace brackmoor::browser
