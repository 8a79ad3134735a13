/*
 * Checks, creates and removes folders and files while insisting that the folders on the way are
 * real directories, not links. Paths are made absolute and walked one prefix at a time from the
 * root, because a single lstat of the full path would follow links in its middle.
 * check_update_storage_dir is the exception and looks at its own path alone. read_bounded stands
 * apart: it reads a descriptor into memory up to a limit.
 */
#include "updates/real_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "common/os/files.h"

namespace brackmoor::updates {

namespace {

// Works on the text alone: the working folder is put in front, while "..", links and trailing
// separators stay as given. An empty path means the working folder itself.
std::expected<fs::path, UpdateError> make_absolute(const fs::path& path) {
  if (path.is_absolute()) return path;
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  if (ec) return std::unexpected(UpdateError::io(ec));
  if (path.empty()) return current;
  return current / path;
}

// lstat: the entry itself, never what a final link points to.
int look(const fs::path& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) != 0) return errno;
  return 0;
}

bool is_real_dir(const struct stat& st) { return S_ISDIR(st.st_mode); }

// Each prefix of `path` from the root on, the whole path last. Empty names
// (after a trailing separator) add nothing.
template <class Visit>
std::expected<void, UpdateError> walk_prefixes(const fs::path& path, Visit&& visit) {
  fs::path built;
  for (const fs::path& component : path) {
    // "/a/b/" splits into "/", "a", "b" and an empty name. Appending the empty one would give the
    // prefix "/a/b/", and lstat follows a final link when the path ends in a separator.
    if (component.empty()) continue;
    built /= component;
    bool stop = false;
    if (auto ok = visit(built, stop); !ok) return ok;
    if (stop) return {};
  }
  return {};
}

// `path` without a trailing separator, so that its last component is a name.
fs::path without_trailing_separator(const fs::path& path) {
  // For "/a/b/" the parent path is "/a/b", the same entry under a plain name. "/" and the empty
  // path have no relative part and come back unchanged, for the callers to refuse.
  if (!path.has_filename() && path.has_relative_path()) return path.parent_path();
  return path;
}

// The texts one creating walk refuses with.
struct ChainTexts {
  std::string_view not_real;  ///< followed by the path built so far
  std::string_view changed;
};

// Every prefix of the absolute `path` must be a real directory; missing ones
// are created (0700) when `create_missing` is set.
std::expected<fs::path, UpdateError> create_real_chain(const fs::path& absolute,
                                                       bool create_missing,
                                                       const ChainTexts& texts) {
  fs::path built;
  auto ok = walk_prefixes(
      absolute, [&](const fs::path& prefix, bool&) -> std::expected<void, UpdateError> {
        built = prefix;
        struct stat st {};
        const int error = look(prefix, st);
        if (error == 0) {
          if (is_real_dir(st)) return {};
          return std::unexpected(
              UpdateError::invalid_metadata(std::string(texts.not_real) + prefix.string()));
        }
        // For "/srv/app/x" with only "/srv" present, "/" and "/srv" pass, then "/srv/app" and
        // "/srv/app/x" are made in turn, each below a parent just looked at. Folders made before a
        // later failure stay in place.
        if (error != ENOENT || !create_missing)
          return std::unexpected(UpdateError::io_errno(error));
        // Another process may create it at the same moment; that is fine.
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
          return std::unexpected(UpdateError::io_errno(errno));
        }
        // EEXIST does not say what is there: it may be a file or a link made in the meantime. This
        // second look decides.
        const int again = look(prefix, st);
        if (again != 0) return std::unexpected(UpdateError::io_errno(again));
        if (!is_real_dir(st)) {
          return std::unexpected(UpdateError::invalid_metadata(std::string(texts.changed)));
        }
        return {};
      });
  if (!ok) return std::unexpected(ok.error());
  return built;
}

}  // namespace

std::expected<fs::path, UpdateError> ensure_real_directory_root(const fs::path& path,
                                                                bool create_missing) {
  auto absolute = make_absolute(path);
  if (!absolute) return std::unexpected(absolute.error());
  // A ".." would pass the walk, since lstat shows it as a directory, yet it leads back out of the
  // folder before it. It is refused before anything is created.
  for (const fs::path& component : *absolute) {
    if (component == "..") {
      return std::unexpected(UpdateError::invalid_metadata("runtime root contains '..'"));
    }
  }
  return create_real_chain(*absolute, create_missing,
                           {"runtime root contains a non-directory or reparse point: ",
                            "runtime root changed during creation"});
}

// Goes down to the last component of `path`, which is created as a directory as well, so for a
// file to be written the argument is its parent folder.
std::expected<fs::path, UpdateError> ensure_directory_ancestors(const fs::path& path) {
  auto absolute = make_absolute(path);
  if (!absolute) return std::unexpected(absolute.error());
  return create_real_chain(*absolute, true,
                           {"directory ancestor is not a real directory: ",
                            "directory ancestor changed during creation"});
}

// Also creates the folder when it is missing, but just this one level: a missing parent makes
// mkdir fail with ENOENT, and the folders above are not examined.
std::expected<void, UpdateError> check_update_storage_dir(const fs::path& path) {
  struct stat st {};
  const int error = look(path, st);
  if (error == 0) {
    if (is_real_dir(st)) return {};
    return std::unexpected(UpdateError::invalid_metadata(
        "update storage path is not a real directory: " + path.string()));
  }
  if (error != ENOENT) return std::unexpected(UpdateError::io_errno(error));
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(UpdateError::io_errno(errno));
  }
  const int again = look(path, st);
  if (again != 0) return std::unexpected(UpdateError::io_errno(again));
  if (!is_real_dir(st)) {
    return std::unexpected(
        UpdateError::invalid_metadata("update storage path changed during creation"));
  }
  return {};
}

// Creates nothing, so a missing prefix is an Io error. `path` itself has to be a directory too,
// which is why remove_metadata_file passes the parent of its file.
std::expected<void, UpdateError> check_real_directory_chain(const fs::path& path) {
  auto absolute = make_absolute(path);
  if (!absolute) return std::unexpected(absolute.error());
  return walk_prefixes(*absolute,
                       [](const fs::path& prefix, bool&) -> std::expected<void, UpdateError> {
                         struct stat st {};
                         const int error = look(prefix, st);
                         if (error != 0) return std::unexpected(UpdateError::io_errno(error));
                         if (!is_real_dir(st)) {
                           return std::unexpected(UpdateError::invalid_metadata(
                               "metadata ancestor is not a real directory: " + prefix.string()));
                         }
                         return {};
                       });
}

// A file that is already gone counts as removed, so the call can be repeated, but a missing parent
// folder is an error, unlike in remove_profile_entry.
std::expected<void, UpdateError> remove_metadata_file(const fs::path& path) {
  const fs::path file = without_trailing_separator(path);
  if (!file.has_relative_path()) {
    return std::unexpected(UpdateError::invalid_metadata("metadata has no parent"));
  }
  auto absolute = make_absolute(file);
  if (!absolute) return std::unexpected(absolute.error());
  if (auto ok = check_real_directory_chain(absolute->parent_path()); !ok) return ok;
  struct stat st {};
  const int error = look(*absolute, st);
  if (error == ENOENT) return {};
  if (error != 0) return std::unexpected(UpdateError::io_errno(error));
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
    return std::unexpected(UpdateError::invalid_metadata("refusing unsafe metadata removal"));
  }
  if (::unlink(absolute->c_str()) != 0) return std::unexpected(UpdateError::io_errno(errno));
  // The order of marker files is the crash safety: a removal must be on
  // disk before the next step's change.
  if (auto synced = common::os::sync_directory(absolute->parent_path()); !synced) {
    return std::unexpected(UpdateError::io(synced.error()));
  }
  return {};
}

// Removes a file, or a folder with everything below it, and succeeds when the entry or a folder
// above it does not exist. A link standing at `path` itself is refused, not unlinked.
std::expected<void, UpdateError> remove_profile_entry(const fs::path& path) {
  const fs::path entry = without_trailing_separator(path);
  if (!entry.has_relative_path()) {
    return std::unexpected(UpdateError::invalid_metadata("profile path has no parent"));
  }
  auto absolute = make_absolute(entry);
  if (!absolute) return std::unexpected(absolute.error());
  bool parent_missing = false;
  auto chain =
      walk_prefixes(absolute->parent_path(),
                    [&](const fs::path& prefix, bool& stop) -> std::expected<void, UpdateError> {
                      struct stat st {};
                      const int error = look(prefix, st);
                      if (error == ENOENT) {
                        // Nothing can exist below a missing folder.
                        parent_missing = true;
                        stop = true;
                        return {};
                      }
                      if (error != 0) return std::unexpected(UpdateError::io_errno(error));
                      if (!is_real_dir(st)) {
                        return std::unexpected(UpdateError::invalid_metadata(
                            "profile ancestor is not a real directory: " + prefix.string()));
                      }
                      return {};
                    });
  if (!chain) return chain;
  if (parent_missing) return {};
  struct stat st {};
  const int error = look(*absolute, st);
  if (error == ENOENT) return {};
  if (error != 0) return std::unexpected(UpdateError::io_errno(error));
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(UpdateError::invalid_metadata("refusing profile reparse point"));
  }
  if (S_ISDIR(st.st_mode)) {
    // remove_all removes links found below as links; it never follows them.
    std::error_code ec;
    // After an error part of the tree may already be gone.
    fs::remove_all(*absolute, ec);
    if (ec) return std::unexpected(UpdateError::io(ec));
    return {};
  }
  if (::unlink(absolute->c_str()) != 0) return std::unexpected(UpdateError::io_errno(errno));
  return {};
}

// Reads from the descriptor's current position and leaves it open for the caller. The limit
// applies to the bytes that really arrive, not to a size asked for beforehand.
std::expected<std::string, UpdateError> read_bounded(int fd, std::uint64_t limit) {
  constexpr std::size_t kReadStep = 65'536;
  std::string bytes;
  try {
    // Stop as soon as one byte more than the limit has arrived.
    const std::uint64_t stop_at = limit == UINT64_MAX ? limit : limit + 1;
    // With a limit of 100, stop_at is 101. An input of 100 bytes is read, then a read for 1 more
    // returns 0 and ends the loop; a longer input reaches 101 and is refused below. A limit of
    // UINT64_MAX is not raised, as adding 1 would wrap to 0 and nothing would be read.
    while (bytes.size() < stop_at) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kReadStep, stop_at - bytes.size()));
      const std::size_t old_size = bytes.size();
      bytes.resize(old_size + want);
      ssize_t n = 0;
      do {
        n = ::read(fd, bytes.data() + old_size, want);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        // Saved first, because the resize may change errno.
        const int error = errno;
        bytes.resize(old_size);
        return std::unexpected(UpdateError::io_errno(error));
      }
      bytes.resize(old_size + static_cast<std::size_t>(n));
      if (n == 0) break;
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(UpdateError::io_errno(ENOMEM));
  } catch (const std::length_error&) {
    return std::unexpected(UpdateError::io_errno(ENOMEM));
  }
  if (bytes.size() > limit)
    return std::unexpected(UpdateError::invalid_metadata("input exceeds bound"));
  return bytes;
}

}  // namespace brackmoor::updates
