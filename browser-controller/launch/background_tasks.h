// The controller's page tasks: one token that stops them all, and their
// handles in the order they were started.
#pragma once

#include "browser-controller/launch/task_handle.h"
#include "common/async/cancellation_token.h"
#include "common/async/guarded.h"

#include <vector>

namespace brackmoor::browser {

/// One per controller. Every page task gets a clone of `token` (a clone,
/// not a child: cancelling this one token stops them all).
struct BackgroundTasks {
  /// The page tasks' token.
  common::async::CancellationToken token;
  /// The page tasks, in the order they were started; held only to append
  /// one handle or to take the whole list out.
  common::async::Guarded<std::vector<TaskHandle>> handles;
};

/// Appends `task` to the list; a task that already ended is kept all the
/// same, and nothing leaves the list before the shutdown.
void track_controller_task(BackgroundTasks& tasks, TaskHandle task);

/// Takes the whole list out, leaving it empty.
std::vector<TaskHandle> take_controller_tasks(BackgroundTasks& tasks);

}  // namespace brackmoor::browser
