// The project side of the transfers of saved-secret actions: a relative path
// a model gave turned into a file of the chat's project, a download staged
// in a private file beside its target and published only after its content
// was searched for the connection's secret (never over an existing name),
// and an upload frozen into a private copy whose size and SHA-256 the user
// approves and which is checked against the project file again before it
// goes. No link inside the project is followed on the way to a file.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/errors/core_error.h"
#include "common/os/files.h"
#include "common/os/owned_file.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace brackmoor::engine::secret_actions_unit {

/// Files are read, written and hashed in pieces of this many bytes.
inline constexpr std::size_t kTransferPieceBytes = 65'536;
/// A download is searched for the secret in pieces of this many bytes: it
/// may be hundreds of megabytes.
inline constexpr std::size_t kScanPieceBytes = 1'048'576;

/// A project file a transfer reads or creates, with its folder opened when
/// the target was resolved.
struct TransferTarget {
  /// The canonical project folder joined with the relative path.
  std::filesystem::path path;
  /// The file's own name.
  std::string name;
  /// The folder that holds it.
  common::os::UniqueFd directory;
  /// The canonical project folder and the folder's path below it, to open
  /// the folder again and see it is still the same one.
  std::filesystem::path project;
  std::filesystem::path folder_below;
};

/// A download in progress: a private file in the target's folder that goes
/// away unless it is published.
struct DownloadStaging {
  common::os::OwnedFile partial;
  TransferTarget target;
};

/// An upload frozen for approval: a private copy in the system's temporary
/// folder (never published, so gone with the snapshot), its SHA-256 in
/// lower-case hexadecimal and its length.
struct UploadSnapshot {
  common::os::OwnedFile partial;
  TransferTarget target;
  std::string sha256;
  std::uint64_t bytes = 0;
};

/// The project file `relative` names below `project_folder` (both "/" and
/// "\\" separate; a "." step inside is passed over): "Choose a relative
/// project file path." for an empty path or one with NUL or a line break,
/// "Project file path cannot escape its folder." for no step, a root, a
/// leading "." or any "..", "Choose a regular project file." without a
/// final name. Its folder is opened through real directories only (no
/// link followed, none created).
common::Result<TransferTarget> resolve_transfer_target(const std::filesystem::path& project_folder,
                                                       std::string_view relative);
/// "The project folder changed during this transfer." when the target's
/// folder path now names another directory.
common::Status check_project_folder_unchanged(const TransferTarget& target);
/// "Downloads cannot overwrite existing project files or links." when
/// anything is at the target's name, or its absence cannot be proven.
common::Status ensure_download_target_absent(const TransferTarget& target);
/// A private file beside the absent target, for the download's bytes.
common::Result<DownloadStaging> create_download_staging(TransferTarget target);
/// A second handle on the staging file, for writing the download.
common::Result<common::os::UniqueFd> staging_write_handle(const DownloadStaging& staging);
/// Searches the staged bytes for every form of the entry's secret (a form
/// split between two reads included): "Downloaded content echoed saved
/// credentials and was not exposed to the project." when one is there.
/// Otherwise publishes the file under the target's name, never over an
/// existing one; the length published. Every failure removes the file.
common::Result<std::uint64_t> finish_download(DownloadStaging staging, const boost::json::value& entry,
                                              const common::async::CancellationToken& scope);
/// A private copy of the project file, at most `byte_limit` bytes ("Upload
/// exceeds its approved byte limit."), checked against the file at once.
common::Result<UploadSnapshot> snapshot_upload_source(TransferTarget target, std::uint64_t byte_limit,
                                                      const common::async::CancellationToken& scope);
/// The project file still has the snapshot's length and SHA-256: else
/// "Upload changed after review. Approve its new contents." ("Upload
/// changed after review." when it grew while it was read).
common::Status verify_upload_snapshot(const UploadSnapshot& snapshot, const common::async::CancellationToken& scope);
/// A handle on the snapshot's copy at its start: what an upload sends.
common::Result<common::os::UniqueFd> open_snapshot_for_reading(const UploadSnapshot& snapshot);
/// The target of a download (found absent), or the snapshot of an upload.
common::Result<std::variant<TransferTarget, UploadSnapshot>> prepare_transfer_file(
    const std::filesystem::path& project_folder, std::string_view relative, bool upload, std::uint64_t byte_limit,
    const common::async::CancellationToken& scope);

}  // namespace brackmoor::engine::secret_actions_unit
