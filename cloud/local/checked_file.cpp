// Regular files opened through real folders, proven by identity, read
// within a limit.
#include "cloud/local/checked_file.h"

#include "cloud/local/content_read.h"
#include "cloud/local/local_failures.h"
#include "cloud/local/local_paths.h"
#include "cloud/local/local_steps.h"
#include "cloud/local/real_directory.h"
#include "common/crypto/crypto.h"

#include <sys/stat.h>

namespace brackmoor::cloud::local {

namespace {

using common::os::UniqueFd;

// A regular file whose identity is expected: the refusal when it is not one.
CloudErrorKind checked_not_regular(const std::optional<FileIdentity>& expected) {
  // With an identity expected, a file had been examined before, so a wrong type means that it
  // changed. Without one, the path was simply never a suitable source.
  return expected ? CloudErrorKind::LocalIdentityChanged : CloudErrorKind::PublishSourceInvalid;
}

}  // namespace

namespace detail {

// Works on the descriptor and not on the path, so the answer holds for the file that is actually
// open, whatever its name leads to by now.
std::expected<FileIdentity, CloudError> require_expected_file(int fd, const std::optional<FileIdentity>& expected) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_failure_now();
  if (!S_ISREG(st.st_mode)) return refuse(CloudErrorKind::LocalIdentityChanged);
  auto identity = read_file_identity(fd);
  if (!identity) return std::unexpected(identity.error());
  // Without an expected identity any regular file passes, and the returned identity can serve as
  // the expectation for later checks.
  if (expected && !same_file_identity(*expected, *identity)) return refuse(CloudErrorKind::LocalIdentityChanged);
  return identity;
}

}  // namespace detail

// The path is examined first and the descriptor again after opening, because the name can be given
// to another file between the two steps. The caller owns the returned descriptor.
std::expected<UniqueFd, CloudError> open_regular_file(const fs::path& path,
                                                      const std::optional<FileIdentity>& expected) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Something was there when the expected identity was taken, so a path that cannot be examined
    // now counts as a change, not as an Io.
    if (expected) return detail::refuse(CloudErrorKind::LocalIdentityChanged);
    return detail::io_failure_now();
  }
  if (!S_ISREG(st.st_mode)) return detail::refuse(checked_not_regular(expected));
  auto parts = split_local_path(path);
  if (!parts) return detail::refuse(CloudErrorKind::PublishSourceInvalid);
  auto folder = open_real_directory(parts->parent);
  if (!folder) return std::unexpected(folder.error());
  // The name is opened relative to the folder's descriptor, so replacing a folder higher up in the
  // path after this point does not redirect the opening.
  auto file = open_relative(folder->get(), parts->name, RelativeOpen::ReadFile);
  if (!file) return std::unexpected(file.error());
  if (auto identity = detail::require_expected_file(file->get(), expected); !identity) {
    return std::unexpected(identity.error());
  }
  return std::move(*file);
}

// Without an expected identity the one of the open file takes its place, so the comparison between
// descriptor and path is still made.
std::expected<void, CloudError> confirm_open_file_identity(int fd, const fs::path& path,
                                                           const std::optional<FileIdentity>& expected) {
  auto identity = detail::require_expected_file(fd, expected);
  if (!identity) return std::unexpected(identity.error());
  // Opening the path a second time shows where it leads now. A file renamed away and replaced by
  // another keeps a valid descriptor, and only this step notices it.
  auto again = open_regular_file(path, *identity);
  if (!again) return std::unexpected(again.error());
  auto fresh = read_file_identity(again->get());
  if (!fresh) return std::unexpected(fresh.error());
  if (*fresh != *identity) return detail::refuse(CloudErrorKind::LocalIdentityChanged);
  return {};
}

std::expected<void, CloudError> check_local_file_unchanged(const fs::path& path,
                                                           const std::optional<FileIdentity>& expected) {
  auto file = open_regular_file(path, expected);
  if (!file) return std::unexpected(file.error());
  return confirm_open_file_identity(file->get(), path, expected);
}

std::expected<std::string, CloudError> read_verified_file(const fs::path& path, std::uint64_t limit,
                                                          const std::optional<FileIdentity>& expected) {
  auto file = open_regular_file(path, expected);
  if (!file) return std::unexpected(file.error());
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return detail::io_failure_now();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The refusal comes before any content is read. The size is only that of this moment, so the
  // limit is handed to the read as well.
  if (size > limit) return detail::refuse(CloudErrorKind::PublishSourceInvalid);
  detail::reach_step(LocalStep::BeforeContentRead, path.filename().native());
  auto content = detail::read_content_within(file->get(), size, limit);
  if (!content) {
    // Reached when the file passed the size check above but yielded more than `limit` bytes, as
    // when it grew during the read.
    if (content.error().over_limit) return detail::refuse(CloudErrorKind::PublishSourceInvalid);
    return detail::io_failure(content.error().io);
  }
  // At the end of the file: still the expected file, and still at its path.
  if (auto checked = confirm_open_file_identity(file->get(), path, expected); !checked) {
    // The read itself succeeded, so the string holds the file's bytes and has to be wiped here
    // before the refusal drops it.
    common::crypto::wipe_string(*content);
    return std::unexpected(checked.error());
  }
  return std::move(*content);
}

std::expected<void, CloudError> check_working_copy_location(const fs::path& path, const fs::path& project_folder,
                                                            const std::optional<FileIdentity>& expected) {
  // The identity is checked first, so a changed file is reported as LocalIdentityChanged and not
  // as an escape from the project.
  if (auto unchanged = check_local_file_unchanged(path, expected); !unchanged) return unchanged;
  auto canonical = canonical_path(path);
  // The comparison goes by whole components of the resolved path: with the project /work/app,
  // /work/app/x.txt is accepted, while /work/app-old/x.txt and /work/app itself are not.
  if (!canonical || !lies_below(*canonical, project_folder)) {
    return detail::refuse(CloudErrorKind::WorkingCopyEscape);
  }
  return {};
}

std::expected<FileIdentity, CloudError> working_directory_identity(const fs::path& path) {
  auto folder = open_real_directory(path);
  // Each opening error becomes WorkingDirectoryLink, so a missing folder gives the same refusal as
  // a link; the original error is not passed on.
  if (!folder) return detail::refuse(CloudErrorKind::WorkingDirectoryLink);
  return read_file_identity(folder->get());
}

}  // namespace brackmoor::cloud::local
