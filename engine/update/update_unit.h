// The update unit: the eight update actions as host methods, the update
// service opened over the session's update runtime, and the service's part
// in locking (the running operation is cancelled), unlocking (the automatic
// checks look again) and shutdown (everything the service started ends).
#pragma once

#include "engine/unit/unit_context.h"
#include "engine/update/update_service.h"

#include <memory>

namespace brackmoor::engine::update_unit {

/// The unit's rows and hooks over `service`; rows without handlers when
/// there is none (no update runtime, or only the rows are wanted), which the
/// end of the host chain answers.
core::Unit make_update_unit(std::shared_ptr<UpdateService> service);

/// Opens the update service when the session has an update runtime and
/// provides it; the start fails when the coordinator cannot be made.
Task<Result<core::Unit>> open_update_unit(const UnitContext& context);

}  // namespace brackmoor::engine::update_unit
