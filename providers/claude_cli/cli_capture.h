// One run of a provider program without input, whose standard output comes
// back as text: under a time limit, a byte limit and a cancellation token.
// Detection, model discovery and the account probe use it.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "providers/native/cli_process.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace brackmoor::providers {

/// The capture's failures: short reasons a caller may place in its own message.
inline constexpr const char* kCaptureLaunchFailedText = "launch failed";
inline constexpr const char* kCaptureNoStdoutText = "no stdout";
inline constexpr const char* kCaptureReadFailedText = "read failed";
inline constexpr const char* kCaptureOutputTooLargeText = "output too large";
inline constexpr const char* kCaptureWaitFailedText = "wait failed";
inline constexpr const char* kCaptureCommandFailedText = "command failed";
inline constexpr const char* kCaptureTimedOutText = "timed out";
inline constexpr const char* kCaptureCancelledText = "cancelled";

/// Bytes taken from standard output per read.
inline constexpr std::size_t kCaptureReadBytes = 4'096;

/// Runs `command` in a process group of its own, standard input and error on
/// /dev/null, and returns its standard output decoded as UTF-8 (ill-formed
/// sequences replaced by U+FFFD) once it ended with exit code 0. Output of
/// exactly `output_limit` bytes passes; one more fails. The cancellation is
/// looked at first whenever the capture wakes, so a pending cancel wins over
/// output that is ready at the same moment. However the call ends (also when
/// it is abandoned) the group is killed and reaped; output is never returned
/// after a failure.
common::async::Task<std::expected<std::string, std::string>> run_cli_capture(
    CliCommand command, std::chrono::nanoseconds time_limit, common::async::CancellationToken cancel,
    std::uint64_t output_limit);

}  // namespace brackmoor::providers
