/*
 * Holds what listings have shown for each connection, one observed host key, and the delete plans
 * waiting for an answer. A listing fills two maps, which later decide whether a folder may be
 * opened and which entry was picked; they grow or are overwritten until a reset empties them. A
 * host key is observed, read back, judged for its age and match, then settled, while a delete plan
 * is stored under a token and taken out once.
 */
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
  // The key string is built only when the connection has no slot yet. The returned reference
  // outlasts later insertions, since an unordered_map does not move its elements.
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
  const auto openable = openable_.lock();
  const auto connection = openable->find(connection_id);
  return connection != openable->end() && connection->second.contains(folder);
}

std::vector<CloudEntry> ConnectionCaches::record_listing(std::string_view connection_id, std::string_view folder,
                                                         std::vector<CloudEntry> entries) {
  // Dropped before either lock is taken, so an entry that may not be shown becomes neither
  // openable nor pickable.
  std::erase_if(entries, [](const CloudEntry& entry) { return !caches_showable(entry); });
  const auto browse = browsed_.lock();
  const auto openable = openable_.lock();
  TextMap<CloudEntry>& browsed = caches_slot(*browse, connection_id);
  TextSet& folders = caches_slot(*openable, connection_id);
  caches_add(folders, folder);
  for (const CloudEntry& entry : entries) {
    if (entry.folder) caches_add(folders, entry.id);
    // An entry listed again replaces the older one, so a later pick sees its newest name; entries
    // missing from this listing stay.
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
  const auto browsed = browsed_.lock();
  const auto connection = browsed->find(connection_id);
  if (connection == browsed->end()) return std::nullopt;
  const auto found = connection->second.find(entry_id);
  if (found == connection->second.end()) return std::nullopt;
  return found->second;
}

void ConnectionCaches::observe_host_key(HostKeyObservation observation) {
  *observation_.lock() = std::move(observation);
}

std::optional<HostKeyObservation> ConnectionCaches::pending_host_key() const { return *observation_.lock(); }

void ConnectionCaches::settle_host_key(const HostKeyObservation& observation) {
  const auto pending = observation_.lock();
  std::optional<HostKeyObservation>& held = *pending;
  // The time is compared too: if the same key was observed again while a trust was being saved,
  // that newer observation stays pending.
  if (held && held->connection_id == observation.connection_id && held->fingerprint == observation.fingerprint &&
      held->at == observation.at) {
    held.reset();
  }
}

void ConnectionCaches::reset() {
  // Each guard is a temporary that ends with its statement, so no two locks are held together
  // here.
  browsed_.lock()->clear();
  openable_.lock()->clear();
  observation_.lock()->reset();
  delete_plans_.lock()->clear();
}

void ConnectionCaches::store_delete_plan(std::string token, PendingDeletePlan plan) {
  delete_plans_.lock()->insert_or_assign(std::move(token), std::move(plan));
}

std::optional<PendingDeletePlan> ConnectionCaches::take_delete_plan(std::string_view token) {
  const auto plans = delete_plans_.lock();
  const auto found = plans->find(token);
  if (found == plans->end()) return std::nullopt;
  PendingDeletePlan plan = std::move(found->second);
  plans->erase(found);
  return plan;
}

bool host_key_trustable(const HostKeyObservation& observation, std::string_view connection_id,
                        std::string_view fingerprint, std::chrono::steady_clock::time_point now) {
  // The limit is inclusive: a key seen at second 10 can be pinned at second 310 but not at 311.
  return observation.connection_id == connection_id && observation.fingerprint == fingerprint &&
         now - observation.at <= kHostKeyObservationLife;
}

}  // namespace brackmoor::cloud
