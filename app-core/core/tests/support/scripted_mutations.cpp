#include "app-core/core/tests/support/scripted_mutations.h"

namespace brackmoor::core::testing {

CoreCommandTask ScriptedMutations::apply_mutation(std::shared_ptr<AppCore>, std::string operation,
                                                  boost::json::value value) {
  return script_(std::move(operation), std::move(value));
}

}  // namespace brackmoor::core::testing
