/*
 * Matches one method name exactly and answers it with an error; an empty optional leaves any other
 * name to the caller.
 */
#include "engine/host/absent_services.h"

#include "app-core/core/core_work.h"

namespace brackmoor::engine::host_unit {

std::optional<Result<core::HostActionOutcome>> absent_service_answer(std::string_view method) {
  if (method == "core:account-refresh-all") {
    return Result<core::HostActionOutcome>(std::unexpected(common::CoreError::invalid(core::kActionUnavailableText)));
  }
  return std::nullopt;
}

}  // namespace brackmoor::engine::host_unit
