/*
 * Decides whether an update is fetched as a delta or as a full archive, and later stages what was
 * downloaded. A plan carries its signed manifest along, so a later step can check that manifest
 * again instead of relying on the earlier choice. A delta that does not fit the installed base
 * gives way to the full archive, unless the manifest is delta-only, which ends as needs_repair.
 */
#include "engine/update/download_plan.h"

#include "updates/release_staging.h"
#include "updates/signed_manifest.h"

namespace brackmoor::engine::update_unit {

namespace download_plan_texts {
constexpr std::string_view kDescriptor = "invalid signed archive descriptor";
constexpr std::string_view kArtifactPath = "artifact path is present until drop";
// An inclusive limit: a record of exactly 1'073'741'824 bytes passes, one of 1'073'741'825 or of 0
// is refused.
constexpr std::uint64_t kMaxArchiveBytes = 1'073'741'824;
}  // namespace download_plan_texts

std::expected<DownloadPlan, updates::UpdateError> plan_delta_download(const updates::SignedManifest& manifest,
                                                                      const updates::UpdateRuntime& runtime) {
  if (auto ok = updates::verify_signed_manifest(runtime, manifest); !ok) return std::unexpected(ok.error());
  const auto& delta = manifest.payload.delta_archive;
  // A manifest without a delta and a base that cannot be located give the same error kind, the one
  // choose_download_plan looks for.
  if (!delta) return std::unexpected(updates::UpdateError::delta_base_mismatch());
  if (!updates::locate_delta_base(runtime, delta->base)) {
    return std::unexpected(updates::UpdateError::delta_base_mismatch());
  }
  return DownloadPlan{delta->archive, manifest, true};
}

std::expected<DownloadPlan, updates::UpdateError> plan_full_download(const updates::SignedManifest& manifest) {
  if (!manifest.payload.archive) return std::unexpected(updates::UpdateError::needs_repair());
  return DownloadPlan{*manifest.payload.archive, manifest, false};
}

std::expected<DownloadPlan, updates::UpdateError> choose_download_plan(const updates::SignedManifest& manifest,
                                                                       const updates::UpdateRuntime& runtime) {
  auto delta = plan_delta_download(manifest, runtime);
  if (delta) return delta;
  // With delta_only set, a mismatch ends here; without it, the same mismatch leads to the full
  // plan, which still needs an archive in the manifest.
  if (delta.error().kind() == updates::UpdateErrorKind::DeltaBaseMismatch && manifest.payload.delta_only) {
    return std::unexpected(updates::UpdateError::needs_repair());
  }
  return plan_full_download(manifest);
}

// Reads the record from the manifest again once that is verified and leaves plan.archive unused,
// so a differing copy in the plan cannot change the result.
std::expected<updates::ArchiveRecord, updates::UpdateError> select_archive_record(
    const DownloadPlan& plan, const updates::UpdateRuntime& runtime) {
  if (auto ok = updates::verify_signed_manifest(runtime, plan.manifest); !ok) return std::unexpected(ok.error());
  const updates::Manifest& manifest = plan.manifest.payload;
  updates::ArchiveRecord record;
  if (plan.delta) {
    if (!manifest.delta_archive) return std::unexpected(updates::UpdateError::delta_base_mismatch());
    record = manifest.delta_archive->archive;
  } else {
    // A delta-only manifest is refused for a full plan even if it lists a full archive.
    if (manifest.delta_only || !manifest.archive) return std::unexpected(updates::UpdateError::needs_repair());
    record = *manifest.archive;
  }
  // The verification bounds both archives already; a fetch never relies on it alone.
  if (record.bytes == 0 || record.bytes > download_plan_texts::kMaxArchiveBytes) {
    return updates::refuse_metadata(download_plan_texts::kDescriptor);
  }
  return record;
}

std::expected<std::filesystem::path, updates::UpdateError> stage_downloaded_artifact(
    const DownloadedArtifact& artifact, const updates::UpdateRuntime& runtime, const std::atomic<bool>& cancel) {
  // The path is empty once the artifact was removed or moved from, and then there is nothing to
  // stage.
  if (!artifact.path()) return updates::refuse_metadata(download_plan_texts::kArtifactPath);
  const DownloadPlan& plan = artifact.plan();
  if (plan.delta) {
    auto staged = updates::stage_delta_release(runtime, plan.manifest, *artifact.path(), cancel);
    if (!staged && staged.error().kind() == updates::UpdateErrorKind::DeltaBaseMismatch &&
        plan.manifest.payload.delta_only) {
      return std::unexpected(updates::UpdateError::needs_repair());
    }
    return staged;
  }
  // Called for its checks alone; the record itself is dropped.
  if (auto record = select_archive_record(plan, runtime); !record) return std::unexpected(record.error());
  return updates::stage_full_release(runtime, plan.manifest, *artifact.path(), cancel);
}

}  // namespace brackmoor::engine::update_unit
