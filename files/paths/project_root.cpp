/*
 * Turns a project folder into a canonical root and opens files and folders under it for reading.
 * The root from open_project_root goes into resolve_inside_root, whose canonical result then goes
 * to the two functions that open inside the root. Both of those share open_inside, which repeats
 * the containment check because the tree can change between resolving and opening. Nothing is kept
 * between calls, so each one judges the file system as it stands at that moment.
 */
#include "files/paths/project_root.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace brackmoor::files {

namespace {

namespace fs = std::filesystem;
using common::os::UniqueFd;

FileError no_project_folder() { return {kChooseProjectFolderText, FileErrorKind::NoProjectFolder}; }
FileError not_regular_file() { return {kNotRegularFileText, FileErrorKind::NotRegularFile}; }
FileError not_a_directory() { return {kNotADirectoryText, FileErrorKind::InvalidArgument}; }
// Call it directly after the failed system call, since a later call may overwrite errno.
FileError io_failure_now() { return describe_io_error(common::os::last_error()); }

/// realpath(3) into a path, or the error number it failed with.
std::expected<fs::path, int> canonical_path(const fs::path& path) {
  // With a null buffer realpath allocates the result with malloc, so free must release it. It
  // fails when any component is missing.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(errno);
  return fs::path(resolved.get());
}

/// The part of `resolved` below `root`; "." for the root itself.
fs::path below_root(const fs::path& root, const fs::path& resolved) {
  // Purely lexical: root /p and resolved /p/a/b give a/b.
  fs::path relative = resolved.lexically_relative(root);
  return relative.empty() ? fs::path(".") : relative;
}

/// Looks at the entry below the root without following it, then opens it
/// below the root with no link anywhere on the way.
std::expected<UniqueFd, FileError> open_inside(const fs::path& root, const fs::path& resolved,
                                               bool want_directory) {
  const FileError refusal = want_directory ? not_a_directory() : not_regular_file();
  if (!is_within_root(root, resolved)) return std::unexpected(FileError{kSymlinkEscapesText, FileErrorKind::PathRefused});
  auto root_fd = common::os::open_directory(root);
  if (!root_fd) return std::unexpected(describe_io_error(root_fd.error()));
  const fs::path relative = below_root(root, resolved);

  struct stat seen {};
  if (::fstatat(root_fd->get(), relative.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(io_failure_now());
  if (want_directory ? !S_ISDIR(seen.st_mode) : !S_ISREG(seen.st_mode)) return std::unexpected(refusal);

  // The root itself gets here only when a folder is wanted, since the type check above refuses it
  // as a file. O_NONBLOCK keeps a FIFO swapped in after that check from blocking the open.
  std::expected<UniqueFd, std::error_code> opened = relative == "."
      ? common::os::open_directory(root)
      : common::os::open_beneath(root_fd->get(), relative,
                                 O_RDONLY | O_NONBLOCK | (want_directory ? O_DIRECTORY : 0));
  if (!opened) {
    // A link or a non-folder put in place after the look above.
    if (opened.error().value() == ELOOP || opened.error().value() == EXDEV || opened.error().value() == ENOTDIR) {
      return std::unexpected(refusal);
    }
    return std::unexpected(describe_io_error(opened.error()));
  }
  // The first look judged a name; this one judges the object actually held, which can no longer be
  // swapped.
  struct stat held {};
  if (::fstat(opened->get(), &held) != 0) return std::unexpected(io_failure_now());
  if (want_directory ? !S_ISDIR(held.st_mode) : !S_ISREG(held.st_mode)) return std::unexpected(refusal);
  return std::move(*opened);
}

}  // namespace

std::expected<fs::path, FileError> open_project_root(std::string_view folder) {
  // A NUL inside the text would cut the C string short: "/a\0b" would resolve as /a.
  if (folder.empty() || folder.front() != '/' || folder.find('\0') != std::string_view::npos) {
    return std::unexpected(no_project_folder());
  }
  auto canonical = canonical_path(fs::path(folder));
  if (!canonical) return std::unexpected(no_project_folder());
  struct stat st {};
  if (::lstat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(no_project_folder());
  return std::move(*canonical);
}

// Neither links nor ".." are resolved here, so /p/../x counts as inside /p; pass canonical paths.
// Comparing components keeps /home/app2 out of /home/app, though the text is a prefix.
bool is_within_root(const fs::path& root, const fs::path& path) {
  auto root_it = root.begin();
  auto path_it = path.begin();
  for (; root_it != root.end(); ++root_it, ++path_it) {
    // A trailing separator of the root is an empty last component.
    if (root_it->empty() && std::next(root_it) == root.end()) return true;
    if (path_it == path.end() || *root_it != *path_it) return false;
  }
  return true;
}

std::expected<fs::path, FileError> resolve_inside_root(const fs::path& root, const RelativePath& components) {
  fs::path joined = root;
  // An absolute component would replace everything joined so far, so containment rests on the
  // check after realpath. No components at all give the root.
  for (const auto& component : components) joined /= component;
  auto canonical = canonical_path(joined);
  if (!canonical) return std::unexpected(describe_io_error(common::os::error_of(canonical.error())));
  if (!is_within_root(root, *canonical)) {
    return std::unexpected(FileError{kSymlinkEscapesText, FileErrorKind::PathRefused});
  }
  return std::move(*canonical);
}

// Only the last component is guarded against links; links in parent folders are followed.
// open_regular_file_inside covers those too.
std::expected<UniqueFd, FileError> open_regular_file(const fs::path& path) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) return std::unexpected(io_failure_now());
  if (!S_ISREG(seen.st_mode)) return std::unexpected(not_regular_file());
  // O_NONBLOCK: a FIFO swapped in after the look above must not block the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // O_NOFOLLOW reports a final link as ELOOP, so a link swapped in after lstat gets the same
    // answer as one seen by it.
    if (errno == ELOOP) return std::unexpected(not_regular_file());
    return std::unexpected(io_failure_now());
  }
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0) return std::unexpected(io_failure_now());
  if (!S_ISREG(held.st_mode)) return std::unexpected(not_regular_file());
  return fd;
}

std::expected<UniqueFd, FileError> open_regular_file_inside(const fs::path& root, const fs::path& resolved) {
  return open_inside(root, resolved, false);
}

std::expected<UniqueFd, FileError> open_directory_inside(const fs::path& root, const fs::path& resolved) {
  return open_inside(root, resolved, true);
}

}  // namespace brackmoor::files
