// Validated changes to the workspace: one request names an operation and
// carries its value; the operation checks it, changes the workspace under
// the core lock, and the change is saved and answered with the new state.
#pragma once

#include "app-core/mutate_base/context.h"

#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

/// Runs one mutation: lock check, the operation, the queue pause, the save,
/// the follow-up host actions, and the state view as the answer.
Task<Result<common::json::OutgoingValue>> apply_mutation(std::shared_ptr<AppCore> core, std::string operation,
                                                          bj::value value);

/// The mutations as the core's work: the dispatcher and the host actions'
/// effects reach apply_mutation through it.
class MutationRunner final : public WorkspaceMutations {
 public:
  CoreAnswerTask apply_mutation(std::shared_ptr<AppCore> core, std::string operation, bj::value value) override;
};

/// The operation of that exact name, or none.
MutationOperation find_mutation_operation(std::string_view operation);

/// The names of every operation, in the table's order.
std::vector<std::string_view> mutation_operation_names();

}  // namespace brackmoor::core
