#include "browser/policy/resolution_cache.h"

#include <iterator>

namespace brackmoor::browser {

std::optional<std::vector<IpAddress>> ResolutionCache::find(const std::string& host, TimePoint now) const {
  const std::lock_guard lock(mutex_);
  const auto entry = entries_.find(host);
  if (entry == entries_.end() || now >= entry->second.expires_at) return std::nullopt;
  return entry->second.addresses;
}

void ResolutionCache::insert(const std::string& host, std::vector<IpAddress> addresses, TimePoint now,
                             std::chrono::steady_clock::duration lifetime) {
  const std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.expires_at <= now; });
  if (entries_.size() >= kResolutionCacheEntries && !entries_.contains(host)) {
    auto first = entries_.begin();
    for (auto it = std::next(first); it != entries_.end(); ++it) {
      if (it->second.expires_at < first->second.expires_at) first = it;
    }
    entries_.erase(first);
  }
  entries_.insert_or_assign(host, Entry{std::move(addresses), now + lifetime});
}

std::size_t ResolutionCache::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace brackmoor::browser
