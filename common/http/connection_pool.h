// The idle connections of one client, per origin: the only state its
// requests share. The lock is held for list operations only, never across
// a wait.
#pragma once

#include "common/async/guarded.h"

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace brackmoor::common::http::detail {

class Connection;

/// Idle connections by pool key, the most recently used last.
class ConnectionPool {
 public:
  /// A pool keeping at most `max_idle_per_key` connections per origin.
  explicit ConnectionPool(std::size_t max_idle_per_key);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  /// Closes every idle connection.
  ~ConnectionPool();

  /// The most recently returned idle connection to that origin that is still
  /// open, if any; the ones found closed on the way are dropped.
  std::unique_ptr<Connection> take(const std::string& pool_key);
  /// Keeps `connection` for reuse, or closes it when its origin has enough.
  void give_back(std::unique_ptr<Connection> connection);

 private:
  const std::size_t max_idle_per_key_;
  common::async::Guarded<std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>>> idle_;
};

}  // namespace brackmoor::common::http::detail
