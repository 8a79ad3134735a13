/*
 * Awaits the test's script with the operation and value of the call, then passes its error on or
 * wraps its value as an outgoing one; the core argument is ignored.
 */
#include "app-core/core/tests/support/scripted_mutations.h"

namespace brackmoor::core::testing {

CoreAnswerTask ScriptedMutations::apply_mutation(std::shared_ptr<AppCore>, std::string operation,
                                                 boost::json::value value) {
  auto answer = co_await script_(std::move(operation), std::move(value));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return common::json::OutgoingValue(std::move(*answer));
}

}  // namespace brackmoor::core::testing
