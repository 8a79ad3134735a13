/*
 * Copies a fixed list of data-folder entries into a newly made folder, recording every copied file
 * and folder in an SQLite inventory and one result per entry in a snapshot. Control runs from the
 * entry list to a per-entry step, which copies a single file or walks a tree, with the open
 * inventory connection passed along. The order at the end matters: the inventory is finished, then
 * flushed and hashed, then the file system is flushed, and the snapshot is written last. The first
 * failure stops the run and is returned.
 */
#include "updates/profile_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/os/files.h"
#include "updates/backup_inventory.h"
#include "updates/digests.h"
#include "updates/folder_listing.h"
#include "updates/profile_snapshot.h"

namespace brackmoor::updates {

namespace profile_backup_steps {

namespace fs = std::filesystem;

constexpr std::string_view kUnsafeEntry = "unsafe app-owned backup entry: ";
constexpr std::string_view kLinkInData = "symlink or reparse point in app-owned data";
constexpr std::string_view kParentEscaped = "backup parent escaped root";
constexpr std::string_view kNoParent = "profile path has no parent";
constexpr std::string_view kEscapedRoot = "profile restore path escaped root";
constexpr std::string_view kUnsafeParent = "unsafe profile restore parent";
constexpr std::string_view kParentChanged = "profile restore parent changed during creation";

// Reads errno, so it has to be called directly after the failing system call, before anything else
// can overwrite the value.
std::unexpected<UpdateError> io_failure() { return std::unexpected(UpdateError::io_errno(errno)); }

// One folder, one level, private: a folder that is already there is a fault.
std::expected<void, UpdateError> make_folder(const fs::path& path) {
  // An existing path fails with EEXIST. That is how create_profile_backup refuses to fill a folder
  // that is already in use.
  if (::mkdir(path.c_str(), 0700) != 0) return io_failure();
  return {};
}

// The components of `path` after those of `root`; none when `path` does not
// lie under `root` (component by component).
std::optional<std::vector<fs::path>> components_below(const fs::path& root, const fs::path& path) {
  // Empty components come from a trailing slash; dropping them makes "/b/" and "/b" the same root.
  std::vector<fs::path> root_names;
  for (const fs::path& name : root) {
    if (!name.empty()) root_names.push_back(name);
  }
  std::vector<fs::path> rest;
  std::size_t matched = 0;
  for (const fs::path& name : path) {
    if (name.empty()) continue;
    if (matched < root_names.size()) {
      // Whole names are compared, so "/b10/x" is not under "/b1", as a plain text prefix test
      // would have it.
      if (name != root_names[matched]) return std::nullopt;
      ++matched;
    } else {
      rest.push_back(name);
    }
  }
  // The path ended before the root did: "/a" against root "/a/b" matches two of three components.
  // A path equal to the root gives an empty list instead, which is not the same as none.
  if (matched < root_names.size()) return std::nullopt;
  return rest;
}

// The entry's source as lstat sees it; none when nothing is there, a
// missing "cloud-storage" included. A link on the way is refused like a
// link at the entry: the copy must never be read through one.
std::expected<std::optional<struct stat>, UpdateError> look_at_source(const fs::path& data_folder,
                                                                      std::string_view name) {
  fs::path at = data_folder;
  const fs::path relative{std::string(name)};
  // Looks at each prefix in turn. For "cloud-storage/links.json" that is "cloud-storage" first,
  // then the file, because one lstat of the full path would follow a link in the middle.
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    at /= *part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<struct stat>{};
      return io_failure();
    }
    if (S_ISLNK(st.st_mode)) return refuse_metadata(std::string(kUnsafeEntry) + std::string(name));
    if (std::next(part) == relative.end()) return std::optional<struct stat>(st);
  }
  return std::optional<struct stat>{};
}

// One app-owned folder's tree, depth first, one open listing per level.
std::expected<void, UpdateError> copy_tree(const fs::path& data_folder, const fs::path& source,
                                           const fs::path& backup_folder,
                                           common::sqlite::Connection& inventory) {
  // A listing yields bare names, so each level keeps the folder they are joined to.
  struct Level {
    FolderListing listing;
    fs::path folder;
  };
  // An explicit stack in place of recursion: nesting depth costs open listings and heap, not call
  // stack.
  std::vector<Level> stack;
  auto first = FolderListing::open(source);
  if (!first) return std::unexpected(first.error());
  stack.push_back({std::move(*first), source});
  while (!stack.empty()) {
    auto name = stack.back().listing.next_name();
    if (!name) return std::unexpected(name.error());
    // An empty name means this folder is exhausted; dropping the level resumes its parent where it
    // stopped.
    if (!*name) {
      stack.pop_back();
      continue;
    }
    const fs::path item = stack.back().folder / **name;
    // Relative to the data folder, not to the entry being walked, so a file in "vault" is listed
    // and copied as "vault/..." and the layout of the backup mirrors the source.
    auto relative = inventory_relative_path(data_folder, item);
    if (!relative) return std::unexpected(relative.error());
    const fs::path copy = backup_folder / *relative;
    struct stat st {};
    if (::lstat(item.c_str(), &st) != 0) return io_failure();
    // lstat describes the link itself, so without this test a link would fall through to the file
    // copy below.
    if (S_ISLNK(st.st_mode)) return refuse_metadata(kLinkInData);
    if (S_ISDIR(st.st_mode)) {
      // The folder is created and listed before its contents are visited, since the copies inside
      // need it to exist.
      if (auto ok = make_folder(copy); !ok) return ok;
      if (auto ok = insert_inventory_row(inventory, *relative, "directory", 0, ""); !ok) return ok;
      auto listing = FolderListing::open(item);
      if (!listing) return std::unexpected(listing.error());
      stack.push_back({std::move(*listing), item});
      continue;
    }
    auto copied = copy_app_owned_file(item, copy, CopyFlush::Deferred);
    if (!copied) return std::unexpected(copied.error());
    // Size and digest are those the copy reported, so the source is not read a second time for its
    // row.
    if (auto ok = insert_inventory_row(inventory, *relative, "file", copied->bytes, copied->sha256);
        !ok) {
      return ok;
    }
  }
  return {};
}

// One app-owned entry: its rows, its copy, and what the snapshot records.
std::expected<std::optional<SnapshotEntry>, UpdateError> back_up_entry(
    const fs::path& data_folder, const fs::path& backup_folder, std::string_view name,
    common::sqlite::Connection& inventory) {
  auto found = look_at_source(data_folder, name);
  if (!found) return std::unexpected(found.error());
  // Returns before anything is created, so an absent entry leaves neither a parent folder nor a
  // row.
  if (!*found) return std::optional<SnapshotEntry>{};
  const struct stat& st = **found;
  if (S_ISLNK(st.st_mode)) return refuse_metadata(std::string(kUnsafeEntry) + std::string(name));
  const fs::path source = data_folder / std::string(name);
  const fs::path destination = backup_folder / std::string(name);
  if (auto ok = ensure_profile_parent_dirs(backup_folder, destination); !ok) {
    return std::unexpected(ok.error());
  }
  // Each folder on the way ("cloud-storage") gets its row once.
  auto on_the_way = components_below(backup_folder, destination.parent_path());
  if (!on_the_way) return refuse_metadata(kParentEscaped);
  fs::path folder = backup_folder;
  // "vault" has no folder on the way and skips the loop; "cloud-storage/links.json" has one. Two
  // entries share "cloud-storage", hence the ancestor insert and not a plain row insert.
  for (const fs::path& part : *on_the_way) {
    folder /= part;
    auto relative = inventory_relative_path(backup_folder, folder);
    if (!relative) return std::unexpected(relative.error());
    if (auto ok = insert_inventory_ancestor(inventory, *relative); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (S_ISDIR(st.st_mode)) {
    if (auto ok = make_folder(destination); !ok) return std::unexpected(ok.error());
    // copy_tree lists what lies below the folder, so the row for the folder itself is added here.
    if (auto ok = insert_inventory_row(inventory, name, "directory", 0, ""); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = copy_tree(data_folder, source, backup_folder, inventory); !ok) {
      return std::unexpected(ok.error());
    }
    // The snapshot entry for a folder carries no digest or size of its own; the contents are
    // described by the inventory rows.
    return std::optional<SnapshotEntry>(SnapshotIndexedDirectory{});
  }
  auto copied = copy_app_owned_file(source, destination, CopyFlush::Deferred);
  if (!copied) return std::unexpected(copied.error());
  if (auto ok = insert_inventory_row(inventory, name, "file", copied->bytes, copied->sha256); !ok) {
    return std::unexpected(ok.error());
  }
  return std::optional<SnapshotEntry>(SnapshotFileEntry{copied->sha256, copied->bytes});
}

// Steps 9 and 10: the closed database flushed, then its digest and size.
std::expected<Catalog, UpdateError> catalog_of(const fs::path& database, std::uint64_t records) {
  {
    // The inner scope closes this descriptor before the file is hashed.
    const common::os::UniqueFd fd(::open(database.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return io_failure();
    if (::fsync(fd.get()) != 0) return io_failure();
  }
  // Valid only once the inventory is finished: a later write to the database would no longer match
  // this digest.
  auto digest = hash_regular_file(database);
  if (!digest) return std::unexpected(digest.error());
  struct stat st {};
  if (::lstat(database.c_str(), &st) != 0) return io_failure();
  return Catalog{std::move(*digest), static_cast<std::uint64_t>(st.st_size), records};
}

}  // namespace profile_backup_steps

namespace pbs = profile_backup_steps;

std::expected<void, UpdateError> create_profile_backup(const std::filesystem::path& data_folder,
                                                       const std::filesystem::path& backup_folder) {
  // Comes first, so a folder that already exists is refused before any file in it is touched.
  if (auto ok = pbs::make_folder(backup_folder); !ok) return ok;
  const std::filesystem::path database = backup_folder / kBackupInventoryName;
  auto inventory = create_backup_inventory(database);
  if (!inventory) return std::unexpected(inventory.error());
  ProfileSnapshot snapshot;
  for (std::string_view name : kAppOwnedEntries) {
    auto entry = pbs::back_up_entry(data_folder, backup_folder, name, *inventory);
    if (!entry) return std::unexpected(entry.error());
    // An absent entry is stored as well, with an empty value, so the snapshot has a key for each
    // name in the list.
    snapshot.entries.insert_or_assign(std::string(name), std::move(*entry));
  }
  // Has to precede catalog_of, which reads the database as a plain file; the count returned
  // becomes part of the catalog.
  auto records = finish_backup_inventory(*inventory);
  if (!records) return std::unexpected(records.error());
  auto catalog = pbs::catalog_of(database, *records);
  if (!catalog) return std::unexpected(catalog.error());
  snapshot.catalog = std::move(*catalog);
  // The copies were not flushed one by one: one flush of the file system
  // puts them all on disk before snapshot.json declares the backup whole.
  if (auto ok = flush_file_system(backup_folder); !ok) return ok;
  return write_profile_snapshot(backup_folder / kSnapshotName, snapshot);
}

std::expected<void, UpdateError> ensure_profile_parent_dirs(const std::filesystem::path& root,
                                                            const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  // Refuses "x", which has no parent, and "/x", whose parent is the file system root.
  if (!path.has_relative_path() || !path.has_parent_path() ||
      path.parent_path() == path.root_path()) {
    return refuse_metadata(pbs::kNoParent);
  }
  auto rest = pbs::components_below(root, path.parent_path());
  if (!rest) return refuse_metadata(pbs::kEscapedRoot);
  fs::path at = root;
  for (const fs::path& name : *rest) {
    // components_below compares names without resolving them, so "/b/../x/f" counts as below "/b"
    // with the rest "..", "x". This test is what stops such a path from leaving the root.
    if (name == "." || name == ".." || name.has_root_path()) {
      return refuse_metadata(pbs::kUnsafeParent);
    }
    at /= name;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      // An existing real folder is accepted, so the second entry below "cloud-storage" reuses the
      // one made for the first.
      if (S_ISDIR(st.st_mode)) continue;
      return refuse_metadata(pbs::kUnsafeParent);
    }
    if (errno != ENOENT) return pbs::io_failure();
    if (auto ok = pbs::make_folder(at); !ok) return ok;
    // Looks again after creating the folder, so that the next level is not built on something that
    // took its place.
    if (::lstat(at.c_str(), &st) != 0) return pbs::io_failure();
    if (!S_ISDIR(st.st_mode)) return refuse_metadata(pbs::kParentChanged);
  }
  return {};
}

}  // namespace brackmoor::updates
