// The files of an update download. The archive is written into a new hidden
// file (".{stem}.part") created in the opened downloads folder, published
// under "{stem}.zip" in that same folder (never over an existing name, and
// only while the path still leads to the very folder the file was created
// in), and removed again once its staging is over. A download let go before
// it was published takes its partial file with it.
#pragma once

#include "common/os/owned_file.h"
#include "updates/manifest.h"
#include "updates/update_error.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::engine::update_unit {

/// Which archive a download fetches, and from which signed manifest.
struct DownloadPlan {
  updates::ArchiveRecord archive;
  updates::SignedManifest manifest;
  /// The delta archive (true) or the full archive (false).
  bool delta = false;
};

/// The name stem of one attempt: "{version}-{delta|full}-{uuid}".
std::string download_stem(const DownloadPlan& plan);
/// ".{stem}.part".
std::string partial_download_name(std::string_view stem);
/// "{stem}.zip".
std::string published_download_name(std::string_view stem);

/// True for the names of a download's files: ".{stem}.part" and
/// "{stem}.zip", the stem as download_stem makes it.
bool is_download_file_name(std::string_view name);

/// Removes from the downloads folder `folder` the files of downloads that a
/// killed engine left: the names of the download naming that no live
/// download holds. A download holds its partial file from its creation and
/// its published archive until its staging has ended, in this engine or in
/// another one. The number removed.
std::size_t remove_unheld_downloads(const std::filesystem::path& folder);

/// A partial file being written, owned by one task. Letting it go before
/// publication removes the file (only while its name still maps to it).
class PartialDownload {
 public:
  /// What the publication check shares with the file's publish step.
  struct Publication;

  PartialDownload(common::os::OwnedFile file, std::shared_ptr<Publication> publication);
  PartialDownload(PartialDownload&&) noexcept;
  PartialDownload& operator=(PartialDownload&&) noexcept;
  ~PartialDownload();

  common::os::OwnedFile& file() { return file_; }
  const common::os::OwnedFile& file() const { return file_; }
  /// Bytes written so far.
  std::uint64_t size() const { return file_.size(); }

  /// The publish step (see publish_download).
  std::expected<void, updates::UpdateError> publish(const std::filesystem::path& final_path);
  /// Takes the published file out.
  common::os::OwnedFile take_file() && { return std::move(file_); }

 private:
  common::os::OwnedFile file_;
  std::shared_ptr<Publication> publication_;
};

/// Creates the file at `path` new (O_EXCL, never through a link, mode 0600)
/// in its folder, which must be a real directory reached without links:
/// InvalidMetadata "download path has no parent", "download path has no file
/// name", "unsafe download directory"; other failures Io.
std::expected<PartialDownload, updates::UpdateError> open_partial_download(const std::filesystem::path& path);
/// Appends all of `bytes`; Io on failure (the partial file is then removed).
std::expected<void, updates::UpdateError> write_partial_download(PartialDownload& partial, std::string_view bytes);
/// Flushes the file and renames it to `final_path` without replacing
/// anything: InvalidMetadata "publication path has no parent", "publication
/// path has no file name" (before anything is opened), "unsafe download
/// directory" when the parent cannot be opened as a real directory,
/// "download directory changed before publication" when it is not the
/// folder the file was created in; Io for a taken name or a failed flush or
/// rename. After a failure the partial still holds its file until let go.
std::expected<void, updates::UpdateError> publish_download(PartialDownload& partial,
                                                           const std::filesystem::path& final_path);

/// A published archive, open, with the plan it was fetched for. Letting it
/// go removes the archive's name while it still maps to this file.
class DownloadedArtifact {
 public:
  DownloadedArtifact(common::os::OwnedFile file, std::string name, std::filesystem::path path, DownloadPlan plan);
  DownloadedArtifact(DownloadedArtifact&& other) noexcept;
  DownloadedArtifact& operator=(DownloadedArtifact&&) noexcept;
  DownloadedArtifact(const DownloadedArtifact&) = delete;
  DownloadedArtifact& operator=(const DownloadedArtifact&) = delete;
  ~DownloadedArtifact();

  /// The archive's path; none once removed.
  const std::optional<std::filesystem::path>& path() const { return path_; }
  const DownloadPlan& plan() const { return plan_; }
  /// Removes the archive now, as letting it go would.
  void remove() noexcept;

 private:
  common::os::OwnedFile file_;
  std::string name_;
  std::optional<std::filesystem::path> path_;
  DownloadPlan plan_;
};

/// Publishes `partial` to `final_path` and wraps it with a copy of `plan`;
/// the partial download ends either way (its file removed on failure).
std::expected<DownloadedArtifact, updates::UpdateError> finish_partial_download(PartialDownload partial,
                                                                                const std::filesystem::path& final_path,
                                                                                const DownloadPlan& plan);

}  // namespace brackmoor::engine::update_unit
