// The front end's commands on a project's memory.
#pragma once

#include "app-core/core/core_command_task.h"

#include <boost/json/object.hpp>

#include <memory>

namespace brackmoor::core {

class AppCore;

class ProjectMemoryCommands {
 public:
  virtual ~ProjectMemoryCommands() = default;
  /// "project-memory-list": the project's memory.
  virtual CoreCommandTask list_memories(std::shared_ptr<AppCore> core, boost::json::object args) = 0;
  /// "project-memory-save": saves an entry.
  virtual CoreCommandTask save_memory(std::shared_ptr<AppCore> core, boost::json::object args) = 0;
  /// "project-memory-delete": deletes an entry.
  virtual CoreCommandTask delete_memory(std::shared_ptr<AppCore> core, boost::json::object args) = 0;
  /// "project-memory-search": searches the memory.
  virtual CoreCommandTask search_memories(std::shared_ptr<AppCore> core, boost::json::object args) = 0;
  /// "project-memory-settings": changes the memory's settings.
  virtual CoreCommandTask memory_settings(std::shared_ptr<AppCore> core, boost::json::object args) = 0;
};

}  // namespace brackmoor::core
