/*
 * Decides whether a trial pointer can be relied on and puts the data folder and pointers back when
 * its start failed. check_trial_pointer covers the trial itself and passes a previous release on
 * to check_signed_release_pointer. roll_back_trial repeats that check, proves the backup and the
 * previous release's files, and only then replaces entries through restore_copy_tree. The backup
 * must outlive trial.json, because a rerun copies from it again. remove_backup_dir also serves
 * confirm_trial_ready, which drops the backup without restoring it.
 */
#include "updates/trial_rollback.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "updates/digests.h"
#include "updates/folder_listing.h"
#include "updates/profile_backup.h"
#include "updates/profile_backup_verification.h"
#include "updates/real_directory.h"
#include "updates/runtime_verification.h"
#include "updates/signed_manifest.h"
#include "updates/update_runtime.h"
#include "updates/versions.h"

namespace brackmoor::updates {

namespace trial_rollback_texts {

constexpr std::string_view kInvalidTrialPointer = "invalid trial pointer";
constexpr std::string_view kReparsePoint = "reparse point in app-owned data";
constexpr std::string_view kCopyMismatch = "profile restore copy mismatch";
constexpr std::string_view kInvalidBackupPath = "invalid profile backup path";
constexpr std::size_t kMaxBootIdBytes = 128;

}  // namespace trial_rollback_texts

namespace trt = trial_rollback_texts;

std::expected<void, UpdateError> check_signed_release_pointer(const UpdateRuntime& runtime,
                                                              const Pointer& pointer) {
  // The version and directory must fit the version in the payload, and the signature check on the
  // manifest then covers that payload. Either test alone would leave the pointer's own names
  // unproved.
  if (auto ok = check_release_pointer(pointer.version, pointer.directory,
                                      pointer.manifest.payload.version);
      !ok) {
    return ok;
  }
  return verify_signed_manifest(runtime, pointer.manifest);
}

std::expected<void, UpdateError> check_trial_pointer(const UpdateRuntime& runtime,
                                                     const TrialPointer& trial) {
  if (auto ok = check_strict_version(trial.version); !ok) return ok;
  // The directory and backup names are later joined to the storage path, so both are checked
  // before a caller builds a path from them.
  if (auto ok = check_release_name(trial.directory); !ok) return ok;
  if (auto ok = check_release_name(trial.backup); !ok) return ok;
  const bool boot_id_fits = !trial.boot_id.empty() && trial.boot_id.size() <= trt::kMaxBootIdBytes;
  // The hyphen is part of the prefix so that one version cannot pass for another: for version
  // 2.4.0, "2.4.0-ab" passes this test and "2.4.01-ab" does not.
  if (!boot_id_fits || trial.manifest.payload.version != trial.version ||
      !trial.directory.starts_with(trial.version + "-")) {
    return refuse_metadata(trt::kInvalidTrialPointer);
  }
  if (auto ok = verify_signed_manifest(runtime, trial.manifest); !ok) return ok;
  // A trial without a previous release is valid; rolling it back leaves no active.json.
  if (trial.previous) return check_signed_release_pointer(runtime, *trial.previous);
  return {};
}

std::expected<void, UpdateError> restore_copy_tree(const std::filesystem::path& source,
                                                   const std::filesystem::path& target) {
  struct stat st {};
  // lstat describes a link itself rather than what it points to, so a link at any depth is refused
  // instead of copied through.
  if (::lstat(source.c_str(), &st) != 0) return std::unexpected(UpdateError::io_errno(errno));
  if (S_ISLNK(st.st_mode)) return refuse_metadata(trt::kReparsePoint);
  if (S_ISDIR(st.st_mode)) {
    // Fails if the target already exists, so the caller must clear it first. This keeps restored
    // files from mixing with leftovers.
    if (::mkdir(target.c_str(), 0700) != 0) return std::unexpected(UpdateError::io_errno(errno));
    auto listing = FolderListing::open(source);
    if (!listing) return std::unexpected(listing.error());
    while (true) {
      auto name = listing->next_name();
      if (!name) return std::unexpected(name.error());
      // An empty name marks the end of the listing, and the folder is complete.
      if (!*name) return {};
      if (auto ok = restore_copy_tree(source / **name, target / **name); !ok) return ok;
    }
  }
  auto copied = copy_app_owned_file(source, target, CopyFlush::Deferred);
  if (!copied) return std::unexpected(copied.error());
  // From here st describes the copy, not the source. If 4096 bytes were copied and the target
  // holds 4000, the size test refuses it before the file is hashed.
  if (::lstat(target.c_str(), &st) != 0) return std::unexpected(UpdateError::io_errno(errno));
  if (static_cast<std::uint64_t>(st.st_size) != copied->bytes) {
    return refuse_metadata(trt::kCopyMismatch);
  }
  auto digest = hash_regular_file(target);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != copied->sha256) return refuse_metadata(trt::kCopyMismatch);
  return {};
}

std::expected<void, UpdateError> remove_backup_dir(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A folder already gone counts as success, so a repeated cleanup does not fail on it.
    if (errno == ENOENT) return {};
    return std::unexpected(UpdateError::io_errno(errno));
  }
  if (!S_ISDIR(st.st_mode)) return refuse_metadata(trt::kInvalidBackupPath);
  // remove_all never follows a link below the folder; it removes the link.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return std::unexpected(UpdateError::io(ec));
  return {};
}

std::expected<void, UpdateError> roll_back_trial(const UpdateRuntime& runtime,
                                                 const TrialPointer& trial) {
  namespace fs = std::filesystem;
  if (auto ok = check_trial_pointer(runtime, trial); !ok) return ok;
  const fs::path& storage = runtime.update_storage_folder;
  const fs::path backup = storage / "backups" / trial.backup;
  if (auto ok = verify_profile_backup(backup); !ok) return std::unexpected(ok.error());
  if (trial.previous) {
    if (auto ok = verify_directory_against_records(storage / "releases" / trial.previous->directory,
                                                   trial.previous->manifest.payload.files);
        !ok) {
      return ok;
    }
  }
  // Proved again after the previous release's files have been checked, so the entries used below
  // come from a fresh look at the backup. No entry is replaced until all these checks pass.
  auto snapshot = verify_profile_backup(backup);
  if (!snapshot) return std::unexpected(snapshot.error());

  const fs::path& data = runtime.data_folder;
  for (std::string_view name_view : kAppOwnedEntries) {
    const std::string name(name_view);
    const auto entry = snapshot->entries.find(name);
    // A name the snapshot does not list is left alone in the data folder. A name listed with a
    // false value is removed and not replaced; one listed with a true value is removed and copied
    // back.
    if (entry == snapshot->entries.end()) continue;
    const fs::path target = data / name;
    if (!entry->second) {
      if (auto ok = remove_profile_entry(target); !ok) return ok;
      continue;
    }
    if (auto ok = ensure_profile_parent_dirs(data, target); !ok) return ok;
    // Clears the current entry, including a partial copy from a rollback that was cut short,
    // because restore_copy_tree needs a target that does not exist.
    if (auto ok = remove_profile_entry(target); !ok) return ok;
    if (auto ok = restore_copy_tree(backup / name, target); !ok) return ok;
  }
  // The restored copies reach the disk in one flush, before the pointers
  // that end the trial change.
  if (auto ok = flush_file_system(data); !ok) return ok;

  if (auto ok = remove_metadata_file(storage / "pending.json"); !ok) return ok;
  if (trial.previous) {
    if (auto ok = write_pointer(storage / "active.json", *trial.previous); !ok) return ok;
  } else if (auto ok = remove_metadata_file(storage / "active.json"); !ok) {
    return ok;
  }
  // Until this removal the trial stays on record, so an error or stop in an earlier step leaves
  // the rollback to be run again from the start.
  if (auto ok = remove_metadata_file(storage / "trial.json"); !ok) return ok;
  return remove_backup_dir(backup);
}

}  // namespace brackmoor::updates
