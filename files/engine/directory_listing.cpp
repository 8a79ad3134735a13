/*
 * Reads a folder one entry at a time over a directory stream: open() turns a descriptor into the
 * stream, and next() hands out entries until it answers with none. The skipped names are a
 * separate question for the caller, as next() does not apply them.
 */
#include "files/engine/directory_listing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string_view>

namespace brackmoor::files {

namespace {

constexpr std::array<std::string_view, 9> kSkippedEntryNames = {
    ".git", "dist", ".env", ".ssh", ".aws", "build", ".codex", ".claude", "node_modules",
};

}  // namespace

std::expected<DirectoryListing, FileError> DirectoryListing::open(common::os::UniqueFd folder) {
  DIR* stream = ::fdopendir(folder.get());
  if (stream == nullptr) return std::unexpected(describe_io_error(common::os::last_error()));
  // fdopendir takes over the descriptor only when it succeeds, so ownership is given up after the
  // check.
  folder.release();
  return DirectoryListing(stream);
}

std::expected<std::optional<DirectoryEntry>, FileError> DirectoryListing::next() {
  for (;;) {
    // readdir returns null both at the end and on an error; only a changed errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream_.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(describe_io_error(common::os::last_error()));
      return std::optional<DirectoryEntry>{};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;

    // File is the default and also covers sockets, pipes and devices.
    DirectoryEntry result{std::string(name), EntryType::File};
    switch (entry->d_type) {
      case DT_LNK:
        result.type = EntryType::Link;
        break;
      case DT_DIR:
        result.type = EntryType::Directory;
        break;
      case DT_UNKNOWN: {
        // Some file systems leave the type to a look at the entry itself.
        struct stat st {};
        if (::fstatat(::dirfd(stream_.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          // The error goes into this entry's type, so the listing itself can continue.
          result.type = std::unexpected(describe_io_error(common::os::last_error()));
        } else if (S_ISLNK(st.st_mode)) {
          result.type = EntryType::Link;
        } else if (S_ISDIR(st.st_mode)) {
          result.type = EntryType::Directory;
        }
        break;
      }
      default:
        break;
    }
    return std::optional<DirectoryEntry>{std::move(result)};
  }
}

bool is_skipped_entry_name(std::string_view name) {
  for (const auto skipped : kSkippedEntryNames) {
    // The whole name must match, including case: "Build" is not skipped.
    if (name == skipped) return true;
  }
  return false;
}

}  // namespace brackmoor::files
