/*
 * Settles a start in one of two ways. Both free functions prepare the storage, take the writer
 * lock and let this_starts_trial match trial.json to the caller's token. Confirming then makes the
 * trial's release active and clears its records, while failing hands the trial to roll_back_trial.
 * TrialReadiness applies them to one start: update_ready unpacks the version for
 * update_ready_version, and settle_ keeps a confirmation from overlapping with
 * report_unconfirmed_start.
 */
#include "updates/trial_reports.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "updates/pointer_files.h"
#include "updates/real_directory.h"
#include "updates/runtime_verification.h"
#include "updates/signed_manifest.h"
#include "updates/trial_rollback.h"
#include "updates/update_storage.h"

namespace brackmoor::updates {

namespace trial_report_texts {

constexpr std::string_view kReadinessTokenMismatch = "readiness token does not match current trial";
constexpr std::string_view kFailureTokenMismatch = "failure token does not match current trial";

// Steps 1 to 4 of both reports: the lock, then this start's trial.
std::expected<TrialPointer, UpdateError> this_starts_trial(const UpdateRuntime& runtime,
                                                           std::string_view token,
                                                           std::string_view mismatch_text) {
  // Callers take the writer lock first, so the trial checked here is the one they go on to confirm
  // or roll back.
  auto trial = read_trial_pointer(runtime.update_storage_folder / "trial.json");
  if (!trial) return std::unexpected(trial.error());
  // This check refuses an empty boot_id, so it has to pass before the token is compared. A start
  // without a boot token hands in an empty string, which then ends as a mismatch instead of
  // matching a blank trial.
  if (auto ok = check_trial_pointer(runtime, *trial); !ok) return std::unexpected(ok.error());
  if (trial->boot_id != token) {
    return std::unexpected(UpdateError::invalid_metadata(std::string(mismatch_text)));
  }
  return trial;
}

}  // namespace trial_report_texts

namespace trr = trial_report_texts;

std::expected<void, UpdateError> confirm_trial_ready(const UpdateRuntime& runtime,
                                                     std::string_view token) {
  if (auto ok = ensure_update_storage(runtime); !ok) return ok;
  const std::filesystem::path& storage = runtime.update_storage_folder;
  auto lock = take_writer_lock(storage);
  if (!lock) return std::unexpected(lock.error());
  auto trial = trr::this_starts_trial(runtime, token, trr::kReadinessTokenMismatch);
  if (!trial) return std::unexpected(trial.error());
  if (auto ok = verify_signed_manifest(runtime, trial->manifest); !ok) return ok;
  // The files on disk must match the manifest's records before active.json may name them. A
  // refusal here returns before either pointer is touched.
  if (auto ok = verify_directory_against_records(storage / "releases" / trial->directory,
                                                 trial->manifest.payload.files);
      !ok) {
    return ok;
  }
  // Written before trial.json goes: a stop between the two leaves the trial on record beside an
  // active.json that already names its release.
  if (auto ok = write_pointer(storage / "active.json",
                              Pointer{trial->version, trial->directory, trial->manifest});
      !ok) {
    return ok;
  }
  if (auto ok = remove_metadata_file(storage / "trial.json"); !ok) return ok;
  if (auto ok = remove_metadata_file(storage / "pending.json"); !ok) return ok;
  // The backup goes last because a rollback needs it for as long as trial.json names it.
  return remove_backup_dir(storage / "backups" / trial->backup);
}

std::expected<void, UpdateError> report_trial_failure(const UpdateRuntime& runtime,
                                                      std::string_view token) {
  if (auto ok = ensure_update_storage(runtime); !ok) return ok;
  auto lock = take_writer_lock(runtime.update_storage_folder);
  if (!lock) return std::unexpected(lock.error());
  auto trial = trr::this_starts_trial(runtime, token, trr::kFailureTokenMismatch);
  if (!trial) return std::unexpected(trial.error());
  return roll_back_trial(runtime, *trial);
}

TrialReadiness::TrialReadiness(UpdateRuntime runtime, SelectedRuntime selected)
    : runtime_(std::move(runtime)), selected_(std::move(selected)) {}

std::expected<boost::json::value, std::string> TrialReadiness::update_ready(
    const boost::json::value& args) {
  std::string_view version;
  if (const auto* object = args.if_object()) {
    if (const auto* member = object->if_contains("version")) {
      if (const auto* text = member->if_string()) version = *text;
    }
  }
  return update_ready_version(version);
}

std::expected<boost::json::value, std::string> TrialReadiness::update_ready_version(
    std::string_view version) {
  // Compared without the mutex, since selected_ does not change after construction.
  if (version != selected_.version) return std::unexpected(std::string(kStartupVersionMismatchText));
  {
    const std::lock_guard hold(settle_);
    // A repeated "update-ready" skips the disk work, whose trial.json the first one removed. A
    // start that is not a trial only sets the flag.
    if (selected_.trial && !confirmed()) {
      auto ok = confirm_trial_ready(runtime_, selected_.boot_token.value_or(""));
      if (!ok) return std::unexpected(update_error_message(ok.error()));
    }
    // Set after the disk work, so a watcher polling without the mutex sees true only once the
    // trial is settled.
    confirmed_.store(true, std::memory_order_release);
  }
  boost::json::object answer;
  answer.emplace("ready", true);
  answer.emplace("version", selected_.version);
  return answer;
}

std::optional<std::string> TrialReadiness::report_unconfirmed_start() {
  const std::lock_guard hold(settle_);
  // Read again under the mutex: a confirmation that was still running when the checks ran out has
  // finished by now, and its release must not be rolled back.
  if (confirmed()) return std::nullopt;
  if (selected_.trial) {
    auto reported = report_trial_failure(runtime_, selected_.boot_token.value_or(""));
    if (!reported) {
      std::string text(kRecoveryNeedsAttentionText);
      append_update_error_message(text, reported.error());
      return text;
    }
  }
  return std::string(kUnconfirmedStartText);
}

}  // namespace brackmoor::updates
