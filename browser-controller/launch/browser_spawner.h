// The long-lived thread browsers are started from. A child's
// PR_SET_PDEATHSIG(SIGKILL) follows the thread that spawned it, so a browser
// spawned from a passing thread would die with that thread; this one lives
// as long as the spawner and is named "browser-spawn".
#pragma once

#include "common/async/task.h"
#include "common/os/child.h"

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <memory>
#include <system_error>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::browser {

/// The name of the spawner's thread (at most 15 bytes).
inline constexpr const char* kBrowserSpawnThreadName = "browser-spawn";

/// Starts browser processes from its own thread. It must outlive every
/// browser it started: its end kills them.
class BrowserSpawner {
 public:
  /// Starts the thread.
  BrowserSpawner();
  BrowserSpawner(const BrowserSpawner&) = delete;
  BrowserSpawner& operator=(const BrowserSpawner&) = delete;
  /// Joins the thread; the browsers it started get SIGKILL.
  ~BrowserSpawner();

  /// Child::spawn(executor, options) on the spawner's thread. Abandoned,
  /// the wait ends at once and a child started meanwhile is killed.
  common::async::Task<std::expected<common::os::Child, std::error_code>> spawn(
      boost::asio::any_io_executor executor, common::os::SpawnOptions options);

 private:
  std::unique_ptr<common::async::BlockingPool> thread_;
};

}  // namespace brackmoor::browser
