// Workspace mutations whose every call runs what the test wrote for it.
#pragma once

#include "app-core/core/workspace_mutations.h"

#include <functional>

namespace brackmoor::core::testing {

class ScriptedMutations final : public WorkspaceMutations {
 public:
  using Script = std::function<CoreCommandTask(std::string operation, boost::json::value value)>;
  explicit ScriptedMutations(Script script) : script_(std::move(script)) {}

  // WorkspaceMutations
  CoreAnswerTask apply_mutation(std::shared_ptr<AppCore> core, std::string operation,
                                boost::json::value value) override;

 private:
  Script script_;
};

}  // namespace brackmoor::core::testing
