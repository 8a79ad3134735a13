// Runs a candidate program once with "--version" and returns what it
// printed: its own process group, no input, no error stream, a time limit
// and an output limit; the group is ended on every path.
#pragma once

#include "common/async/task.h"
#include "platform/cancel/cancel_flag.h"
#include "platform/cancel/operation_error.h"
#include "platform/setup/setup_context.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace brackmoor::platform {

/// The output kept; one byte more ends the read.
inline constexpr std::size_t kVersionOutputLimit = 16'000;
/// The bounds of a probe's time limit.
inline constexpr std::chrono::milliseconds kMinProbeLimit{20};
inline constexpr std::chrono::milliseconds kMaxProbeLimit{5'000};

/// The program's standard output (invalid UTF-8 replaced by U+FFFD) when it
/// exits with 0. Errors: Cancelled; Failed with the app lock's message;
/// Invalid "Choose an installed native executable."; Failed with the
/// start, output and exit texts; TimedOut when `limit` (clamped to 20 ms..5 s)
/// passes.
common::async::Task<OperationResult<std::string>> probe_program_version(std::filesystem::path path,
                                                                        std::chrono::milliseconds limit,
                                                                        CancelFlag cancel, AppLockCheck app_lock);

}  // namespace brackmoor::platform
