// The tools through which a primary model in Multi-Model Mode reaches its
// secondary worker: their definitions as the model is offered them.
#pragma once

#include "app-core/core/core_names.h"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string_view>

namespace brackmoor::core {

/// The worker tools' names.
inline constexpr std::string_view kWorkerAssignTool = "worker_assign";
inline constexpr std::string_view kWorkerWaitTool = "worker_wait";
inline constexpr std::string_view kWorkerStopTool = "worker_stop";

/// The host-side wait of a worker tool when the model names none, in milliseconds.
inline constexpr std::uint64_t kWorkerWaitDefaultMs = 300000;
/// The longest host-side wait a worker tool accepts, in milliseconds.
inline constexpr std::uint64_t kWorkerWaitLongestMs = 600000;

/// worker_assign, worker_wait and worker_stop, in that order, each with
/// "name", "description" and "parameters" (an object schema that allows no
/// other properties).
bj::array worker_tool_definitions();

}  // namespace brackmoor::core
