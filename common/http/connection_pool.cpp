/*
 * Keeps idle connections for reuse in one list per pool key, used as a stack behind a lock. Taking
 * one tests from the most recently returned back and drops those no longer usable; returning one
 * stores it unless its list is full.
 */
#include "common/http/connection_pool.h"

#include "common/http/connection.h"

#include <utility>

namespace brackmoor::common::http::detail {

ConnectionPool::ConnectionPool(std::size_t max_idle_per_key) : max_idle_per_key_(max_idle_per_key) {}

ConnectionPool::~ConnectionPool() = default;

std::unique_ptr<Connection> ConnectionPool::take(const std::string& pool_key) {
  // Closed connections are destroyed after the lock is released.
  std::vector<std::unique_ptr<Connection>> closed;
  auto idle = idle_.lock();
  auto found = idle->find(pool_key);
  if (found == idle->end()) return nullptr;
  std::unique_ptr<Connection> usable;
  auto& list = found->second;
  while (!list.empty() && !usable) {
    auto candidate = std::move(list.back());
    list.pop_back();
    if (candidate->idle_and_open()) {
      usable = std::move(candidate);
    } else {
      closed.push_back(std::move(candidate));
    }
  }
  // Removing the emptied list keeps the map from growing with every origin ever contacted.
  if (list.empty()) idle->erase(found);
  return usable;
}

void ConnectionPool::give_back(std::unique_ptr<Connection> connection) {
  // Declared before the lock so that a refused connection is closed after the lock is released.
  std::unique_ptr<Connection> surplus;
  auto idle = idle_.lock();
  auto& list = (*idle)[connection->pool_key()];
  if (list.size() >= max_idle_per_key_) {
    surplus = std::move(connection);
    // With a limit of 0, the lookup above has just created an empty list, which is removed again.
    if (list.empty()) idle->erase(surplus->pool_key());
    return;
  }
  list.push_back(std::move(connection));
}

}  // namespace brackmoor::common::http::detail
