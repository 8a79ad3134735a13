#include "browser-controller/launch/background_tasks.h"

#include <utility>

namespace brackmoor::browser {

void track_controller_task(BackgroundTasks& tasks, TaskHandle task) {
  std::lock_guard lock(tasks.mutex);
  tasks.handles.push_back(std::move(task));
}

std::vector<TaskHandle> take_controller_tasks(BackgroundTasks& tasks) {
  std::lock_guard lock(tasks.mutex);
  return std::exchange(tasks.handles, {});
}

}  // namespace brackmoor::browser
