// The removal walk over a folder's contents and the removal of one checked
// file, both through holding folders.
#include "cloud/local/local_removal.h"

#include "cloud/local/checked_file.h"
#include "cloud/local/directory_listing.h"
#include "cloud/local/holding_folder.h"
#include "cloud/local/local_failures.h"
#include "cloud/local/local_paths.h"
#include "cloud/local/local_steps.h"
#include "cloud/local/real_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

namespace brackmoor::cloud::local {

namespace {

using common::os::UniqueFd;

// One folder of the walk: its whole listing and how far the walk got. The
// walk keeps these on a stack of its own rather than the call stack.
//
// The folder's entries pass one at a time through one holding folder of
// the folder's own, each as its "item": made for the first entry, used again
// while it is left empty, and removed when the folder is done. One that
// keeps something it could not delete stays with it, and the next entry
// gets a new one.
struct RemovalFrame {
  UniqueFd folder;
  std::uint64_t device = 0;
  std::vector<DirectoryEntry> entries;
  std::size_t next = 0;
  std::optional<detail::HoldingFolder> holding;
  // The key of this folder's entry whose contents the frame above it
  // empties; it is the holding folder's item meanwhile.
  std::optional<FileKey> held;
};

std::expected<RemovalFrame, CloudError> removal_frame(UniqueFd folder, std::uint64_t device) {
  auto entries = list_directory_entries(folder.get());
  if (!entries) return std::unexpected(entries.error());
  detail::reach_step(LocalStep::AfterListing, {});
  return RemovalFrame{std::move(folder), device, std::move(*entries), 0, std::nullopt, std::nullopt};
}

// The entry opened as itself, when it still is what was listed: on the
// folder's device, the listed inode and the listed kind. A link listed as a
// link is removed itself, never followed; a link in the place of something
// else is left alone.
std::expected<std::optional<UniqueFd>, CloudError> removal_open_listed(const RemovalFrame& frame,
                                                                       const DirectoryEntry& entry) {
  auto opened = open_relative(frame.folder.get(), entry.name, RelativeOpen::Object);
  if (!opened) return std::unexpected(opened.error());
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return detail::io_failure_now();
  const bool as_listed =
      (!S_ISLNK(st.st_mode) || entry.type == DT_LNK) && static_cast<std::uint64_t>(st.st_dev) == frame.device &&
      static_cast<std::uint64_t>(st.st_ino) == entry.file_id && S_ISDIR(st.st_mode) == listed_as_directory(entry);
  if (!as_listed) return std::optional<UniqueFd>();
  return std::optional<UniqueFd>(std::move(*opened));
}

// Moves the checked object `object_fd`, `name` in `folder_fd`, into a new
// holding folder there as "item". None when another object had taken the
// name: that one is put back and the holding folder removed again.
std::expected<std::optional<detail::HoldingFolder>, CloudError> removal_hold(int object_fd, int folder_fd,
                                                                             const std::string& name,
                                                                             std::string_view prefix) {
  auto holding = detail::make_holding_folder(folder_fd, prefix);
  if (!holding) return std::unexpected(holding.error());
  detail::reach_step(LocalStep::BeforeMove, name);
  auto moved = detail::move_checked(object_fd, folder_fd, name, holding->fd.get(), kHeldItemName);
  if (moved && *moved == detail::MoveOutcome::Moved) return std::optional(std::move(*holding));
  auto dropped = detail::drop_holding_folder(folder_fd, holding->name, holding->key);
  if (!moved) return std::unexpected(moved.error());
  if (!dropped) return std::unexpected(dropped.error());
  return std::nullopt;
}

// Deletes a held object while it is still `key`, then its holding folder
// once that is empty. An object that is not the one held any more, or a
// folder that still holds something, stays where it is.
std::expected<detail::DeleteOutcome, CloudError> removal_finish(int folder_fd, const detail::HoldingFolder& holding,
                                                                const FileKey& key) {
  detail::reach_step(LocalStep::BeforeDelete, holding.name);
  auto deleted = detail::delete_checked(holding.fd.get(), kHeldItemName, key);
  if (!deleted || *deleted != detail::DeleteOutcome::Deleted) return deleted;
  if (auto dropped = detail::drop_holding_folder(folder_fd, holding.name, holding.key); !dropped) {
    return std::unexpected(dropped.error());
  }
  return deleted;
}

// Deletes the frame's held item while it is still `key`. A holding folder
// that keeps something afterwards is left with it, and dropped from the frame.
std::expected<detail::DeleteOutcome, CloudError> removal_delete_held(RemovalFrame& frame, const FileKey& key) {
  detail::reach_step(LocalStep::BeforeDelete, frame.holding->name);
  auto deleted = detail::delete_checked(frame.holding->fd.get(), kHeldItemName, key);
  if (!deleted) return deleted;
  if (*deleted != detail::DeleteOutcome::Deleted) {
    // Emptied by someone else meanwhile, it goes; otherwise it stays.
    const detail::HoldingFolder kept = std::move(*frame.holding);
    frame.holding.reset();
    if (auto dropped = detail::drop_holding_folder(frame.folder.get(), kept.name, kept.key); !dropped) {
      return std::unexpected(dropped.error());
    }
  }
  return deleted;
}

// The frame's holding folder goes once its folder is done, when it is empty.
std::expected<void, CloudError> removal_close(RemovalFrame& frame) {
  if (!frame.holding) return {};
  const detail::HoldingFolder holding = std::move(*frame.holding);
  frame.holding.reset();
  return detail::drop_holding_folder(frame.folder.get(), holding.name, holding.key);
}

// One entry of `frame`: checked, moved into the frame's holding folder and
// deleted, or, for a folder, held there while the frame answered for its
// contents is emptied first. `depth` is the level the entry's contents
// would have.
std::expected<std::optional<RemovalFrame>, CloudError> removal_take(RemovalFrame& frame, const DirectoryEntry& entry,
                                                                    std::size_t depth) {
  auto opened = removal_open_listed(frame, entry);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return std::nullopt;
  const UniqueFd object = std::move(**opened);
  const bool directory = listed_as_directory(entry);
  if (directory && depth > kRemovalDepthLimit) return detail::io_failure(common::os::error_of(ENAMETOOLONG));

  if (!frame.holding) {
    auto made = detail::make_holding_folder(frame.folder.get(), kCleanupFolderPrefix);
    if (!made) return std::unexpected(made.error());
    frame.holding = std::move(*made);
  }
  detail::reach_step(LocalStep::BeforeMove, entry.name);
  auto moved =
      detail::move_checked(object.get(), frame.folder.get(), entry.name, frame.holding->fd.get(), kHeldItemName);
  if (!moved) return std::unexpected(moved.error());
  // Another object had taken the name: it is back where it was, and the
  // holding folder is still empty.
  if (*moved != detail::MoveOutcome::Moved) return std::nullopt;
  const FileKey key{frame.device, entry.file_id};
  if (!directory) {
    auto deleted = removal_delete_held(frame, key);
    if (!deleted) return std::unexpected(deleted.error());
    return std::nullopt;
  }
  UniqueFd contents(::openat(object.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!contents) return detail::io_failure_now();
  auto inner = removal_frame(std::move(contents), frame.device);
  if (!inner) return std::unexpected(inner.error());
  frame.held = key;
  return std::move(*inner);
}

}  // namespace

std::expected<void, CloudError> remove_directory_contents(int dir_fd) {
  UniqueFd own(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!own) return detail::io_failure_now();
  auto key = read_file_key(own.get());
  if (!key) return std::unexpected(key.error());
  auto first = removal_frame(std::move(own), key->device);
  if (!first) return std::unexpected(first.error());
  std::vector<RemovalFrame> stack;
  // A walk that stops leaves no empty holding folder behind.
  struct DropHoldingFolders {
    std::vector<RemovalFrame>& frames;
    ~DropHoldingFolders() {
      for (RemovalFrame& frame : frames) (void)removal_close(frame);
    }
  } drop_on_exit{stack};
  stack.push_back(std::move(*first));
  while (!stack.empty()) {
    RemovalFrame& top = stack.back();
    if (top.next == top.entries.size()) {
      if (auto closed = removal_close(top); !closed) return closed;
      stack.pop_back();
      if (stack.empty()) break;
      RemovalFrame& parent = stack.back();
      const FileKey held = *parent.held;
      parent.held.reset();
      auto deleted = removal_delete_held(parent, held);
      if (!deleted) return std::unexpected(deleted.error());
      continue;
    }
    const DirectoryEntry& entry = top.entries[top.next++];
    if (entry.name == "." || entry.name == ".." || is_holding_folder_name(entry.name)) continue;
    auto inner = removal_take(top, entry, stack.size());
    if (!inner) return std::unexpected(inner.error());
    if (*inner) stack.push_back(std::move(**inner));
  }
  return {};
}

std::expected<void, CloudError> remove_verified_file(const fs::path& path, const FileIdentity& expected) {
  auto parts = split_local_path(path);
  if (!parts) return detail::refuse(CloudErrorKind::LocalIdentityChanged);
  auto folder = open_real_directory(parts->parent);
  if (!folder) return std::unexpected(folder.error());
  auto file = open_relative(folder->get(), parts->name, RelativeOpen::Object);
  if (!file) {
    if (file.error().is_not_found()) return {};
    return std::unexpected(file.error());
  }
  auto identity = detail::require_expected_file(file->get(), expected);
  if (!identity) return std::unexpected(identity.error());
  const FileKey key{*identity->volume_serial, *identity->file_index};

  auto holding = removal_hold(file->get(), folder->get(), parts->name, kRecoveryFolderPrefix);
  if (!holding) return std::unexpected(holding.error());
  if (!*holding) return detail::refuse(CloudErrorKind::LocalIdentityChanged);
  auto deleted = removal_finish(folder->get(), **holding, key);
  if (!deleted) return std::unexpected(deleted.error());
  if (*deleted != detail::DeleteOutcome::Deleted) return detail::refuse(CloudErrorKind::LocalIdentityChanged);
  return {};
}

}  // namespace brackmoor::cloud::local
