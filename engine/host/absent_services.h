// The host methods of services that are not here (remote access, the
// account refresh, the pets), answered as the desktop has always answered
// without the service; a unit that registers the method takes its place.
#pragma once

#include "app-core/core/core_effect.h"
#include "app-core/core/subsystem.h"
#include "common/errors/core_error.h"

#include <optional>
#include <string_view>

namespace brackmoor::engine::host {

using common::Result;

inline constexpr const char* kLocalAccessUnavailableText = "Local access is unavailable.";

/// The answer to a host method whose service is not here, given whatever
/// the app lock says; none for every other name.
std::optional<Result<core::HostActionOutcome>> absent_service_answer(std::string_view method);

/// The desktop's five remote-access names, held in the builds that list no
/// remote access unit: requests as any other host method, answered
/// kLocalAccessUnavailableText by absent_service_answer.
core::Subsystem absent_remote_access_rows();

}  // namespace brackmoor::engine::host
