// What one local proxy shares between its accept task, its connections and
// its tunnels: the 64 permits, the registry of tunnel tasks and the byte
// limits.
#pragma once

#include "common/async/semaphore.h"
#include "common/async/task.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace boost::asio {
class any_io_executor;
}  // namespace boost::asio

namespace brackmoor::browser {

/// The permits of one proxy, shared by its connections and its tunnels.
inline constexpr std::size_t kProxyPermits = 64;

/// The byte limits of every proxy.
struct ProxyLimits {
  /// The most bytes of one request body sent upstream (64 MiB).
  std::uint64_t max_request_body = 67'108'864;
  /// The most bytes of one upstream answer body passed to the browser (512 MiB).
  std::uint64_t max_upstream_response = 536'870'912;
};

class TunnelRegistry;

/// Shared by the proxy's handle and all of its tasks.
struct ProxyState {
  /// 64 permits: each accepted connection holds one, which a tunnel made of
  /// it keeps until its task ends.
  common::async::Semaphore permits{kProxyPermits};
  /// The running tunnel tasks, which the proxy's close aborts.
  std::unique_ptr<TunnelRegistry> tasks;

  /// State whose tunnel tasks run on strands of `executor`.
  explicit ProxyState(const boost::asio::any_io_executor& executor);
  ~ProxyState();
};

/// A new state with 64 free permits and no tunnel task.
std::shared_ptr<ProxyState> new_proxy_state(const boost::asio::any_io_executor& executor);

/// The tunnel tasks of one proxy. Spawning and closing take its lock for a
/// moment only; the wait for the tasks to end holds no lock.
class TunnelRegistry {
 public:
  /// Tasks will run on strands of `executor`.
  explicit TunnelRegistry(const boost::asio::any_io_executor& executor);
  TunnelRegistry(const TunnelRegistry&) = delete;
  TunnelRegistry& operator=(const TunnelRegistry&) = delete;
  /// Cancels the tasks still running.
  ~TunnelRegistry();

  /// Starts `task`; false (the task dropped unstarted) once closed.
  bool spawn(common::async::Task<void> task);
  /// Tunnel tasks running now.
  std::size_t running() const;
  /// Refuses every later spawn, aborts every task and waits until each has
  /// ended, however it ends.
  common::async::Task<void> abort_and_drain();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brackmoor::browser
