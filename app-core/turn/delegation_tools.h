// The delegation tools as the tool step reaches them: the subagent tools
// (agent_spawn, agent_list, agent_wait, agent_stop) and the Multi-Model
// worker tools, served by the subagent work above the turn loop.
#pragma once

#include "app-core/cancel/cancel.h"
#include "app-core/core/core_names.h"

#include <boost/json/object.hpp>

#include <memory>
#include <string>

namespace brackmoor::core {

struct TurnState;

class DelegationTools {
 public:
  virtual ~DelegationTools() = default;
  /// One call whose gates, offer and schema checks passed; `cancel` is the
  /// tool call's own scope.
  virtual Task<Result<bj::value>> call(std::shared_ptr<TurnState> turn, std::string name, bj::object args,
                                       CancelHandle cancel) = 0;
};

}  // namespace brackmoor::core
