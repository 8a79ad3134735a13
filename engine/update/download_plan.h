// Which archive a download fetches (the delta when its base is here, else
// the full archive), the check of that choice again before each fetch, and
// the staging of a fetched archive by its route.
#pragma once

#include "engine/update/download_files.h"
#include "updates/manifest.h"
#include "updates/update_error.h"
#include "updates/update_runtime.h"

#include <atomic>
#include <expected>
#include <filesystem>

namespace brackmoor::engine::update_unit {

/// The delta plan when it can be made; NeedsRepair when its base is missing
/// and the release is delta-only; otherwise the full plan (any other failure
/// of the delta plan, its verification's included, is dropped).
std::expected<DownloadPlan, updates::UpdateError> choose_download_plan(const updates::SignedManifest& manifest,
                                                                       const updates::UpdateRuntime& runtime);
inline std::expected<DownloadPlan, updates::UpdateError> plan_update_download(const updates::SignedManifest& manifest,
                                                                              const updates::UpdateRuntime& runtime) {
  return choose_download_plan(manifest, runtime);
}
/// The delta plan: the manifest verifies, has a delta archive and its base
/// is found (DeltaBaseMismatch otherwise, whatever the base look-up said).
std::expected<DownloadPlan, updates::UpdateError> plan_delta_download(const updates::SignedManifest& manifest,
                                                                      const updates::UpdateRuntime& runtime);
/// The full plan, unverified: NeedsRepair without a full archive.
std::expected<DownloadPlan, updates::UpdateError> plan_full_download(const updates::SignedManifest& manifest);
inline std::expected<DownloadPlan, updates::UpdateError> full_download_plan(const updates::SignedManifest& manifest) {
  return plan_full_download(manifest);
}
/// The record to fetch for `plan`, taken from its manifest once that
/// verifies: DeltaBaseMismatch for a delta plan without a delta archive,
/// NeedsRepair for a full plan of a delta-only release or without an archive.
std::expected<updates::ArchiveRecord, updates::UpdateError> select_archive_record(
    const DownloadPlan& plan, const updates::UpdateRuntime& runtime);
inline std::expected<updates::ArchiveRecord, updates::UpdateError> choose_download_artifact(
    const DownloadPlan& plan, const updates::UpdateRuntime& runtime) {
  return select_archive_record(plan, runtime);
}
/// Stages the artifact by its route and answers the new release folder: a
/// delta whose base is missing is NeedsRepair for a delta-only release; a
/// full archive is selected again before it is staged. Blocking.
std::expected<std::filesystem::path, updates::UpdateError> stage_downloaded_artifact(
    const DownloadedArtifact& artifact, const updates::UpdateRuntime& runtime, const std::atomic<bool>& cancel);

}  // namespace brackmoor::engine::update_unit
