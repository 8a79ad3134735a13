// The host methods of services that are not here (the account refresh),
// answered as the desktop has always answered
// without the service; a unit that registers the method takes its place.
#pragma once

#include "app-core/core/core_effect.h"
#include "app-core/core/unit.h"
#include "common/errors/core_error.h"

#include <optional>
#include <string_view>

namespace brackmoor::engine::host_unit {

using common::Result;

/// The answer to a host method whose service is not here, given whatever
/// the app lock says; none for every other name.
std::optional<Result<core::HostActionOutcome>> absent_service_answer(std::string_view method);

}  // namespace brackmoor::engine::host_unit
