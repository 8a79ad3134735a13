// New files created whole through the owned-file layer and confirmed at
// their path.
#include "cloud/local/verified_file.h"

#include "cloud/local/checked_file.h"
#include "cloud/local/local_failures.h"
#include "cloud/local/local_paths.h"
#include "cloud/local/local_steps.h"
#include "cloud/local/real_directory.h"
#include "common/text/ids.h"

#include <cerrno>
#include <string>

namespace brackmoor::cloud::local {

namespace {

constexpr mode_t kCloudFileMode = 0600;

// Only an existing file met at the publish step means the wanted name is taken. The same error
// code from another step stays an Io failure.
std::unexpected<CloudError> verified_write_failure(const common::os::WriteAtError& error) {
  if (error.step == common::os::WriteAtStep::Publish && error.error == std::errc::file_exists) {
    return detail::refuse(CloudErrorKind::NameExists);
  }
  return detail::io_failure(error.error);
}

}  // namespace

namespace detail {

// A fresh UUID for each file keeps creations in one folder from meeting on a temporary name. The
// hook returns an empty error code, which means success and lets the publish go on.
common::os::OwnedFileOptions new_cloud_file_options() {
  common::os::OwnedFileOptions options;
  options.mode = kCloudFileMode;
  options.temp_name = [] { return "." + common::text::new_uuid_v4() + ".tmp"; };
  options.before_publish = [](int, const std::string& name) {
    reach_step(LocalStep::BeforePublish, name);
    return std::error_code();
  };
  return options;
}

}  // namespace detail

// Once the folder is open, the work goes through its descriptor and the plain name; the full path
// is used again only for the confirmation at the end.
std::expected<FileIdentity, CloudError> create_verified_file(const fs::path& path, std::string_view bytes,
                                                             const std::optional<FileIdentity>& expected_folder) {
  auto parts = split_local_path(path);
  if (!parts) return detail::refuse(CloudErrorKind::PublishSourceInvalid);
  auto folder = open_real_directory(parts->parent);
  if (!folder) return std::unexpected(folder.error());
  if (expected_folder) {
    // The identity comes from the open descriptor, so the folder compared is the one written to,
    // even if the path changes meanwhile.
    auto identity = read_file_identity(folder->get());
    if (!identity) return std::unexpected(identity.error());
    if (!same_file_identity(*expected_folder, *identity)) return detail::refuse(CloudErrorKind::LocalIdentityChanged);
  }
  // A taken name is told before anything is written; the rename that never
  // replaces tells one taken meanwhile.
  auto kind = common::os::entry_kind_at(folder->get(), parts->name);
  if (!kind) return detail::io_failure(kind.error());
  if (*kind != common::os::EntryKind::Missing) return detail::refuse(CloudErrorKind::NameExists);

  auto file = common::os::OwnedFile::create(folder->get(), detail::new_cloud_file_options());
  if (!file) return detail::io_failure(file.error());
  // Taken from the key of the file just created, not from a later look at the path. The creation
  // time stays empty because same_file_identity matches nothing that has one.
  const FileIdentity identity{static_cast<std::uint64_t>(file->key().dev), static_cast<std::uint64_t>(file->key().ino),
                              std::nullopt};
  if (auto written = file->write(bytes); !written) return detail::io_failure(written.error());
  auto published = file->publish(parts->name, common::os::PublishMode::NoReplace);
  // Removes the name only while it still leads to this file, so a file someone put there stays.
  auto remove_published = [&] { common::os::remove_if_key(folder->get(), parts->name, file->key()); };
  if (!published) {
    // Publishing can fail after the name was given, for example when the folder's flush fails;
    // then the named file has to go as well.
    if (file->published()) remove_published();
    return verified_write_failure(published.error());
  }
  detail::reach_step(LocalStep::AfterPublish, parts->name);
  if (auto confirmed = confirm_open_file_identity(file->fd(), path, identity); !confirmed) {
    remove_published();
    return std::unexpected(confirmed.error());
  }
  return identity;
}

}  // namespace brackmoor::cloud::local
