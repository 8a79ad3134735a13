/*
 * Empties and removes a folder tree depth first, resolving each name against an open directory
 * descriptor. remove_tree_at reads the listing on top of a stack: a child that opens as a folder
 * is pushed and read next, a child that is no folder is unlinked, and a listing at its end is
 * popped and its folder removed from the one above. The caller's parent_fd stands below the stack
 * and is never closed here.
 */
#include "browser-controller/launch/remove_tree.h"

#include "common/os/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace brackmoor::browser {

namespace os = common::os;

namespace {

struct CloseListing {
  void operator()(DIR* listing) const { ::closedir(listing); }
};

// One folder being emptied: its listing (which owns its descriptor) and its
// name in the folder above.
struct FolderBeingEmptied {
  std::unique_ptr<DIR, CloseListing> listing;
  std::string name;
};

enum class Opened { Folder, NotFolder, Gone };

// Opens `name` below `parent_fd` as a folder to list, never through a link.
std::expected<Opened, std::error_code> open_listing(int parent_fd, const std::string& name,
                                                    std::vector<FolderBeingEmptied>& stack) {
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Opened::Gone;
    // With O_NOFOLLOW and O_DIRECTORY a link or a plain file fails here, so one call both tests
    // the kind and opens the folder.
    if (errno == ELOOP || errno == ENOTDIR) return Opened::NotFolder;
    return std::unexpected(os::last_error());
  }
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    // Taken before close, which may overwrite errno. fdopendir owns the descriptor only when it
    // succeeds, so this path closes it.
    const auto error = os::last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  stack.push_back({std::unique_ptr<DIR, CloseListing>(listing), name});
  return Opened::Folder;
}

std::expected<void, std::error_code> unlink_entry(int dir_fd, const std::string& name, int flags) {
  if (::unlinkat(dir_fd, name.c_str(), flags) != 0 && errno != ENOENT) return std::unexpected(os::last_error());
  return {};
}

}  // namespace

std::expected<void, std::error_code> remove_tree_at(int parent_fd, const std::string& name, NonFolderEntry non_folder) {
  // An explicit stack instead of recursion: a deep tree costs descriptors, not the thread's stack.
  std::vector<FolderBeingEmptied> stack;
  auto top = open_listing(parent_fd, name, stack);
  if (!top) return std::unexpected(top.error());
  if (*top == Opened::Gone) return {};
  if (*top == Opened::NotFolder) {
    if (non_folder == NonFolderEntry::Keep) return {};
    return unlink_entry(parent_fd, name, 0);
  }

  while (!stack.empty()) {
    const int dir_fd = ::dirfd(stack.back().listing.get());
    // readdir answers null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(stack.back().listing.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(os::last_error());
      // Emptied: remove it from the folder above.
      const std::string emptied = std::move(stack.back().name);
      stack.pop_back();
      // For a/b, the end of b finds a's descriptor on top; the end of a finds the stack empty and
      // uses parent_fd.
      const int above = stack.empty() ? parent_fd : ::dirfd(stack.back().listing.get());
      if (auto removed = unlink_entry(above, emptied, AT_REMOVEDIR); !removed) return removed;
      continue;
    }
    const std::string child = entry->d_name;
    // "." would open this same folder again without end, and ".." would lead out of the tree.
    if (child == "." || child == "..") continue;
    auto opened = open_listing(dir_fd, child, stack);
    if (!opened) return std::unexpected(opened.error());
    if (*opened == Opened::NotFolder) {
      if (auto removed = unlink_entry(dir_fd, child, 0); !removed) return removed;
    }
  }
  return {};
}

}  // namespace brackmoor::browser
