/*
 * Walks a folder tree into a ChangeSnapshot and turns the difference between two snapshots into
 * stored FileChange records. take_change_snapshot opens the root, and scan_snapshot_folder
 * recurses below it, opening entries relative to their parent's descriptor so that no link below
 * the root is followed. Texts are kept whole for the later diff, other files as a digest. Failures
 * and reached limits set limited instead of ending in an error, and compare_change_snapshots uses
 * that flag to leave out additions and deletions it cannot prove.
 */
#include "files/snapshots/change_snapshot.h"

#include "common/crypto/crypto.h"
#include "common/os/files.h"
#include "common/text/text.h"
#include "files/access/read_limited.h"
#include "files/diff/text_diff.h"
#include "files/saved_changes/change_blob.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

namespace brackmoor::files {

namespace change_snapshot_detail {

using common::os::UniqueFd;

/// Names passed over wherever they appear, files and folders alike.
constexpr std::array<std::string_view, 11> kSnapshotSkipNames = {
    ".git", ".ssh", ".aws", "dist", "venv", "build", ".next", ".venv", "vendor", "release", "node_modules"};
/// Every name that begins with this is passed over too (".env", ".env.local").
constexpr std::string_view kEnvPrefix = ".env";

// The prefix test is wider than the list: .envrc is passed over as well, while build must match in
// full, so builds is scanned. A skipped name does not mark the snapshot limited.
bool is_skipped_name(std::string_view name) {
  if (name.starts_with(kEnvPrefix)) return true;
  return std::find(kSnapshotSkipNames.begin(), kSnapshotSkipNames.end(), name) != kSnapshotSkipNames.end();
}

bool never_stop() { return false; }

/// One listed entry of a folder.
struct ListedEntry {
  std::string name;
  unsigned char type;  ///< d_type; DT_UNKNOWN when the file system does not say
};

/// Closes a directory stream.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

/// The folder's entries other than "." and ".."; none when it cannot be listed.
std::optional<std::vector<ListedEntry>> list_folder(int dir_fd) {
  // closedir also closes the descriptor the stream was made from. The duplicate takes that fate,
  // so dir_fd stays open for the openat calls that follow the listing.
  const int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return std::nullopt;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing_fd));
  // A failed fdopendir does not take over the descriptor, so it must be closed here.
  if (!dir) {
    ::close(listing_fd);
    return std::nullopt;
  }
  std::vector<ListedEntry> entries;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), entry->d_type});
  }
  // readdir gives no fixed order. Sorting makes the scan order repeatable, and with it the set of
  // files recorded before a limit stops the scan.
  std::sort(entries.begin(), entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  return entries;
}

/// The entry's kind, looked at without following a link.
unsigned char entry_type(int dir_fd, const ListedEntry& entry) {
  if (entry.type != DT_UNKNOWN) return entry.type;
  struct stat attributes {};
  // If this fails, the type stays unknown and the scan tries the entry as a file; should that fail
  // too, the snapshot becomes limited.
  if (::fstatat(dir_fd, entry.name.c_str(), &attributes, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(attributes.st_mode)) return DT_DIR;
  if (S_ISLNK(attributes.st_mode)) return DT_LNK;
  if (S_ISREG(attributes.st_mode)) return DT_REG;
  return DT_UNKNOWN;
}

/// The whole content of a regular file of at most 1 MB, opened in its
/// folder without following a link; none otherwise.
std::optional<std::string> read_snapshot_file(int dir_fd, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting on a fifo without a writer; the fstat below then
  // refuses whatever is not a regular file. Checking the open descriptor, not the name, ensures
  // that the file checked is the file read.
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat attributes {};
  if (::fstat(fd.get(), &attributes) != 0 || !S_ISREG(attributes.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(attributes.st_size) > kSnapshotFileSizeLimit) return std::nullopt;
  const FileError large{"large", FileErrorKind::SizeLimit};
  // The file can grow after its size was looked up, so the read carries the limit again.
  auto bytes = read_limited(fd.get(), kSnapshotFileSizeLimit, large, never_stop);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Stop means that a snapshot limit was reached and unwinds every level of the recursion. A folder
// that cannot be listed gives GoOn, so its siblings are still scanned.
enum class ScanStep : std::uint8_t { GoOn, Stop };

ScanStep scan_snapshot_folder(int dir_fd, const std::string& prefix, ChangeSnapshot& snapshot) {
  auto entries = list_folder(dir_fd);
  if (!entries) {
    snapshot.limited = true;
    return ScanStep::GoOn;
  }
  for (const ListedEntry& entry : *entries) {
    if (!common::text::is_valid_utf8(entry.name) || is_skipped_name(entry.name)) continue;
    const unsigned char type = entry_type(dir_fd, entry);
    if (type == DT_LNK) continue;
    // Tested before an entry is taken, so exactly 3,000 files with nothing after them leave the
    // snapshot unlimited. The byte total may overshoot by one file: at 19,999,999 bytes a file of
    // 1,000,000 is still recorded, giving 20,999,999.
    if (snapshot.file_count >= kSnapshotFileLimit || snapshot.byte_total >= kSnapshotByteLimit) {
      snapshot.limited = true;
      return ScanStep::Stop;
    }
    const std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    if (type == DT_DIR) {
      UniqueFd child(::openat(dir_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        snapshot.limited = true;
        continue;
      }
      if (scan_snapshot_folder(child.get(), path, snapshot) == ScanStep::Stop) return ScanStep::Stop;
      continue;
    }
    auto bytes = read_snapshot_file(dir_fd, entry.name);
    if (!bytes) {
      snapshot.limited = true;
      continue;
    }
    ++snapshot.file_count;
    snapshot.byte_total += bytes->size();
    // Both tests are needed, because a NUL byte is itself valid UTF-8.
    const bool text = bytes->find('\0') == std::string::npos && common::text::is_valid_utf8(*bytes);
    if (text) {
      snapshot.files.emplace(path, SnapshotContent{false, std::move(*bytes)});
    } else {
      // The digest is enough to tell that a binary file changed without keeping its bytes, though
      // its full size has already counted towards byte_total.
      snapshot.files.emplace(path, SnapshotContent{true, common::crypto::sha256_hex(*bytes)});
    }
  }
  return ScanStep::GoOn;
}

/// Records one changed text file; none when a store write failed.
std::optional<FileChange> record_change(const std::filesystem::path& store, const std::string& path,
                                        const SnapshotContent* before, const SnapshotContent* after) {
  // An absent side stays an empty optional, which keeps a missing file apart from an existing
  // empty one. The views point into the snapshots, which must outlive this call.
  std::optional<std::string_view> before_text;
  std::optional<std::string_view> after_text;
  if (before != nullptr) before_text = before->value;
  if (after != nullptr) after_text = after->value;
  // A failed diff also gives none, and nothing has been stored by then.
  auto diff = diff_text_lines(path, before_text, after_text, never_stop);
  if (!diff) return std::nullopt;

  FileChange change;
  change.path = path;
  // Pairs each text with the reference it fills, so one loop saves all three. A text that is
  // absent is skipped and its reference stays empty.
  const std::pair<std::optional<std::string_view>, std::optional<std::string>*> saves[] = {
      {before_text, &change.refs.before}, {after_text, &change.refs.after}, {diff->patch, &change.refs.patch}};
  for (const auto& [text, reference] : saves) {
    if (!text) continue;
    auto saved = save_change_blob(store, *text);
    if (!saved) return std::nullopt;
    *reference = std::move(*saved);
  }
  change.additions = diff->additions;
  change.deletions = diff->deletions;
  // At least one side must be present. The caller ensures this by taking its paths from the two
  // snapshots; with both null the result would read Added.
  change.status = before == nullptr ? ChangeStatus::Added : after == nullptr ? ChangeStatus::Deleted
                                                                              : ChangeStatus::Modified;
  return change;
}

}  // namespace change_snapshot_detail

ChangeSnapshot take_change_snapshot(const std::filesystem::path& folder) {
  using namespace change_snapshot_detail;
  ChangeSnapshot snapshot;
  // With a null buffer realpath allocates the result, which has to be released with free. Links in
  // the folder's own path are resolved here, unlike links found during the scan.
  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(folder.c_str(), nullptr), &std::free);
  auto root = canonical ? common::os::open_directory(canonical.get())
                        : std::expected<UniqueFd, std::error_code>(std::unexpected(common::os::last_error()));
  if (!root) {
    // An empty snapshot without this flag would look like an empty folder, and comparing it would
    // report every file of the other side as added or deleted.
    snapshot.limited = true;
    return snapshot;
  }
  // The returned step can be ignored, since the scan sets limited before it returns Stop.
  scan_snapshot_folder(root->get(), "", snapshot);
  return snapshot;
}

SnapshotChanges compare_change_snapshots(const ChangeSnapshot& before, const ChangeSnapshot& after,
                                         const std::filesystem::path& store) {
  using namespace change_snapshot_detail;
  SnapshotChanges result;
  result.limited = before.limited || after.limited;
  // The set merges paths found on both sides into one entry and sorts them, which gives the
  // changes their byte order. Its views point at the keys of the two maps.
  std::set<std::string_view> paths;
  for (const auto& [path, content] : before.files) paths.insert(path);
  for (const auto& [path, content] : after.files) paths.insert(path);

  for (const std::string_view path : paths) {
    const std::string key(path);
    const auto before_it = before.files.find(key);
    const auto after_it = after.files.find(key);
    const SnapshotContent* b = before_it == before.files.end() ? nullptr : &before_it->second;
    const SnapshotContent* a = after_it == after.files.end() ? nullptr : &after_it->second;
    // If before stopped at its file limit, a path found only in after may have existed all along,
    // so it is not reported as added. Paths present on both sides are still compared, even when a
    // snapshot is limited.
    if ((b == nullptr && before.limited) || (a == nullptr && after.limited)) continue;
    // The comparison includes the binary flag, so a text that happens to equal a digest is not
    // taken for the binary file.
    if (b != nullptr && a != nullptr && *b == *a) continue;
    // One binary side is enough, as when a text file became binary: a digest holds no lines to
    // diff, so the change is signalled through limited alone.
    if ((b != nullptr && b->binary) || (a != nullptr && a->binary)) {
      result.limited = true;
      continue;
    }
    auto change = record_change(store, key, b, a);
    if (!change) {
      result.limited = true;
      continue;
    }
    result.changes.push_back(std::move(*change));
  }
  return result;
}

SnapshotChanges scan_turn_changes(const ChangeSnapshot& before, const std::filesystem::path& project_folder,
                                  const std::filesystem::path& data_folder) {
  // The new scan must cover the same folder as before, because files are matched by their path
  // relative to the root.
  const ChangeSnapshot after = take_change_snapshot(project_folder);
  return compare_change_snapshots(before, after, data_folder / kSavedChangesFolder);
}

}  // namespace brackmoor::files
