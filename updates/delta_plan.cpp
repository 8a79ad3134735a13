/*
 * Walks a parsed manifest once, from the delta archive's record through its chunk table to the
 * operations of each delta record, and returns at the first fault. The chunk table comes first
 * because literal operations are then measured against its sizes. Three running values carry over
 * from entry to entry: the chunk byte total, the operation count and the set of chunks used, which
 * is compared with the table at the end.
 */
#include "updates/delta_plan.h"

#include <set>
#include <string>

#include "updates/digests.h"
#include "updates/manifest.h"
#include "updates/payload_paths.h"
#include "updates/versions.h"

namespace brackmoor::updates {

namespace delta_plan_check {

// Texts that end in a space get the payload path appended by fail; the others are complete as they
// stand.
constexpr std::string_view kNeedsArchive = "delta records require a signed delta archive";
constexpr std::string_view kInvalidArchive = "invalid signed delta archive";
constexpr std::string_view kInvalidSha256 = "invalid SHA-256 value";
constexpr std::string_view kChunkCount = "invalid delta chunk count";
constexpr std::string_view kChunkRecord = "invalid delta chunk record";
constexpr std::string_view kChunksTooLarge = "delta chunks exceed byte limit";
constexpr std::string_view kUnlistedTarget = "unlisted delta target: ";
constexpr std::string_view kInvalidDelta = "invalid delta for ";
constexpr std::string_view kTooManyOperations = "too many delta operations";
constexpr std::string_view kNoBase = "copy operation has no base file: ";
constexpr std::string_view kCopyOutOfBounds = "copy range is out of bounds for ";
constexpr std::string_view kUnlistedChunk = "unlisted literal chunk for ";
constexpr std::string_view kLiteralOutOfBounds = "literal range is out of bounds for ";
constexpr std::string_view kExceedsTarget = "delta exceeds target size for ";
constexpr std::string_view kSizeMismatch = "delta output size mismatch for ";
constexpr std::string_view kUnusedChunk = "delta archive contains an unlisted literal chunk";

std::unexpected<UpdateError> fail(std::string_view text, std::string_view path = {}) {
  std::string message(text);
  message += path;
  return std::unexpected(UpdateError::invalid_metadata(std::move(message)));
}

// Step 8.3, in its order.
bool record_is_sound(const DeltaRecord& record, const FileRecord& target) {
  // Digest and size of the base come as a pair or not at all. A record with neither can only be
  // built from literals, since check_delta_plan refuses a copy without a base size.
  if (record.base_sha256.has_value() != record.base_bytes.has_value()) return false;
  if (record.base_sha256 && !is_sha256_hex(*record.base_sha256)) return false;
  if (record.base_bytes && *record.base_bytes > kMaxUpdateArchiveBytes) return false;
  if (!is_sha256_hex(record.target_sha256) || record.target_sha256 != target.sha256) return false;
  if (record.target_bytes != target.bytes) return false;
  if (record.operations.size() > kMaxDeltaRecordOperations) return false;
  // An empty target needs no operations. If it has one anyway, the length of at least 1 takes the
  // output past 0 and check_delta_plan refuses it.
  return record.target_bytes == 0 || !record.operations.empty();
}

}  // namespace delta_plan_check

std::expected<void, UpdateError> check_delta_plan(const Manifest& manifest) {
  namespace dp = delta_plan_check;
  if (!manifest.delta_archive) {
    if (manifest.deltas.empty()) return {};
    return dp::fail(dp::kNeedsArchive);
  }
  const DeltaArchiveMetadata& metadata = *manifest.delta_archive;
  const ArchiveRecord& archive = metadata.archive;
  if (manifest.deltas.empty() || !is_zip_descriptor_name(archive.file) ||
      !is_sha256_hex(archive.sha256) || archive.bytes < kMinUpdateArchiveBytes ||
      archive.bytes > kMaxUpdateArchiveBytes) {
    return dp::fail(dp::kInvalidArchive);
  }
  if (auto ok = check_strict_version(metadata.base.version); !ok) return ok;
  if (!is_sha256_hex(metadata.base.inventory_sha256)) return dp::fail(dp::kInvalidSha256);
  if (metadata.chunks.size() > kMaxDeltaChunks) return dp::fail(dp::kChunkCount);
  std::uint64_t chunk_total = 0;
  for (const auto& [name, chunk] : metadata.chunks) {
    if (!is_sha256_hex(name) || chunk.sha256 != name || chunk.bytes < 1 ||
        chunk.bytes > kMaxDeltaChunkBytes) {
      return dp::fail(dp::kChunkRecord);
    }
    if (__builtin_add_overflow(chunk_total, chunk.bytes, &chunk_total)) {
      return std::unexpected(err_delta_chunk_size_overflow());
    }
  }
  // The per-chunk limit alone would let 16,384 chunks reach 17,179,869,184 bytes, 16 times the
  // archive limit, so the sum needs a limit of its own.
  if (chunk_total > kMaxUpdateArchiveBytes) return dp::fail(dp::kChunksTooLarge);

  // The views point at keys of the manifest's chunk map, which outlives this set. A chunk used by
  // several literals counts once.
  std::set<std::string_view> used_chunks;
  std::size_t operation_count = 0;
  for (const auto& [path, record] : manifest.deltas) {
    const auto target = manifest.files.find(path);
    if (target == manifest.files.end()) return dp::fail(dp::kUnlistedTarget, path);
    if (!is_safe_payload_path(path, kManifestGroups)) return dp::fail(dp::kInvalidDelta, path);
    if (!dp::record_is_sound(record, target->second)) return dp::fail(dp::kInvalidDelta, path);
    operation_count += record.operations.size();
    if (operation_count > kMaxDeltaOperations) return dp::fail(dp::kTooManyOperations);
    std::uint64_t output = 0;
    for (const DeltaOperation& operation : record.operations) {
      std::uint64_t length = 0;
      if (const auto* copy = std::get_if<DeltaCopy>(&operation)) {
        if (!record.base_bytes) return dp::fail(dp::kNoBase, path);
        std::uint64_t end = 0;
        // Without this test, offset 18,446,744,073,709,551,615 with length 2 would wrap to an end
        // of 1 and pass the bounds check.
        if (__builtin_add_overflow(copy->offset, copy->length, &end)) {
          return std::unexpected(err_copy_range_overflow());
        }
        // The end is exclusive: in a base of 100 bytes, offset 90 with length 10 ends at 100 and
        // passes, while length 11 ends at 101 and fails.
        if (copy->length == 0 || end > *record.base_bytes) return dp::fail(dp::kCopyOutOfBounds, path);
        length = copy->length;
      } else {
        const auto& literal = std::get<DeltaLiteral>(operation);
        const auto chunk = metadata.chunks.find(literal.chunk);
        if (chunk == metadata.chunks.end()) return dp::fail(dp::kUnlistedChunk, path);
        std::uint64_t end = 0;
        if (__builtin_add_overflow(literal.offset, literal.length, &end)) {
          return std::unexpected(err_literal_range_overflow());
        }
        if (literal.length == 0 || end > chunk->second.bytes) {
          return dp::fail(dp::kLiteralOutOfBounds, path);
        }
        used_chunks.insert(chunk->first);
        length = literal.length;
      }
      if (__builtin_add_overflow(output, length, &output)) {
        return std::unexpected(err_delta_output_size_overflow());
      }
      // For a target of 10 bytes, lengths 6 and 5 stop here at 11, while a lone 6 passes here and
      // fails the equality test after the loop.
      if (output > record.target_bytes) return dp::fail(dp::kExceedsTarget, path);
    }
    if (output != record.target_bytes) return dp::fail(dp::kSizeMismatch, path);
  }
  // Each used name was found in the table, so equal counts mean that no listed chunk is left over.
  // A plan of copies alone passes with an empty table.
  if (used_chunks.size() != metadata.chunks.size()) return dp::fail(dp::kUnusedChunk);
  return {};
}

}  // namespace brackmoor::updates
