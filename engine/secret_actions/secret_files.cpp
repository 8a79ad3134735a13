/*
 * Prepares and completes the project side of a transfer. A relative path is resolved to a
 * TransferTarget, which holds its folder open; later steps work by name inside that descriptor and
 * reopen the path to see that it still leads to the same folder. A download is written to a
 * staging file beside its target, searched for forms of the secret and only then given its name.
 * An upload is copied to a temporary snapshot with its hash, and verify_upload_snapshot compares
 * the source with that hash again. Staging files and snapshots are read through second handles,
 * which share one file position.
 */
#include "engine/secret_actions/secret_files.h"

#include "common/async/cancelled.h"
#include "common/crypto/crypto.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "services/vault/vault_redaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <utility>
#include <vector>

namespace brackmoor::engine::secret_actions_unit {

namespace fs = std::filesystem;
using common::CoreError;
using common::Result;
using common::Status;
using common::os::UniqueFd;

namespace {

constexpr const char* kChoosePathText = "Choose a relative project file path.";
constexpr const char* kEscapeText = "Project file path cannot escape its folder.";
constexpr const char* kChooseFileText = "Choose a regular project file.";
constexpr const char* kFolderChangedText = "The project folder changed during this transfer.";
constexpr const char* kNoOverwriteText = "Downloads cannot overwrite existing project files or links.";
constexpr const char* kEchoText = "Downloaded content echoed saved credentials and was not exposed to the project.";
constexpr const char* kUploadLimitText = "Upload exceeds its approved byte limit.";
constexpr const char* kUploadChangedText = "Upload changed after review. Approve its new contents.";
constexpr const char* kUploadGrewText = "Upload changed after review.";

CoreError transfer_file_error(const std::error_code& error) {
  return CoreError::invalid("Project transfer file: " + common::os::describe_error(error));
}

std::unexpected<CoreError> transfer_file_failure(const std::error_code& error) {
  return std::unexpected(transfer_file_error(error));
}

// The folder `below` (a relative path of plain names, maybe empty) under
// the canonical project folder, opened through real directories only.
Result<UniqueFd> open_target_folder(const fs::path& project, const fs::path& below) {
  auto root = common::os::open_directory(project);
  if (!root) return transfer_file_failure(root.error());
  if (below.empty()) return std::move(*root);
  auto folder = common::os::open_beneath(root->get(), below, O_RDONLY | O_DIRECTORY);
  if (!folder) return transfer_file_failure(folder.error());
  return std::move(*folder);
}

Result<struct stat> stat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return transfer_file_failure(common::os::last_error());
  return st;
}

// The target's file opened for reading, a regular file reached without a link.
Result<UniqueFd> open_existing_file(const TransferTarget& target) {
  // O_NOFOLLOW refuses a link as the last step. O_NONBLOCK keeps the open from waiting for a
  // writer when the name is a FIFO, which the S_ISREG test below then refuses.
  UniqueFd file(::openat(target.directory.get(), target.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) return transfer_file_failure(common::os::last_error());
  auto st = stat_of(file.get());
  if (!st) return std::unexpected(std::move(st.error()));
  if (!S_ISREG(st->st_mode)) return transfer_file_failure(common::os::error_of(EINVAL));
  return file;
}

// Reads `fd` from where it stands to its end, one piece at a time, the
// scope tested before each read; `take` sees each piece and may end the
// reading with its refusal.
Status read_in_pieces(int fd, const common::async::CancellationToken& scope,
                      const std::function<Status(std::string_view)>& take,
                      std::size_t piece_bytes = kTransferPieceBytes) {
  std::vector<char> buffer(piece_bytes);
  for (;;) {
    if (auto live = common::async::ensure_not_cancelled(scope); !live) return live;
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return transfer_file_failure(common::os::last_error());
    if (got == 0) return {};
    if (auto taken = take(std::string_view(buffer.data(), static_cast<std::size_t>(got))); !taken) return taken;
  }
}

Result<UniqueFd> second_handle(int fd) {
  // The copy is numbered 3 or higher, so it cannot take the place of a standard stream. It shares
  // the file position with `fd`: the rewind moves both, and a reader and a writer of the same file
  // must not be at work at once.
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!copy) return transfer_file_failure(common::os::last_error());
  if (::lseek(copy.get(), 0, SEEK_SET) != 0) return transfer_file_failure(common::os::last_error());
  return copy;
}

}  // namespace

Result<TransferTarget> resolve_transfer_target(const fs::path& project_folder, std::string_view relative) {
  if (relative.empty() || relative.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return std::unexpected(CoreError::invalid(kChoosePathText));
  }
  std::vector<std::string> steps;
  std::string_view rest = relative;
  bool first = true;
  bool ends_in_separator = false;
  // Both slash and backslash part the steps, and empty or "." steps after the first are dropped:
  // "docs//./a.txt" gives "docs" and "a.txt". A ".." is refused wherever it stands, even in
  // "a/../b", which would stay inside the folder.
  while (true) {
    const auto cut = rest.find_first_of("/\\");
    const std::string_view step = rest.substr(0, cut);
    if (first && step.empty()) return std::unexpected(CoreError::invalid(kEscapeText));  // a root
    if (first && step == ".") return std::unexpected(CoreError::invalid(kEscapeText));
    if (step == "..") return std::unexpected(CoreError::invalid(kEscapeText));
    if (!step.empty() && step != ".") steps.emplace_back(step);
    first = false;
    if (cut == std::string_view::npos) {
      // "docs/" ends with an empty step and "docs/." with a dot; both name a folder, which is
      // refused below once the steps are known.
      ends_in_separator = step.empty() || step == ".";
      break;
    }
    rest.remove_prefix(cut + 1);
  }
  if (steps.empty()) return std::unexpected(CoreError::invalid(kEscapeText));
  if (ends_in_separator) return std::unexpected(CoreError::invalid(kChooseFileText));

  std::error_code error;
  const fs::path project = fs::canonical(project_folder, error);
  if (error) return transfer_file_failure(error);
  fs::path below;
  // The last step is the file's name and the rest its folder: "a/b/c.txt" gives `below` "a/b" and
  // the name "c.txt". A lone "c.txt" leaves `below` empty, which means the project folder itself.
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) below /= steps[i];
  auto directory = open_target_folder(project, below);
  if (!directory) return std::unexpected(std::move(directory.error()));
  TransferTarget target;
  target.path = project / below / steps.back();
  target.name = steps.back();
  target.directory = std::move(*directory);
  target.project = project;
  target.folder_below = std::move(below);
  return target;
}

Status check_project_folder_unchanged(const TransferTarget& target) {
  // The path is walked afresh and its folder compared with the descriptor held since resolving. If
  // the folder was renamed or replaced meanwhile, the held descriptor would still work, but files
  // would land away from the path that was chosen.
  auto again = open_target_folder(target.project, target.folder_below);
  if (!again) return std::unexpected(std::move(again.error()));
  auto now = stat_of(again->get());
  if (!now) return std::unexpected(std::move(now.error()));
  auto then = stat_of(target.directory.get());
  if (!then) return std::unexpected(std::move(then.error()));
  if (common::os::object_key_of(*now) != common::os::object_key_of(*then)) {
    return std::unexpected(CoreError::invalid(kFolderChangedText));
  }
  return {};
}

Status ensure_download_target_absent(const TransferTarget& target) {
  if (auto same = check_project_folder_unchanged(target); !same) return same;
  struct stat st {};
  // Only ENOENT counts as absent; another error gets the same refusal as an existing name. The
  // link itself is looked at, so a link to nothing also blocks the download.
  if (::fstatat(target.directory.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    return {};
  }
  return std::unexpected(CoreError::invalid(kNoOverwriteText));
}

Result<DownloadStaging> create_download_staging(TransferTarget target) {
  if (auto absent = ensure_download_target_absent(target); !absent) return std::unexpected(std::move(absent.error()));
  // The staging file lies in the target's own folder, so publishing is a matter of names within
  // one folder, and mode 0600 keeps it to its owner until its contents have been searched.
  common::os::OwnedFileOptions options;
  options.mode = 0600;
  options.temp_name = [] { return ".brackmoor-transfer-" + common::text::new_uuid_v4() + ".tmp"; };
  auto partial = common::os::OwnedFile::create(target.directory.get(), options);
  if (!partial) return transfer_file_failure(partial.error());
  return DownloadStaging{.partial = std::move(*partial), .target = std::move(target)};
}

Result<UniqueFd> staging_write_handle(const DownloadStaging& staging) { return second_handle(staging.partial.fd()); }

Result<std::uint64_t> finish_download(DownloadStaging staging, const boost::json::value& entry,
                                      const common::async::CancellationToken& scope) {
  if (auto absent = ensure_download_target_absent(staging.target); !absent) {
    return std::unexpected(std::move(absent.error()));
  }
  // Writing through staging_write_handle moves the shared position towards the end of the file;
  // this handle rewinds it, or the scan would miss what lies before.
  auto reader = second_handle(staging.partial.fd());
  if (!reader) return std::unexpected(std::move(reader.error()));
  // The contents are synced before the file gets its name, so that a crash after publishing does
  // not leave a name without its data.
  if (::fsync(reader->get()) != 0) return transfer_file_failure(common::os::last_error());

  // Every form of the secret, longest first; a form split between two
  // reads is found in the window that carries the last bytes over.
  const services::SecretForms needles = services::secret_forms(entry);
  std::size_t tail = 0;
  for (const std::string& form : needles.list()) tail = std::max(tail, form.size());
  // With a longest form of 8 bytes, 7 are carried over: a form split 3 and 5 has its first 3 among
  // them. Carrying 8 would only find again what the last search had seen.
  tail = tail == 0 ? 0 : tail - 1;
  // A form is valid UTF-8, so wherever the window read as UTF-8 (invalid
  // sequences replaced) holds it, the bytes hold it too: the bytes are
  // searched as they are. Only a form holding the replacement character
  // itself needs the decoded text.
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const bool decode = std::ranges::any_of(
      needles.list(), [&](const std::string& form) { return form.find(kReplacement) != std::string::npos; });
  std::string window;
  auto scanned = read_in_pieces(
      reader->get(), scope,
      [&](std::string_view piece) -> Status {
        window.append(piece);
        if (!needles.empty()) {
          bool echoed = needles.occur_in(window);
          if (!echoed && decode) {
            std::string text = common::text::to_valid_utf8_lossy(window);
            echoed = needles.occur_in(text);
            // The decoded text may hold the secret as well and is wiped before the refusal can
            // return.
            common::crypto::wipe_string(text);
          }
          if (echoed) return std::unexpected(CoreError::invalid(kEchoText));
        }
        // Trimmed after the search, so the window stays at most one piece plus the tail however
        // long the file: with a tail of 7, a window of 100 bytes loses its first 93.
        if (window.size() > tail) window.erase(0, window.size() - tail);
        return {};
      },
      kScanPieceBytes);
  // The wipe comes before the result is looked at, so it is also done when the scan found a form,
  // failed or was cancelled.
  common::crypto::wipe_string(window);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  auto st = stat_of(reader->get());
  if (!st) return std::unexpected(std::move(st.error()));
  const auto length = static_cast<std::uint64_t>(st->st_size);
  reader->reset();

  // The last look at the scope: a cancellation seen here publishes nothing, a later one no longer
  // stops the file from appearing.
  if (auto live = common::async::ensure_not_cancelled(scope); !live) return std::unexpected(std::move(live.error()));
  if (auto same = check_project_folder_unchanged(staging.target); !same)
    return std::unexpected(std::move(same.error()));
  // A project file like the others once it is shown: readable beside its owner.
  if (::fchmod(staging.partial.fd(), 0644) != 0) return transfer_file_failure(common::os::last_error());
  // NoReplace covers the time between the test for absence and this line: a file made there
  // meanwhile fails the publication instead of being overwritten.
  auto published = staging.partial.publish(staging.target.name, common::os::PublishMode::NoReplace);
  if (!published) return transfer_file_failure(published.error().error);
  return length;
}

Result<UploadSnapshot> snapshot_upload_source(TransferTarget target, std::uint64_t byte_limit,
                                              const common::async::CancellationToken& scope) {
  if (auto same = check_project_folder_unchanged(target); !same) return std::unexpected(std::move(same.error()));
  auto source = open_existing_file(target);
  if (!source) return std::unexpected(std::move(source.error()));
  auto st = stat_of(source->get());
  if (!st) return std::unexpected(std::move(st.error()));
  if (static_cast<std::uint64_t>(st->st_size) > byte_limit)
    return std::unexpected(CoreError::invalid(kUploadLimitText));

  std::error_code error;
  const fs::path temporary = fs::canonical(fs::temp_directory_path(error), error);
  if (error) return transfer_file_failure(error);
  auto folder = common::os::open_directory(temporary);
  if (!folder) return transfer_file_failure(folder.error());
  common::os::OwnedFileOptions options;
  options.mode = 0600;
  options.temp_name = [] { return "brackmoor-secret-upload-" + common::text::new_uuid_v4(); };
  auto copy = common::os::OwnedFile::create(folder->get(), options);
  if (!copy) return transfer_file_failure(copy.error());

  common::crypto::Sha256 hash;
  std::uint64_t total = 0;
  auto copied = read_in_pieces(source->get(), scope, [&](std::string_view piece) -> Status {
    // Counted before the write, so a source that grows after the size test cannot push the copy
    // past the limit. The hash takes the same bytes that are written, so it describes the copy.
    total += piece.size();
    if (total > byte_limit) return std::unexpected(CoreError::invalid(kUploadLimitText));
    hash.update(piece);
    if (auto written = copy->write(piece); !written) return transfer_file_failure(written.error());
    return {};
  });
  if (!copied) return std::unexpected(std::move(copied.error()));
  if (::fsync(copy->fd()) != 0) return transfer_file_failure(common::os::last_error());
  UploadSnapshot snapshot{
      .partial = std::move(*copy), .target = std::move(target), .sha256 = hash.finish_hex(), .bytes = total};
  // A file that changed while it was copied is refused before anyone sees it.
  if (auto verified = verify_upload_snapshot(snapshot, scope); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  return snapshot;
}

Status verify_upload_snapshot(const UploadSnapshot& snapshot, const common::async::CancellationToken& scope) {
  if (auto same = check_project_folder_unchanged(snapshot.target); !same) return same;
  auto source = open_existing_file(snapshot.target);
  if (!source) return std::unexpected(std::move(source.error()));
  auto st = stat_of(source->get());
  if (!st) return std::unexpected(std::move(st.error()));
  // Size goes first as it needs no reading. The source is opened again by name, so another file
  // put there with the same bytes passes: contents are compared, not identity.
  if (static_cast<std::uint64_t>(st->st_size) != snapshot.bytes) {
    return std::unexpected(CoreError::invalid(kUploadChangedText));
  }
  common::crypto::Sha256 hash;
  std::uint64_t total = 0;
  auto hashed = read_in_pieces(source->get(), scope, [&](std::string_view piece) -> Status {
    total += piece.size();
    // With 10 approved bytes, the reading ends as soon as an 11th arrives rather than following a
    // growing file; one that shrank is caught by the count below.
    if (total > snapshot.bytes) return std::unexpected(CoreError::invalid(kUploadGrewText));
    hash.update(piece);
    return {};
  });
  if (!hashed) return hashed;
  if (total != snapshot.bytes || hash.finish_hex() != snapshot.sha256) {
    return std::unexpected(CoreError::invalid(kUploadChangedText));
  }
  return {};
}

// Each call rewinds the position shared by the snapshot's handles, so one reading must end before
// the next begins.
Result<UniqueFd> open_snapshot_for_reading(const UploadSnapshot& snapshot) {
  return second_handle(snapshot.partial.fd());
}

Result<std::variant<TransferTarget, UploadSnapshot>> prepare_transfer_file(
    const fs::path& project_folder, std::string_view relative, bool upload, std::uint64_t byte_limit,
    const common::async::CancellationToken& scope) {
  auto target = resolve_transfer_target(project_folder, relative);
  if (!target) return std::unexpected(std::move(target.error()));
  if (upload) {
    auto snapshot = snapshot_upload_source(std::move(*target), byte_limit, scope);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    return std::variant<TransferTarget, UploadSnapshot>(std::move(*snapshot));
  }
  // For a download nothing is created yet: only the target comes back, and `byte_limit` and
  // `scope` go unused. create_download_staging tests for absence again when it is called.
  if (auto absent = ensure_download_target_absent(*target); !absent) return std::unexpected(std::move(absent.error()));
  return std::variant<TransferTarget, UploadSnapshot>(std::move(*target));
}

}  // namespace brackmoor::engine::secret_actions_unit
