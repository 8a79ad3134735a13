/*
 * Keeps resolver answers in a hash map behind one lock, with the time passed in by the caller.
 * `find` ignores an expired entry but leaves it in place; `insert` clears those out and makes
 * room.
 */
#include "browser/policy/resolution_cache.h"

#include <iterator>

namespace brackmoor::browser {

std::optional<std::vector<IpAddress>> ResolutionCache::find(const std::string& host, TimePoint now) const {
  const auto entries = entries_.lock();
  const auto entry = entries->find(host);
  if (entry == entries->end() || now >= entry->second.expires_at) return std::nullopt;
  return entry->second.addresses;
}

void ResolutionCache::insert(const std::string& host, std::vector<IpAddress> addresses, TimePoint now,
                             std::chrono::steady_clock::duration lifetime) {
  const auto entries = entries_.lock();
  std::erase_if(*entries, [&](const auto& entry) { return entry.second.expires_at <= now; });
  // A host already held is overwritten and needs no room. Otherwise a linear scan finds the entry
  // closest to expiry.
  if (entries->size() >= kResolutionCacheEntries && !entries->contains(host)) {
    auto first = entries->begin();
    for (auto it = std::next(first); it != entries->end(); ++it) {
      if (it->second.expires_at < first->second.expires_at) first = it;
    }
    entries->erase(first);
  }
  entries->insert_or_assign(host, Entry{std::move(addresses), now + lifetime});
}

std::size_t ResolutionCache::size() const {
  const auto entries = entries_.lock();
  return entries->size();
}

}  // namespace brackmoor::browser
