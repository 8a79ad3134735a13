// The two kinds of update archive, read against their signed records: a
// full-payload archive extracted file by file into a fresh folder, and a
// delta archive whose chunks are proved once and then read again, one at a
// time, when the rebuild of a file needs them.
#pragma once

#include "common/os/files.h"
#include "updates/file_record.h"
#include "updates/manifest.h"
#include "updates/strict_zip.h"
#include "updates/update_error.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace brackmoor::updates {

/// Extracts the verified full archive into `root`, an existing empty
/// folder: exactly one regular file per entry of `files`, each proved by
/// name, size, CRC-32 and SHA-256 while it is written (0755 when its record
/// says executable, else 0644), created new, flushed before the next.
/// UnsafeArchive with the message of the first broken rule; Cancelled when
/// `cancel` is set before an entry; Io for the file system. Files of earlier
/// entries stay in `root` on failure (the caller removes the folder); a
/// file whose data fails its proof is removed.
std::expected<void, UpdateError> extract_full_archive(const ArchiveBytes& archive, const FileRecordMap& files,
                                                      const std::filesystem::path& root,
                                                      const std::atomic<bool>& cancel);

/// The chunks of a proved delta archive: chunk name to its entry.
struct DeltaChunkIndex {
  std::map<std::string, ZipEntry> entries;
};

/// Opens the delta archive at `path` (not through a link: a folder, a link
/// or a size other than the signed one is "delta archive size/type
/// mismatch"), proves its size and SHA-256 against `metadata.archive`,
/// parses it and proves every entry against `metadata.chunks` (inflating
/// each once to check its CRC-32 and SHA-256, keeping nothing). The open
/// file is handed to `file` for the later chunk reads.
std::expected<DeltaChunkIndex, UpdateError> read_delta_chunks(const std::filesystem::path& path,
                                                              const DeltaArchiveMetadata& metadata,
                                                              const std::atomic<bool>& cancel,
                                                              common::os::UniqueFd& file);

/// The bytes of one proved chunk, read again from the archive and proved
/// again against its record ("delta chunk verification failed" when the
/// archive changed since).
std::expected<std::string, UpdateError> load_delta_chunk(const ArchiveBytes& archive, const ZipEntry& entry,
                                                         const DeltaChunkRecord& record,
                                                         const std::atomic<bool>& cancel);

}  // namespace brackmoor::updates
