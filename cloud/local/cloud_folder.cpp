// The cloud storage folder: paths, layout, creation, the temporary folder's
// emptying and its stored files.
#include "cloud/local/cloud_folder.h"

#include "cloud/local/content_read.h"
#include "cloud/local/local_failures.h"
#include "cloud/local/local_paths.h"
#include "cloud/local/local_removal.h"
#include "cloud/local/local_steps.h"
#include "cloud/local/real_directory.h"
#include "cloud/local/verified_file.h"
#include "common/os/owned_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace brackmoor::cloud::local {

namespace {

using common::os::UniqueFd;

// These names are used both to build the paths and to check them, so a changed name takes effect
// in both, but files stored under the old name are no longer found.
constexpr std::string_view kCloudFolderName = "cloud-storage";
constexpr std::string_view kConnectionsName = "connections.enc";
constexpr std::string_view kLinksName = "links.json";
// Also opened by name relative to the folder's descriptor when the folder is emptied, so it must
// remain a single component.
constexpr std::string_view kTemporaryName = "temporary";

// Inside the cloud storage folder, a folder that cannot be opened as a
// chain of real directories is the storage not being what it must be.
CloudError storage_refusal(CloudError error) {
  // Only this one kind is translated; an Io, for instance, keeps its kind, so callers can tell a
  // failed system call from a refused layout.
  if (error.kind() == CloudErrorKind::LocalIdentityChanged) return CloudErrorKind::SecureStorageFailed;
  return error;
}

// The folder of a stored file, checked by path and then opened through
// real directories.
std::expected<UniqueFd, CloudError> storage_open_folder(const PathParts& parts) {
  // The check by path comes first, then the opening. The descriptor returned is what the callers
  // work with, so later steps do not resolve the folder's path again.
  if (auto chain = require_real_directory_chain(parts.parent); !chain) return std::unexpected(chain.error());
  auto folder = open_real_directory(parts.parent);
  if (!folder) return std::unexpected(storage_refusal(folder.error()));
  return folder;
}

std::expected<void, CloudError> storage_ensure_directory(const fs::path& path) {
  struct stat st {};
  // A link at the path makes lstat succeed, so nothing is created in its place and the chain check
  // below gets to judge it.
  if (::lstat(path.c_str(), &st) != 0) {
    if (auto made = common::os::ensure_private_dir(path); !made) return detail::io_failure(made.error());
  }
  // Runs for a folder just created as well as for one that was there, so success means the same in
  // both cases.
  return require_real_directory_chain(path);
}

// Whether the name still leads to the regular file open as `st`.
std::expected<bool, CloudError> storage_still_at_name(int folder_fd, const std::string& name, const struct stat& st) {
  struct stat again {};
  // AT_SYMLINK_NOFOLLOW makes a link put at the name show up as a link, which then fails the
  // S_ISREG test below even if it points to the very same file.
  if (::fstatat(folder_fd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0) {
    // A name that is gone is an answer, not a failure: false, which read_cloud_file_limited turns
    // into a refusal.
    if (errno == ENOENT) return false;
    return detail::io_failure_now();
  }
  // An inode number is unique only within its device, so both numbers have to match.
  return S_ISREG(again.st_mode) && again.st_dev == st.st_dev && again.st_ino == st.st_ino;
}

}  // namespace

CloudFolderPaths CloudFolderPaths::from_data_folder(const fs::path& data_folder) {
  CloudFolderPaths paths;
  paths.folder = data_folder / kCloudFolderName;
  paths.connections = paths.folder / kConnectionsName;
  paths.links = paths.folder / kLinksName;
  paths.temporary = paths.folder / kTemporaryName;
  return paths;
}

// The fields of CloudFolderPaths are public and can be set one by one, so the layout is compared
// again with what from_data_folder would build. `folder` itself is taken as given; only its three
// children are checked against it.
std::expected<void, CloudError> check_cloud_folder_layout(const CloudFolderPaths& paths) {
  if (paths_differ(paths.connections, paths.folder / kConnectionsName) ||
      paths_differ(paths.links, paths.folder / kLinksName) ||
      paths_differ(paths.temporary, paths.folder / kTemporaryName)) {
    return detail::refuse(CloudErrorKind::SecureStorageFailed);
  }
  return {};
}

// The order matters: the outer folder is created and checked first, and "temporary" is not touched
// when that fails.
std::expected<void, CloudError> ensure_cloud_folder(const CloudFolderPaths& paths) {
  if (auto folder = storage_ensure_directory(paths.folder); !folder) return folder;
  return storage_ensure_directory(paths.temporary);
}

// Deletes through descriptors only. The folder is opened once and "temporary" is reached from it,
// so what is emptied is the directory that was checked, even if a path is swapped meanwhile.
std::expected<void, CloudError> clear_cloud_temporary_dir(const CloudFolderPaths& paths) {
  auto folder = open_real_directory(paths.folder);
  if (!folder) return std::unexpected(folder.error());
  auto temporary = open_relative(folder->get(), kTemporaryName, RelativeOpen::Directory);
  if (!temporary) return std::unexpected(storage_refusal(temporary.error()));
  struct stat folder_st {};
  struct stat temporary_st {};
  // Both descriptors are needed because the next test compares their device numbers: a "temporary"
  // on device 7 inside a folder on device 5 is refused.
  if (::fstat(folder->get(), &folder_st) != 0 || ::fstat(temporary->get(), &temporary_st) != 0) {
    return detail::io_failure_now();
  }
  // A folder mounted there is refused like a link.
  if (!S_ISDIR(temporary_st.st_mode) || temporary_st.st_dev != folder_st.st_dev) {
    return detail::refuse(CloudErrorKind::SecureStorageFailed);
  }
  return remove_directory_contents(temporary->get());
}

// Three outcomes have to be told apart: an error, success without a value for a missing file, and
// success with the bytes, which may be an empty string for an empty file.
std::expected<std::optional<std::string>, CloudError> read_cloud_file_limited(const fs::path& path,
                                                                              std::uint64_t limit) {
  auto parts = split_local_path(path);
  if (!parts) return detail::refuse(CloudErrorKind::SecureStorageFailed);
  auto folder = storage_open_folder(*parts);
  if (!folder) return std::unexpected(folder.error());
  // Only a regular file is ever opened: never a FIFO, device or socket.
  auto kind = common::os::entry_kind_at(folder->get(), parts->name);
  if (!kind) return detail::io_failure(kind.error());
  if (*kind == common::os::EntryKind::Missing) return std::nullopt;
  if (*kind != common::os::EntryKind::Regular) return detail::refuse(CloudErrorKind::SecureStorageFailed);
  auto file = open_relative(folder->get(), parts->name, RelativeOpen::ReadFile);
  if (!file) {
    // The file was there when its kind was looked up and has vanished since. That counts as
    // missing, just like a file that never was there.
    if (file.error().is_not_found()) return std::nullopt;
    return std::unexpected(storage_refusal(file.error()));
  }
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return detail::io_failure_now();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The type is tested again on the descriptor, since the entry may have been replaced after its
  // kind was looked up. A size equal to `limit` passes.
  if (!S_ISREG(st.st_mode) || size > limit) return detail::refuse(CloudErrorKind::SecureStorageFailed);
  auto at_name = storage_still_at_name(folder->get(), parts->name, st);
  if (!at_name) return std::unexpected(at_name.error());
  // Here a missing name is a refusal and not an empty answer, because the file was already open:
  // it was removed or replaced during the read operation.
  if (!*at_name) return detail::refuse(CloudErrorKind::SecureStorageFailed);
  detail::reach_step(LocalStep::BeforeContentRead, parts->name);
  auto content = detail::read_content_within(file->get(), size, limit);
  if (!content) {
    // The size test above saw an acceptable file, so this is one that grew past the limit while
    // being read.
    if (content.error().over_limit) return detail::refuse(CloudErrorKind::SecureStorageFailed);
    return detail::io_failure(content.error().io);
  }
  return std::move(*content);
}

// The new content is written to a separate file in the target's own folder and takes the name only
// at the end. A rename within one folder is atomic, so a reader sees either the old content or the
// whole new one.
std::expected<void, CloudError> write_cloud_file_atomically(const fs::path& target, std::string_view bytes) {
  auto parts = split_local_path(target);
  if (!parts) return detail::refuse(CloudErrorKind::SecureStorageFailed);
  auto folder = storage_open_folder(*parts);
  if (!folder) return std::unexpected(folder.error());
  auto file = common::os::OwnedFile::create(folder->get(), detail::new_cloud_file_options());
  if (!file) return detail::io_failure(file.error());
  // A failure here returns before publish, so the target has not been touched.
  if (auto written = file->write(bytes); !written) return detail::io_failure(written.error());
  // Replace lets the new file take over an existing target; a first write without any target goes
  // the same way.
  if (auto published = file->publish(parts->name, common::os::PublishMode::Replace); !published) {
    return detail::io_failure(published.error().error);
  }
  return {};
}

}  // namespace brackmoor::cloud::local
