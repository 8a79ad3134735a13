// The delta plan check: proves from a Manifest alone that every rebuilt
// file reads only inside its base file or a listed chunk, produces exactly
// its target size, and that the delta archive lists exactly the chunks used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "updates/update_error.h"

namespace brackmoor::updates {

struct Manifest;

/// Most chunks one delta archive may list.
inline constexpr std::size_t kMaxDeltaChunks = 16'384;
/// Largest single chunk, in bytes.
inline constexpr std::uint64_t kMaxDeltaChunkBytes = 1'048'576;
/// Largest delta or full archive, sum of chunks and base file, in bytes.
inline constexpr std::uint64_t kMaxUpdateArchiveBytes = 1'073'741'824;
/// Smallest archive (an empty ZIP), in bytes.
inline constexpr std::uint64_t kMinUpdateArchiveBytes = 22;
/// Most operations in one DeltaRecord.
inline constexpr std::size_t kMaxDeltaRecordOperations = 4'096;
/// Most operations in all DeltaRecords together.
inline constexpr std::size_t kMaxDeltaOperations = 16'384;

/// Success, or the first fault as InvalidMetadata (a bad base version with
/// the version rule's own text). Reads no file, changes nothing.
std::expected<void, UpdateError> check_delta_plan(const Manifest& manifest);

}  // namespace brackmoor::updates
