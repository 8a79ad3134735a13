// The workspace mutations as the dispatcher and the host actions' effects
// reach them: one named operation with its value.
#pragma once

#include "app-core/core/core_command_task.h"

#include <boost/json/value.hpp>

#include <memory>
#include <string>

namespace brackmoor::core {

class AppCore;

class WorkspaceMutations {
 public:
  virtual ~WorkspaceMutations() = default;
  /// One workspace mutation: validates, applies, saves and emits its events;
  /// answers with the state view, written as text, or a tree.
  virtual CoreAnswerTask apply_mutation(std::shared_ptr<AppCore> core, std::string operation,
                                         boost::json::value value) = 0;
};

}  // namespace brackmoor::core
