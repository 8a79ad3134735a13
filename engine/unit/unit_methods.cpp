/*
 * Turns a handler's JSON reply into the outcome that a host method answers, with no effects, and
 * passes a refusal's error on unchanged.
 */
#include "engine/unit/unit_methods.h"

#include <utility>

namespace brackmoor::engine {

common::async::Task<common::Result<core::HostActionOutcome>> reply_outcome(
    common::async::Task<common::Result<boost::json::value>> replying) {
  auto answered = co_await std::move(replying);
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  co_return core::HostActionOutcome{.value = std::move(*answered), .effects = {}};
}

}  // namespace brackmoor::engine
