#include "cloud/lifecycle/connection_caches.h"

#include "cloud/records/content_checks.h"

#include <algorithm>

namespace brackmoor::cloud {

namespace {

bool caches_showable(const CloudEntry& entry) {
  return is_bounded_line_text(entry.name, kMostListedNameBytes) && is_bounded_line_text(entry.id, kMostListedIdBytes) &&
         entry.name != "." && entry.name != "..";
}

// The part of `caches` kept for `connection_id`, made empty when there is none.
template <class Map>
typename Map::mapped_type& caches_slot(Map& caches, std::string_view connection_id) {
  auto found = caches.find(connection_id);
  if (found == caches.end()) found = caches.emplace(std::string(connection_id), typename Map::mapped_type()).first;
  return found->second;
}

// Adds `text` to `texts`, building its copy only when it is new.
template <class Set>
void caches_add(Set& texts, std::string_view text) {
  if (!texts.contains(text)) texts.emplace(text);
}

}  // namespace

bool ConnectionCaches::folder_openable(std::string_view connection_id, std::string_view folder) const {
  const std::lock_guard lock(openable_mutex_);
  const auto connection = openable_.find(connection_id);
  return connection != openable_.end() && connection->second.contains(folder);
}

std::vector<CloudEntry> ConnectionCaches::record_listing(std::string_view connection_id, std::string_view folder,
                                                         std::vector<CloudEntry> entries) {
  std::erase_if(entries, [](const CloudEntry& entry) { return !caches_showable(entry); });
  const std::lock_guard browse(browse_mutex_);
  const std::lock_guard openable(openable_mutex_);
  TextMap<CloudEntry>& browsed = caches_slot(browsed_, connection_id);
  TextSet& folders = caches_slot(openable_, connection_id);
  caches_add(folders, folder);
  for (const CloudEntry& entry : entries) {
    if (entry.folder) caches_add(folders, entry.id);
    if (const auto known = browsed.find(entry.id); known != browsed.end()) {
      known->second = entry;
    } else {
      browsed.emplace(entry.id, entry);
    }
  }
  return entries;
}

std::optional<CloudEntry> ConnectionCaches::browsed_entry(std::string_view connection_id,
                                                          std::string_view entry_id) const {
  const std::lock_guard lock(browse_mutex_);
  const auto connection = browsed_.find(connection_id);
  if (connection == browsed_.end()) return std::nullopt;
  const auto found = connection->second.find(entry_id);
  if (found == connection->second.end()) return std::nullopt;
  return found->second;
}

void ConnectionCaches::observe_host_key(HostKeyObservation observation) {
  const std::lock_guard lock(observation_mutex_);
  observation_ = std::move(observation);
}

std::optional<HostKeyObservation> ConnectionCaches::pending_host_key() const {
  const std::lock_guard lock(observation_mutex_);
  return observation_;
}

void ConnectionCaches::settle_host_key(const HostKeyObservation& observation) {
  const std::lock_guard lock(observation_mutex_);
  if (observation_ && observation_->connection_id == observation.connection_id &&
      observation_->fingerprint == observation.fingerprint && observation_->at == observation.at) {
    observation_.reset();
  }
}

void ConnectionCaches::reset() {
  {
    const std::lock_guard lock(browse_mutex_);
    browsed_.clear();
  }
  {
    const std::lock_guard lock(openable_mutex_);
    openable_.clear();
  }
  {
    const std::lock_guard lock(observation_mutex_);
    observation_.reset();
  }
  const std::lock_guard lock(plans_mutex_);
  delete_plans_.clear();
}

void ConnectionCaches::store_delete_plan(std::string token, PendingDeletePlan plan) {
  const std::lock_guard lock(plans_mutex_);
  delete_plans_.insert_or_assign(std::move(token), std::move(plan));
}

std::optional<PendingDeletePlan> ConnectionCaches::take_delete_plan(std::string_view token) {
  const std::lock_guard lock(plans_mutex_);
  const auto found = delete_plans_.find(token);
  if (found == delete_plans_.end()) return std::nullopt;
  PendingDeletePlan plan = std::move(found->second);
  delete_plans_.erase(found);
  return plan;
}

bool host_key_trustable(const HostKeyObservation& observation, std::string_view connection_id,
                        std::string_view fingerprint, std::chrono::steady_clock::time_point now) {
  return observation.connection_id == connection_id && observation.fingerprint == fingerprint &&
         now - observation.at <= kHostKeyObservationLife;
}

}  // namespace brackmoor::cloud
