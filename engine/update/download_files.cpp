/*
 * Carries an update archive from a hidden partial file to its published name and at last to its
 * removal. open_partial_download creates the file and leaves a check with it; publish hands that
 * check the final folder and starts the rename; finish_partial_download moves the owned file into
 * an artifact that deletes the archive when it ends. The check and the publish step share one
 * small record, which carries the folder in and the exact refusal out.
 */
#include "engine/update/download_files.h"

#include "common/text/ids.h"
#include "updates/versions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace brackmoor::engine::update_unit {

namespace download_file_texts {
constexpr std::string_view kNoParent = "download path has no parent";
constexpr std::string_view kNoFileName = "download path has no file name";
constexpr std::string_view kUnsafeDirectory = "unsafe download directory";
constexpr std::string_view kPublicationNoParent = "publication path has no parent";
constexpr std::string_view kPublicationNoFileName = "publication path has no file name";
constexpr std::string_view kDirectoryChanged = "download directory changed before publication";
}  // namespace download_file_texts

namespace dft = download_file_texts;

// The publish step's check, run by the owned file just before its rename:
// the folder the final path names, opened again as a real directory, must be
// the folder the partial file was created in.
struct PartialDownload::Publication {
  std::filesystem::path parent;
  // The check can hand back only an error code, so the precise refusal travels here and publish
  // prefers it.
  std::optional<updates::UpdateError> refusal;
};

namespace {

// Opens the folder one component at a time from the root, because O_NOFOLLOW guards only the last
// component of a path: this way a link anywhere along it makes its own openat fail. For /srv/./dl/
// it opens srv, then dl below it, passing over the dot and the empty part after the last slash.
std::expected<common::os::UniqueFd, updates::UpdateError> open_download_directory(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::absolute(path, error);
  if (error) return std::unexpected(updates::UpdateError::io(error));
  common::os::UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return std::unexpected(updates::UpdateError::io_errno(errno));
  for (const std::filesystem::path& part : absolute.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return updates::refuse_metadata(dft::kUnsafeDirectory);
    common::os::UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return updates::refuse_metadata(dft::kUnsafeDirectory);
    // The next component is looked up relative to this handle, so renaming a folder already passed
    // cannot redirect the walk.
    current = std::move(next);
  }
  return current;
}

// Takes the identity from the open handle, not from a path, so it describes the folder actually
// held, wherever its path leads by now.
std::expected<common::os::ObjectKey, std::error_code> key_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(common::os::last_error());
  return common::os::object_key_of(st);
}

}  // namespace

// Makes a new uuid on each call, so the partial and the published name of one attempt must be
// built from the same returned stem.
std::string download_stem(const DownloadPlan& plan) {
  return plan.manifest.payload.version + (plan.delta ? "-delta-" : "-full-") + common::text::new_uuid_v4();
}

std::string partial_download_name(std::string_view stem) { return "." + std::string(stem) + ".part"; }

std::string published_download_name(std::string_view stem) { return std::string(stem) + ".zip"; }

// Undoes the two name builders, then checks the three parts of the stem. With version 1.4.0 a full
// partial name has 53 characters: the dot, a stem of 47 (5 + 6 + 36) and the 5 of ".part". The
// first dash, at index 5 of the stem, ends the version, and what follows "full-" or "delta-" must
// be a uuid.
bool is_download_file_name(std::string_view name) {
  std::string_view stem;
  if (name.starts_with('.') && name.ends_with(".part")) {
    stem = name.substr(1, name.size() - 1 - std::string_view(".part").size());
  } else if (name.ends_with(".zip")) {
    stem = name.substr(0, name.size() - std::string_view(".zip").size());
  } else {
    return false;
  }
  const std::size_t dash = stem.find('-');
  if (dash == std::string_view::npos || !updates::check_strict_version(stem.substr(0, dash))) return false;
  std::string_view rest = stem.substr(dash + 1);
  for (std::string_view route : {std::string_view("full-"), std::string_view("delta-")}) {
    if (rest.starts_with(route)) return common::text::is_hyphenated_uuid(rest.substr(route.size()));
  }
  return false;
}

std::size_t remove_unheld_downloads(const std::filesystem::path& folder) {
  return common::os::remove_unheld_files_below(folder, is_download_file_name, 0);
}

PartialDownload::PartialDownload(common::os::OwnedFile file, std::shared_ptr<Publication> publication)
    : file_(std::move(file)), publication_(std::move(publication)) {}
PartialDownload::PartialDownload(PartialDownload&&) noexcept = default;
PartialDownload& PartialDownload::operator=(PartialDownload&&) noexcept = default;
// The owned file discards itself unless it was published.
PartialDownload::~PartialDownload() = default;

std::expected<PartialDownload, updates::UpdateError> open_partial_download(const std::filesystem::path& path) {
  if (!path.has_parent_path()) return updates::refuse_metadata(dft::kNoParent);
  if (!path.has_filename()) return updates::refuse_metadata(dft::kNoFileName);
  auto folder = open_download_directory(path.parent_path());
  if (!folder) return std::unexpected(folder.error());
  auto publication = std::make_shared<PartialDownload::Publication>();
  common::os::OwnedFileOptions options;
  options.mode = 0600;
  // The path fixes the name, so a second attempt would only meet the same entry again; hence the
  // single attempt.
  options.temp_name = [name = path.filename().string()] { return name; };
  options.attempts = 1;
  // Captures the shared record rather than the PartialDownload, which may be moved between
  // creation and publication. An empty code lets the rename go on.
  options.before_publish = [publication](int dir_fd, const std::string&) -> std::error_code {
    auto again = open_download_directory(publication->parent);
    if (!again) {
      publication->refusal = again.error();
      return common::os::error_of(ENOTDIR);
    }
    auto created = key_of_fd(dir_fd);
    if (!created) return created.error();
    auto now = key_of_fd(again->get());
    if (!now) return now.error();
    // The keys differ when, for example, the folder was renamed and a new one made under its old
    // path: the file would then appear in the old folder while final_path names the new one.
    if (*created != *now) {
      publication->refusal = updates::UpdateError::invalid_metadata(std::string(dft::kDirectoryChanged));
      return common::os::error_of(EXDEV);
    }
    return {};
  };
  auto file = common::os::OwnedFile::create(folder->get(), options);
  // O_CREAT|O_EXCL|O_NOFOLLOW: any entry already under the name, a link
  // included, is EEXIST and stays as it is.
  if (!file) return std::unexpected(updates::UpdateError::io(file.error()));
  return PartialDownload(std::move(*file), std::move(publication));
}

std::expected<void, updates::UpdateError> write_partial_download(PartialDownload& partial, std::string_view bytes) {
  if (auto ok = partial.file().write(bytes); !ok) return std::unexpected(updates::UpdateError::io(ok.error()));
  return {};
}

std::expected<void, updates::UpdateError> PartialDownload::publish(const std::filesystem::path& final_path) {
  if (!final_path.has_parent_path()) return updates::refuse_metadata(dft::kPublicationNoParent);
  if (!final_path.has_filename()) return updates::refuse_metadata(dft::kPublicationNoFileName);
  publication_->parent = final_path.parent_path();
  // Clears the refusal of an earlier attempt, which would otherwise mask the error of this one.
  publication_->refusal.reset();
  auto published = file_.publish(final_path.filename().string(), common::os::PublishMode::NoReplace);
  if (!published) {
    if (publication_->refusal) return std::unexpected(*publication_->refusal);
    // The folder's flush failed after the rename: the archive is in place
    // under its name but not proven durable; it is removed with the artifact.
    return std::unexpected(updates::UpdateError::io(published.error().error));
  }
  return {};
}

std::expected<void, updates::UpdateError> publish_download(PartialDownload& partial,
                                                           const std::filesystem::path& final_path) {
  return partial.publish(final_path);
}

DownloadedArtifact::DownloadedArtifact(common::os::OwnedFile file, std::string name, std::filesystem::path path,
                                       DownloadPlan plan)
    : file_(std::move(file)), name_(std::move(name)), path_(std::move(path)), plan_(std::move(plan)) {}

DownloadedArtifact::DownloadedArtifact(DownloadedArtifact&& other) noexcept
    : file_(std::move(other.file_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      plan_(std::move(other.plan_)) {
  // A moved-from optional still holds a value, so without the reset the source's destructor would
  // try to remove the archive that now belongs to this object.
  other.path_.reset();
}

DownloadedArtifact& DownloadedArtifact::operator=(DownloadedArtifact&& other) noexcept {
  // Without this test, assigning an artifact to itself would delete its own archive.
  if (this != &other) {
    // Must come first: it needs the old handle and name, which the next lines overwrite.
    remove();
    file_ = std::move(other.file_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    other.path_.reset();
    plan_ = std::move(other.plan_);
  }
  return *this;
}

DownloadedArtifact::~DownloadedArtifact() { remove(); }

void DownloadedArtifact::remove() noexcept {
  if (!path_) return;
  // Cleared before the deletion, so a second call, such as the destructor's after an explicit
  // remove, does nothing.
  path_.reset();
  // The handle itself closes when the artifact ends.
  if (file_.dir_fd() >= 0) common::os::remove_if_key(file_.dir_fd(), name_, file_.key());
}

// Takes the partial by value, so on failure its end discards a file that was not yet published.
std::expected<DownloadedArtifact, updates::UpdateError> finish_partial_download(PartialDownload partial,
                                                                                const std::filesystem::path& final_path,
                                                                                const DownloadPlan& plan) {
  if (auto ok = partial.publish(final_path); !ok) {
    if (partial.file().published()) {
      // Renamed, but the folder's flush failed: take the name away again.
      common::os::remove_if_key(partial.file().dir_fd(), final_path.filename().string(), partial.file().key());
    }
    return std::unexpected(ok.error());
  }
  return DownloadedArtifact(std::move(partial).take_file(), final_path.filename().string(), final_path, plan);
}

}  // namespace brackmoor::engine::update_unit
