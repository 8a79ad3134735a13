/*
 * Settles what an earlier start left on disk, then picks one runtime and proves it before
 * returning it. select_boot_runtime takes the writer lock, rolls back a trial it finds, clears
 * leftover backups and reads the active and pending pointers. With a pending version,
 * try_pending_release verifies the staged release, backs up the profile and records a trial;
 * otherwise select_active_or_baseline decides. The steps share their state through files in the
 * storage folder, so the order of writes and removals is what lets a start cut short be settled by
 * the next one.
 */
#include "updates/boot_runtime.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "common/text/ids.h"
#include "updates/deferred_notice.h"
#include "updates/folder_listing.h"
#include "updates/profile_backup.h"
#include "updates/real_directory.h"
#include "updates/runtime_verification.h"
#include "updates/signed_manifest.h"
#include "updates/trial_rollback.h"
#include "updates/update_runtime.h"
#include "updates/update_storage.h"
#include "updates/payload_paths.h"
#include "updates/versions.h"

namespace brackmoor::updates {

namespace boot_runtime_steps {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidBootId = "invalid boot id";
constexpr std::string_view kPendingMismatch = "pending pointer mismatch";
constexpr std::string_view kAgentAbsent = "agent is absent from inventory";
// The space at the end separates this text from the error message that try_pending_release appends
// to it.
constexpr std::string_view kBackupDeferredText =
    "The update could not prepare a safe backup. Your previous version has opened and your saved "
    "work is unchanged. ";
constexpr std::size_t kMaxBootIdBytes = 128;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 8-4-4-4-12 hexadecimal digits with hyphens, or 32 digits without.
bool is_uuid_digits(std::string_view text, bool hyphens) {
  std::size_t digits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 8+1+4 = 13, 18 and 23. A hyphen
    // at another index fails the digit test below.
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return false;
      continue;
    }
    if (!is_hex_digit(c)) return false;
    ++digits;
  }
  return digits == 32 && text.size() == (hyphens ? 36U : 32U);
}

// The length alone selects the form: 32 bare digits, 36 with hyphens, 38 with braces around the
// 36, and 45 with the 9 characters of the URN prefix before them. Digits may be in either case,
// but the prefix must be lower case. The UUID's version and variant digits are not looked at.
bool is_uuid_text(std::string_view text) {
  if (text.size() == 32) return is_uuid_digits(text, false);
  if (text.size() == 36) return is_uuid_digits(text, true);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return is_uuid_digits(text.substr(1, 36), true);
  }
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 45 && text.starts_with(kUrn)) {
    return is_uuid_digits(text.substr(kUrn.size()), true);
  }
  return false;
}

// Step 4: a backup that was being made when the shell stopped is removed.
std::expected<void, UpdateError> remove_leftover_backup(const fs::path& storage) {
  auto preparing = read_preparing_backup(storage / "preparing-backup.json");
  if (!preparing) return std::unexpected(preparing.error());
  if (!*preparing) return {};
  const PreparingBackup& record = **preparing;
  // Both checks come before the recorded name is joined to a path and deleted.
  // is_preparing_backup_name accepts whatever version text it is given, so the version must be
  // checked on its own first.
  if (auto ok = check_strict_version(record.version); !ok) return ok;
  if (!is_preparing_backup_name(record.version, record.backup)) {
    return std::unexpected(err_unsafe_preparing_backup_name());
  }
  // The folder goes before its record: if this removal fails or is cut short,
  // preparing-backup.json still names the folder and the next start tries again.
  if (auto ok = remove_backup_dir(storage / "backups" / record.backup); !ok) return ok;
  return remove_metadata_file(storage / "preparing-backup.json");
}

// With no trial under way and no backup being made, a backup folder left
// in "backups" is one whose removal a crash cut short: after the rollback
// or the confirmation had removed trial.json, or part-way through the
// removal itself. It is removed. Only real folders named
// "<version>-<uuid>" go; anything else there is left as it is.
std::expected<void, UpdateError> remove_orphaned_backups(const fs::path& storage) {
  const fs::path backups = storage / "backups";
  auto listing = FolderListing::open(backups);
  if (!listing) return std::unexpected(listing.error());
  // Names are gathered first and removed after the listing has ended, so the folder does not
  // change while it is being read.
  std::vector<std::string> orphans;
  while (true) {
    auto name = listing->next_name();
    if (!name) return std::unexpected(name.error());
    if (!*name) break;
    const std::string& entry = **name;
    bool backup_name = false;
    // A UUID can contain hyphens itself, so each hyphen is tried as the border until the text
    // before it is a strict version and the text after it a UUID. For "1.2.0-" and a UUID, the
    // first hyphen, at index 5, is the border.
    for (std::size_t dash = entry.find('-'); dash != std::string::npos && !backup_name;
         dash = entry.find('-', dash + 1)) {
      const std::string_view version = std::string_view(entry).substr(0, dash);
      backup_name = check_strict_version(version).has_value() && is_preparing_backup_name(version, entry);
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder is not taken for a folder and
    // stays. An entry that cannot be examined stays too.
    if (backup_name && ::lstat((backups / entry).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      orphans.push_back(entry);
    }
  }
  for (const std::string& orphan : orphans) {
    if (auto ok = remove_backup_dir(backups / orphan); !ok) return ok;
  }
  return {};
}

// Step 7.1 to 7.5: the staged release of `version`, proved whole.
std::expected<Pointer, UpdateError> verified_staged_release(const UpdateRuntime& runtime,
                                                            const std::string& version) {
  const fs::path& storage = runtime.update_storage_folder;
  // The version becomes part of a file name on the next line, so it is checked before that.
  if (auto ok = check_strict_version(version); !ok) return std::unexpected(ok.error());
  auto staged = read_pointer(storage / "staged" / (version + ".json"));
  if (!staged) return std::unexpected(staged.error());
  if (auto ok = check_release_pointer(staged->version, staged->directory,
                                      staged->manifest.payload.version);
      !ok) {
    return std::unexpected(ok.error());
  }
  // The file was found by its name; its content must name the same version, or a pointer stored
  // under another version's name would be accepted.
  if (staged->version != version) return refuse_metadata(kPendingMismatch);
  // The signature comes before the folder check because the file records used there are taken from
  // this manifest and prove nothing until it is verified.
  if (auto ok = verify_signed_manifest(runtime, staged->manifest); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = verify_directory_against_records(storage / "releases" / staged->directory,
                                                 staged->manifest.payload.files);
      !ok) {
    return std::unexpected(ok.error());
  }
  return std::move(*staged);
}

// Steps 7.6 to 9: back up the saved work, then start the trial or defer it.
std::expected<SelectedRuntime, UpdateError> try_pending_release(const UpdateRuntime& runtime,
                                                                const std::optional<Pointer>& active,
                                                                const std::string& version,
                                                                std::string_view boot_id) {
  const fs::path& storage = runtime.update_storage_folder;
  // A staged release that fails its checks ends the start with an error, before anything has been
  // written. Only a failed backup falls back to the active release or the baseline.
  auto staged = verified_staged_release(runtime, version);
  if (!staged) return std::unexpected(staged.error());
  const std::string backup_name = version + "-" + common::text::new_uuid_v4();
  const fs::path backup = storage / "backups" / backup_name;
  // Recorded before the folder is created, so a crash during the copy leaves the next start the
  // name that remove_leftover_backup needs.
  if (auto ok = write_preparing_backup(storage / "preparing-backup.json", {version, backup_name});
      !ok) {
    return std::unexpected(ok.error());
  }
  auto made = create_profile_backup(runtime.data_folder, backup);
  if (!made) {
    // Best effort: the next start removes what is left through
    // preparing-backup.json, and the notice only informs.
    (void)remove_backup_dir(backup);
    (void)remove_metadata_file(storage / "preparing-backup.json");
    (void)remove_metadata_file(storage / "pending.json");
    std::string message(kBackupDeferredText);
    append_update_error_message(message, made.error());
    (void)write_deferred_update_notice(runtime, message, version);
    // The start goes on without the trial. Once pending.json is gone, later starts do not try this
    // version again unless it is made pending anew.
    return select_active_or_baseline(runtime, active);
  }
  TrialPointer trial{version,      staged->directory, active,
                     backup_name,  std::string(boot_id), unix_now_seconds(),
                     staged->manifest};
  // The trial is recorded before the two removals below. After a crash between them the next start
  // finds trial.json and rolls back before it looks at preparing-backup.json or pending.json, so
  // the backup is still there for the rollback.
  if (auto ok = write_trial_pointer(storage / "trial.json", trial); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = remove_metadata_file(storage / "preparing-backup.json"); !ok) {
    return std::unexpected(ok.error());
  }
  // Removed last, so a start that stops before the trial is recorded finds the request again.
  if (auto ok = remove_metadata_file(storage / "pending.json"); !ok) {
    return std::unexpected(ok.error());
  }
  // The release folder was verified file by file above; this call repeats only the pointer,
  // signature and agent checks.
  return select_trial_runtime(runtime, trial, boot_id);
}

}  // namespace boot_runtime_steps

namespace brs = boot_runtime_steps;

// The length test comes first so that the index of the hyphen exists: with version "1.2.0" the
// name needs more than 5 characters and a hyphen at index 5. The version itself is not judged
// here; the callers above check it first.
bool is_preparing_backup_name(std::string_view version, std::string_view backup) {
  if (backup.size() <= version.size() || !backup.starts_with(version) ||
      backup[version.size()] != '-') {
    return false;
  }
  return brs::is_uuid_text(backup.substr(version.size() + 1));
}

std::uint64_t unix_now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count would turn into a huge number in the unsigned type, so it becomes 0.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::expected<std::optional<std::filesystem::path>, UpdateError> resolve_baseline_agent(
    const UpdateRuntime& runtime) {
  const RuntimeDescriptor& descriptor = runtime.descriptor;
  // A descriptor without an agent is a success with an empty result, not an error.
  if (!descriptor.baseline_agent) return std::optional<std::filesystem::path>{};
  const std::string& agent = *descriptor.baseline_agent;
  // The check must precede the lookup below, because `at` throws for a name that has no record.
  if (auto ok = check_baseline_agent(agent, descriptor.baseline_files); !ok) {
    return std::unexpected(ok.error());
  }
  auto path = resolve_extraction_path(runtime.payload_folder, agent);
  if (!path) return std::unexpected(path.error());
  if (auto ok = verify_agent_file(*path, descriptor.baseline_files.at(agent)); !ok) {
    return std::unexpected(ok.error());
  }
  return std::optional<std::filesystem::path>(std::move(*path));
}

// Checks the pointer, the signature and the agent file, but not the rest of the release folder. A
// caller must have verified that folder against the manifest's records, as
// select_active_or_baseline and try_pending_release do.
std::expected<SelectedRuntime, UpdateError> resolve_release_runtime(
    const UpdateRuntime& runtime, const Pointer& pointer, bool trial,
    std::optional<std::string> boot_token) {
  if (auto ok = check_release_pointer(pointer.version, pointer.directory,
                                      pointer.manifest.payload.version);
      !ok) {
    return std::unexpected(ok.error());
  }
  const Manifest& manifest = pointer.manifest.payload;
  if (auto ok = verify_signed_manifest(runtime, pointer.manifest); !ok) {
    return std::unexpected(ok.error());
  }
  SelectedRuntime selected;
  selected.runtime_folder = runtime.update_storage_folder / "releases" / pointer.directory;
  selected.version = pointer.version;
  selected.boot_token = std::move(boot_token);
  selected.trial = trial;
  // The working folder and version remain the release's; only the program comes from the baseline.
  // agent_path stays empty when the baseline names no agent either.
  if (!manifest.payload.agent) {
    // The release runs the installed engine.
    auto agent = resolve_baseline_agent(runtime);
    if (!agent) return std::unexpected(agent.error());
    selected.agent_path = std::move(*agent);
    return selected;
  }
  // The agent must be one of the manifest's own files, since its record there is what the program
  // is verified against.
  const auto record = manifest.files.find(*manifest.payload.agent);
  if (record == manifest.files.end()) return refuse_metadata(brs::kAgentAbsent);
  auto path = resolve_extraction_path(selected.runtime_folder, record->first);
  if (!path) return std::unexpected(path.error());
  if (auto ok = verify_agent_file(*path, record->second); !ok) return std::unexpected(ok.error());
  selected.agent_path = std::move(*path);
  return selected;
}

std::expected<SelectedRuntime, UpdateError> select_active_or_baseline(
    const UpdateRuntime& runtime, const std::optional<Pointer>& active) {
  if (active) {
    // The signature is checked before the manifest's records are used. When a check of the active
    // release fails, the error is returned and the baseline is not tried.
    if (auto ok = check_signed_release_pointer(runtime, *active); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = verify_directory_against_records(
            runtime.update_storage_folder / "releases" / active->directory,
            active->manifest.payload.files);
        !ok) {
      return std::unexpected(ok.error());
    }
    return resolve_release_runtime(runtime, *active, false, std::nullopt);
  }
  // The baseline has no pointer or manifest; its records come from the runtime descriptor.
  if (auto ok = verify_directory_against_records(runtime.payload_folder,
                                                 runtime.descriptor.baseline_files);
      !ok) {
    return std::unexpected(ok.error());
  }
  auto agent = resolve_baseline_agent(runtime);
  if (!agent) return std::unexpected(agent.error());
  return SelectedRuntime{runtime.payload_folder, runtime.descriptor.baseline_version, std::nullopt,
                         std::move(*agent), false};
}

std::expected<SelectedRuntime, UpdateError> select_trial_runtime(const UpdateRuntime& runtime,
                                                                 const TrialPointer& trial,
                                                                 std::string_view boot_id) {
  const Pointer pointer{trial.version, trial.directory, trial.manifest};
  return resolve_release_runtime(runtime, pointer, true, std::string(boot_id));
}

std::expected<SelectedRuntime, UpdateError> select_boot_runtime(const UpdateRuntime& runtime,
                                                                std::string_view boot_id) {
  namespace fs = std::filesystem;
  if (boot_id.empty() || boot_id.size() > brs::kMaxBootIdBytes) {
    return refuse_metadata(brs::kInvalidBootId);
  }
  if (auto ok = ensure_update_storage(runtime); !ok) return std::unexpected(ok.error());
  const fs::path& storage = runtime.update_storage_folder;
  // The lock stays in this local until the function returns, so the clean-up, the choice and the
  // writing of a new trial all happen under it.
  auto lock = take_writer_lock(storage);
  if (!lock) return std::unexpected(lock.error());

  if (auto ok = check_real_directory_chain(storage); !ok) return std::unexpected(ok.error());
  struct stat st {};
  const fs::path trial_path = storage / "trial.json";
  // A trial.json still present at a start means the trial was not confirmed, so it is rolled back.
  // lstat also reports a dangling link as present, and only ENOENT counts as no trial; other
  // errors stop the start.
  if (::lstat(trial_path.c_str(), &st) == 0) {
    auto trial = read_trial_pointer(trial_path);
    if (!trial) return std::unexpected(trial.error());
    if (auto ok = roll_back_trial(runtime, *trial); !ok) return std::unexpected(ok.error());
  } else if (errno != ENOENT) {
    return std::unexpected(UpdateError::io_errno(errno));
  }
  if (auto ok = brs::remove_leftover_backup(storage); !ok) return std::unexpected(ok.error());
  // Must come after the two steps above: it removes each real folder with a backup name, which
  // would include one that a trial or preparing-backup.json still refers to.
  if (auto ok = brs::remove_orphaned_backups(storage); !ok) return std::unexpected(ok.error());

  auto active = read_pointer_if_present(storage / "active.json");
  if (!active) return std::unexpected(active.error());
  // Checked even when a pending release will be tried, because the active pointer is then copied
  // into the trial record.
  if (*active) {
    if (auto ok = check_signed_release_pointer(runtime, **active); !ok) {
      return std::unexpected(ok.error());
    }
  }
  auto pending = read_pending_pointer(storage / "pending.json");
  if (!pending) return std::unexpected(pending.error());
  if (!*pending) return select_active_or_baseline(runtime, *active);
  return brs::try_pending_release(runtime, *active, (*pending)->version, boot_id);
}

}  // namespace brackmoor::updates
