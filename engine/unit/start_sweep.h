// A unit's start sweep of what deleted chats left in its store: a deletion
// removes its chats' records once it is saved, and one the engine's end cut
// short between the two leaves records no chat names. The sweep runs on the
// blocking pool as a task of the core's, beside the rest of the start, and
// the unit's shutdown waits for it before its store closes.
#pragma once

#include "app-core/core/core_names.h"
#include "common/async/oneshot.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::core {
class AppCore;
class CoreHandleCell;
}  // namespace brackmoor::core

namespace brackmoor::engine {

/// One unit's start sweep, shared by its start and shutdown hooks.
class StartSweep {
 public:
  /// The sweep's blocking work: what it removed.
  using Work = std::function<std::size_t(core::AppCore& core)>;

  /// Starts `work` once the core is bound (nothing without one); never fails
  /// the start.
  core::Task<core::Status> start(std::shared_ptr<core::CoreHandleCell> cell, common::async::BlockingPool* pool,
                                 Work work);
  /// Completes once a sweep that was started has ended; at once otherwise.
  core::Task<void> settled();

 private:
  std::optional<common::async::OneShotReceiver<std::size_t>> ended_;
};

}  // namespace brackmoor::engine
