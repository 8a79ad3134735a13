/*
 * Appends to and empties the shared task list, holding its lock for one statement, so callers
 * await the taken tasks unlocked.
 */
#include "browser-controller/launch/background_tasks.h"

#include <utility>

namespace brackmoor::browser {

void track_controller_task(BackgroundTasks& tasks, TaskHandle task) {
  tasks.handles.lock()->push_back(std::move(task));
}

std::vector<TaskHandle> take_controller_tasks(BackgroundTasks& tasks) {
  return std::exchange(*tasks.handles.lock(), {});
}

}  // namespace brackmoor::browser
