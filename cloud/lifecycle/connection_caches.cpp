#include "cloud/lifecycle/connection_caches.h"

#include "cloud/records/content_checks.h"

#include <algorithm>

namespace brackmoor::cloud {

namespace {

bool caches_showable(const CloudEntry& entry) {
  return is_bounded_line_text(entry.name, kMostListedNameBytes) && is_bounded_line_text(entry.id, kMostListedIdBytes) &&
         entry.name != "." && entry.name != "..";
}

}  // namespace

bool ConnectionCaches::folder_openable(std::string_view connection_id, std::string_view folder) const {
  const std::lock_guard lock(openable_mutex_);
  return openable_.contains(Key(connection_id, folder));
}

std::vector<CloudEntry> ConnectionCaches::record_listing(std::string_view connection_id, std::string_view folder,
                                                         std::vector<CloudEntry> entries) {
  std::erase_if(entries, [](const CloudEntry& entry) { return !caches_showable(entry); });
  const std::lock_guard browse(browse_mutex_);
  const std::lock_guard openable(openable_mutex_);
  openable_.emplace(connection_id, folder);
  for (const CloudEntry& entry : entries) {
    if (entry.folder) openable_.emplace(connection_id, entry.id);
    browsed_.insert_or_assign(Key(connection_id, entry.id), entry);
  }
  return entries;
}

std::optional<CloudEntry> ConnectionCaches::browsed_entry(std::string_view connection_id,
                                                          std::string_view entry_id) const {
  const std::lock_guard lock(browse_mutex_);
  const auto found = browsed_.find(Key(connection_id, entry_id));
  if (found == browsed_.end()) return std::nullopt;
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
