/*
 * Decides whether a profile backup on disk matches its own snapshot.json, and hands back the
 * parsed snapshot when it does. The entry names are checked right after parsing, because the
 * legacy check looks them up without testing that they exist. A snapshot with a catalog goes to
 * verify_backup_inventory; one without is checked entry by entry for size and digest, and then the
 * whole folder is compared with the set of paths it should hold. One Totals object runs through
 * the legacy check, and the first failure ends it.
 */
#include "updates/profile_backup_verification.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "updates/backup_inventory.h"
#include "updates/digests.h"
#include "updates/folder_listing.h"
#include "updates/payload_paths.h"
#include "updates/pointer_files.h"
#include "updates/profile_backup.h"

namespace brackmoor::updates {

namespace backup_verification_texts {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidDirectory = "invalid profile backup directory";
constexpr std::string_view kIncompleteSnapshot = "incomplete profile backup snapshot";
constexpr std::string_view kAbsentPresent = "backup contains an entry recorded as absent";
constexpr std::string_view kInvalidHash = "invalid backup hash";
constexpr std::string_view kFileIncomplete = "backup file is incomplete";
constexpr std::string_view kDirectoryIncomplete = "backup directory is incomplete";
// walk_tree refuses links and special files in both of its uses, and the text tells which walk met
// them: this one belongs to the walks inside a recorded folder, kSpecialFile to the last walk over
// the whole backup.
constexpr std::string_view kReparsePoint = "backup contains a reparse point";
constexpr std::string_view kDirectoryMismatch = "backup directory inventory mismatch";
constexpr std::string_view kSpecialFile = "backup contains a symlink or special file";
constexpr std::string_view kInventoryMismatch = "backup inventory mismatch";
constexpr std::string_view kMissingCatalog = "missing backup catalog";

// The running totals of a legacy backup, both refused on overflow.
struct Totals {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;

  std::expected<void, UpdateError> add_entries(std::uint64_t count) {
    // The builtin stores the wrapped sum even when it reports overflow: 2^64 - 1 plus 1 leaves 0
    // in the field. After an error the total means nothing, so the caller has to stop.
    if (__builtin_add_overflow(entries, count, &entries)) {
      return std::unexpected(err_backup_entry_count_overflow());
    }
    return {};
  }
  std::expected<void, UpdateError> add_bytes(std::uint64_t size) {
    if (__builtin_add_overflow(bytes, size, &bytes)) {
      return std::unexpected(err_backup_size_overflow());
    }
    return {};
  }
};

// Every file and folder below `root`, depth first, links and special files
// refused with `special_text`. `visit(relative path, full path, is folder)`.
template <class Visit>
std::expected<void, UpdateError> walk_tree(const fs::path& root, std::string_view special_text,
                                           Totals& totals, Visit&& visit) {
  struct Level {
    FolderListing listing;
    fs::path folder;
    fs::path relative;
  };
  std::vector<Level> stack;
  auto first = FolderListing::open(root);
  if (!first) return std::unexpected(first.error());
  stack.push_back({std::move(*first), root, {}});
  while (!stack.empty()) {
    auto name = stack.back().listing.next_name();
    if (!name) return std::unexpected(name.error());
    if (!*name) {
      stack.pop_back();
      continue;
    }
    // Both paths are built as separate objects because the push_back below can move the stack's
    // elements, which would leave references into stack.back() dangling.
    const fs::path path = stack.back().folder / **name;
    const fs::path relative = stack.back().relative / **name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(UpdateError::io_errno(errno));
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return refuse_metadata(special_text);
    // "invalid backup path" for a name that is not UTF-8.
    auto text = joined_relative_path_text(relative, PathWalk::Backup);
    if (!text) return std::unexpected(text.error());
    if (auto ok = totals.add_entries(1); !ok) return ok;
    if (S_ISREG(st.st_mode)) {
      if (auto ok = totals.add_bytes(static_cast<std::uint64_t>(st.st_size)); !ok) return ok;
    }
    if (auto ok = visit(*text, path, S_ISDIR(st.st_mode)); !ok) return ok;
    if (S_ISDIR(st.st_mode)) {
      auto listing = FolderListing::open(path);
      if (!listing) return std::unexpected(listing.error());
      stack.push_back({std::move(*listing), path, relative});
    }
  }
  return {};
}

// A name and each folder on the way to it ("cloud-storage" for
// "cloud-storage/links.json").
void add_with_ancestors(std::set<std::string>& paths, const std::string& name) {
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    paths.insert(name.substr(0, slash));
  }
  paths.insert(name);
}

// Type and length are compared before the content is hashed, so a truncated file is refused
// without being read. A file that is missing altogether comes back as an Io error from lstat, not
// as kFileIncomplete.
std::expected<void, UpdateError> check_legacy_file(const fs::path& path,
                                                   const SnapshotFileEntry& file, Totals& totals) {
  if (!is_sha256_hex(file.sha256)) return refuse_metadata(kInvalidHash);
  if (auto ok = totals.add_entries(1); !ok) return ok;
  if (auto ok = totals.add_bytes(file.bytes); !ok) return ok;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(UpdateError::io_errno(errno));
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != file.bytes) {
    return refuse_metadata(kFileIncomplete);
  }
  auto digest = hash_regular_file(path);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != file.sha256) return refuse_metadata(kFileIncomplete);
  return {};
}

// Compares a recorded folder with the disk in two parts: files by relative path, digest and
// length, and subfolders by relative path. The match is exact both ways, so a missing file, an
// extra file, a changed byte or an extra empty subfolder gives kDirectoryMismatch.
std::expected<void, UpdateError> check_legacy_directory(const fs::path& path,
                                                        const SnapshotDirectory& folder,
                                                        Totals& totals) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(UpdateError::io_errno(errno));
  if (!S_ISDIR(st.st_mode)) return refuse_metadata(kDirectoryIncomplete);
  for (const auto& [relative, file] : folder.files) {
    if (!is_sha256_hex(file.sha256)) return refuse_metadata(kInvalidHash);
    if (auto ok = totals.add_bytes(file.bytes); !ok) return ok;
  }
  // Starts at 1 for the folder itself: 2 files and 1 subfolder make 4. The two walks below then
  // add 3 each to the same totals, so these count entries handled, not distinct ones.
  std::uint64_t recorded = 1;
  if (__builtin_add_overflow(recorded, folder.files.size(), &recorded) ||
      __builtin_add_overflow(recorded, folder.directories.size(), &recorded)) {
    return std::unexpected(err_backup_entry_count_overflow());
  }
  if (auto ok = totals.add_entries(recorded); !ok) return ok;

  std::map<std::string, SnapshotFile> files;
  auto collect_files = [&](const std::string& relative, const fs::path& full,
                           bool is_folder) -> std::expected<void, UpdateError> {
    if (is_folder) return {};
    auto digest = hash_regular_file(full);
    if (!digest) return std::unexpected(digest.error());
    struct stat file_st {};
    if (::lstat(full.c_str(), &file_st) != 0) return std::unexpected(UpdateError::io_errno(errno));
    files.insert_or_assign(relative,
                           SnapshotFile{std::move(*digest), static_cast<std::uint64_t>(file_st.st_size)});
    return {};
  };
  if (auto ok = walk_tree(path, kReparsePoint, totals, collect_files); !ok) return ok;
  std::set<std::string> directories;
  auto collect_folders = [&](const std::string& relative, const fs::path&,
                             bool is_folder) -> std::expected<void, UpdateError> {
    if (is_folder) directories.insert(relative);
    return {};
  };
  // The second walk notes just the folders. Empty ones matter here, since no file path would
  // reveal them.
  if (auto ok = walk_tree(path, kReparsePoint, totals, collect_folders); !ok) return ok;
  if (files != folder.files || directories != folder.directories) return refuse_metadata(kDirectoryMismatch);
  return {};
}

// Steps 5 and 6 of the legacy format.
std::expected<void, UpdateError> verify_legacy_backup(const fs::path& backup_folder,
                                                      const ProfileSnapshot& snapshot) {
  Totals totals;
  // The snapshot file lies in the folder it describes but has no entry of its own, so it is
  // expected from the start; otherwise the last comparison would find it as a surplus path.
  std::set<std::string> expected{std::string(kSnapshotName)};
  for (std::string_view name_view : kAppOwnedEntries) {
    if (name_view == kIndexedOnlyEntry) continue;
    const std::string name(name_view);
    // at() throws for an unknown name; verify_profile_backup has already made sure that the names
    // used here are in the map. A name that is there without a value was recorded as absent.
    const std::optional<SnapshotEntry>& entry = snapshot.entries.at(name);
    const fs::path path = backup_folder / name;
    // An absent entry adds nothing to `expected`, not even its parent folders. If "a/b.json" is
    // recorded as absent and no other entry lies under "a", a leftover empty "a" passes the test
    // here but fails the final comparison.
    if (!entry) {
      auto exists = entry_exists(path);
      if (!exists) return std::unexpected(exists.error());
      if (*exists) return refuse_metadata(kAbsentPresent);
      continue;
    }
    if (const auto* file = std::get_if<SnapshotFileEntry>(&*entry)) {
      if (auto ok = check_legacy_file(path, *file, totals); !ok) return ok;
      add_with_ancestors(expected, name);
    } else if (const auto* folder = std::get_if<SnapshotDirectory>(&*entry)) {
      if (auto ok = check_legacy_directory(path, *folder, totals); !ok) return ok;
      add_with_ancestors(expected, name);
      for (const auto& [relative, record] : folder->files) expected.insert(name + "/" + relative);
      for (const std::string& relative : folder->directories) expected.insert(name + "/" + relative);
    } else {
      // What remains is an indexed folder. Its contents are not in the snapshot, and this function
      // runs for snapshots without a catalog, so there is nothing to compare it with.
      return refuse_metadata(kMissingCatalog);
    }
  }
  std::set<std::string> found;
  auto collect = [&](const std::string& relative, const fs::path&,
                     bool) -> std::expected<void, UpdateError> {
    found.insert(relative);
    return {};
  };
  // The entries were checked one by one above; this walk finds what none of them accounts for,
  // such as a stray file beside them.
  if (auto ok = walk_tree(backup_folder, kSpecialFile, totals, collect); !ok) return ok;
  if (found != expected) return refuse_metadata(kInventoryMismatch);
  return {};
}

}  // namespace backup_verification_texts

namespace bvt = backup_verification_texts;

std::expected<bool, UpdateError> entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  // ENOTDIR: a file stands where a folder on the way would be, so nothing
  // can be at the path.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(UpdateError::io_errno(errno));
}

std::expected<ProfileSnapshot, UpdateError> verify_profile_backup(
    const std::filesystem::path& backup_folder) {
  struct stat st {};
  if (::lstat(backup_folder.c_str(), &st) != 0) {
    return std::unexpected(UpdateError::io_errno(errno));
  }
  if (!S_ISDIR(st.st_mode)) return refuse_metadata(bvt::kInvalidDirectory);
  auto bytes = read_metadata_file(backup_folder / kSnapshotName, kMaxSnapshotFileBytes);
  if (!bytes) return std::unexpected(bytes.error());
  auto snapshot = read_profile_snapshot(*bytes);
  if (!snapshot) return std::unexpected(json_error_to_update_error(snapshot.error()));

  // The presence of a catalog alone selects the format, and with it both the names required and
  // the check that runs.
  const bool indexed = snapshot->catalog.has_value();
  std::size_t expected = 0;
  for (std::string_view name : kAppOwnedEntries) {
    if (!indexed && name == kIndexedOnlyEntry) continue;
    ++expected;
    if (!snapshot->entries.contains(std::string(name))) return refuse_metadata(bvt::kIncompleteSnapshot);
  }
  // Every expected name was found above, so an equal count means there are no others. A legacy
  // snapshot that also lists kIndexedOnlyEntry has one name too many and is refused here.
  if (snapshot->entries.size() != expected) return refuse_metadata(bvt::kIncompleteSnapshot);

  if (indexed) {
    if (auto ok = verify_backup_inventory(backup_folder, *snapshot); !ok) {
      return std::unexpected(ok.error());
    }
  } else if (auto ok = bvt::verify_legacy_backup(backup_folder, *snapshot); !ok) {
    return std::unexpected(ok.error());
  }
  return std::move(*snapshot);
}

}  // namespace brackmoor::updates
