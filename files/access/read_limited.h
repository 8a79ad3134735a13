// The one whole-file reader of the file layer, and the stop check that every
// long file operation asks before each unit of work.
#pragma once

#include "files/access/file_error.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

namespace brackmoor::files {

/// Answers, without blocking, whether the operation must stop.
using CancelCheck = std::function<bool()>;

inline constexpr const char* kCancelledText = "Operation was cancelled.";

/// "Operation was cancelled." (Cancelled) when `cancel` says stop.
std::expected<void, FileError> check_cancelled(const CancelCheck& cancel);

/// Reads `fd` to its end in 64 KiB chunks, asking `cancel` before each one.
/// More than `limit` bytes in all gives `over_limit`; exactly `limit` is
/// accepted. Interrupted reads are retried; other failures go through
/// describe_io_error.
std::expected<std::vector<std::uint8_t>, FileError> read_limited(int fd, std::uint64_t limit,
                                                                 const FileError& over_limit,
                                                                 const CancelCheck& cancel);

}  // namespace brackmoor::files
