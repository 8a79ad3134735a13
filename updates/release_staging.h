// Turning a downloaded update archive into a release the shell can start:
// the release is assembled under "staging", proved file by file against the
// signed manifest, moved under "releases" by one rename and named by the
// staged pointer staged/{version}.json. A full archive is extracted; a delta
// is rebuilt from the exact base release it names and its chunks, streamed
// file by file. Every step runs under the update storage's writer lock.
#pragma once

#include "updates/file_record.h"
#include "updates/manifest.h"
#include "updates/update_error.h"

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

namespace brackmoor::updates {

struct UpdateRuntime;
class ArchiveBytes;
struct DeltaChunkIndex;

/// The release a delta was computed from: the folder holding its files and
/// its signed file list.
struct DeltaBase {
  std::filesystem::path folder;
  FileRecordMap files;
};

/// Finds the base that `base` names: the running runtime's payload folder
/// when its version and inventory digest match, else the active release
/// (active.json) when its pointer and manifest verify and match; the chosen
/// folder must hold exactly its recorded files. DeltaBaseMismatch otherwise
/// (a failure of the digest itself, or of reading active.json, as it is).
std::expected<DeltaBase, UpdateError> locate_delta_base(const UpdateRuntime& runtime, const DeltaBaseRecord& base);

/// Stages the published full archive at `archive_path`; the new folder under
/// "releases" on success. Files are written 0755 when signed executable,
/// else 0644. Once the staged pointer is written, release folders that no
/// pointer names are removed. Nothing of the run stays in "staging" and no
/// pointer is written on failure.
std::expected<std::filesystem::path, UpdateError> stage_full_release(const UpdateRuntime& runtime,
                                                                     const SignedManifest& manifest,
                                                                     const std::filesystem::path& archive_path,
                                                                     const std::atomic<bool>& cancel);

/// Stages the published delta archive at `archive_path` over its base; the
/// new folder under "releases" on success. DeltaBaseMismatch when the base
/// is missing or changed (the caller may fall back to the full archive).
/// Modes and the removal of unnamed release folders as for a full archive.
std::expected<std::filesystem::path, UpdateError> stage_delta_release(const UpdateRuntime& runtime,
                                                                      const SignedManifest& manifest,
                                                                      const std::filesystem::path& archive_path,
                                                                      const std::atomic<bool>& cancel);

/// Rebuilds every signed file of `manifest` into a new folder under
/// "staging" from the proved files of `base` and the chunks of the delta
/// archive (`archive`, indexed by `chunks`, one chunk loaded at a time),
/// streaming each file to disk while it is hashed; then proves the folder,
/// moves it under "releases" and writes the staged pointer. The caller
/// holds the writer lock. Nothing of the run stays in "staging" on failure.
std::expected<std::filesystem::path, UpdateError> rebuild_release(const std::filesystem::path& update_storage_folder,
                                                                  const SignedManifest& manifest, const DeltaBase& base,
                                                                  const ArchiveBytes& archive,
                                                                  const DeltaChunkIndex& chunks,
                                                                  const std::atomic<bool>& cancel);

/// Removes every folder under "releases" that no pointer names: not
/// active.json, a staged pointer, trial.json nor the trial's previous
/// pointer, and never `keep`. A pointer file that cannot be read, or a
/// folder that cannot be listed, stops it with nothing removed. The caller
/// holds the writer lock.
void sweep_unnamed_releases(const std::filesystem::path& update_storage_folder, std::string_view keep);

/// True for the names staging runs give their folders (in "staging" and
/// "releases"): a strict version, "-" and a hyphenated UUID.
bool is_release_folder_name(std::string_view name);

/// What staging runs a killed engine cut short left behind: every folder in
/// "staging" of a staging run's naming, and every folder under "releases"
/// that no pointer names (sweep_unnamed_releases, `keep` spared). The
/// caller holds the writer lock, under which alone anything is staged, so
/// none of them belongs to a live run. Nothing else is touched.
void sweep_unfinished_staging(const std::filesystem::path& update_storage_folder, std::string_view keep);

namespace detail {
/// Points of a staging run where a test may act.
enum class StagingStep {
  ArchiveLooked,  ///< the full archive's path was looked at, not yet opened
  ArchiveRead,    ///< before each read of the proved archive's entries
  FileWritten,    ///< a rebuilt file was written, flushed and closed
  Assembled,      ///< every file is in the staging folder
  Verified,       ///< the staging folder matched the signed files
};
using StagingObserver = std::function<void(StagingStep)>;

/// stage_full_release, calling `observer` at each step.
std::expected<std::filesystem::path, UpdateError> stage_full_release_observed(const UpdateRuntime& runtime,
                                                                              const SignedManifest& manifest,
                                                                              const std::filesystem::path& archive_path,
                                                                              const std::atomic<bool>& cancel,
                                                                              const StagingObserver& observer);
/// stage_delta_release, calling `observer` at each step.
std::expected<std::filesystem::path, UpdateError> stage_delta_release_observed(
    const UpdateRuntime& runtime, const SignedManifest& manifest, const std::filesystem::path& archive_path,
    const std::atomic<bool>& cancel, const StagingObserver& observer);
/// rebuild_release, calling `observer` at each step.
std::expected<std::filesystem::path, UpdateError> rebuild_release_observed(
    const std::filesystem::path& update_storage_folder, const SignedManifest& manifest, const DeltaBase& base,
    const ArchiveBytes& archive, const DeltaChunkIndex& chunks, const std::atomic<bool>& cancel,
    const StagingObserver& observer);
}  // namespace detail

}  // namespace brackmoor::updates
