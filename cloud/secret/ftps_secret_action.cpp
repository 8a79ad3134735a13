/*
 * Carries out one action on a secret file or folder over FTP with TLS: a test, a listing, a
 * download or an upload. run_ftps_secret_action opens the session and enters the folder,
 * on_secret_ftps_folder lists it, and copy_ftps_file decides from that listing whether the named
 * file can be fetched, created or replaced. The order matters, because the later steps address
 * files by bare name in the session's working folder. The first failure ends the action and
 * travels up as a CloudError.
 */
#include "cloud/secret/ftps_secret_action.h"

#include "cloud/ftp/ftp_listing.h"
#include "cloud/rules/remote_path.h"
#include "cloud/secret/piece_copy.h"
#include "cloud/secret/secret_results.h"
#include "cloud/transfer/ftp_operations.h"
#include "cloud/transfer/ftp_session.h"
#include "common/os/files.h"

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace brackmoor::cloud::secret {

namespace {

using SecretResult = std::expected<boost::json::object, CloudError>;

// An unset probe means not cancelled; it is tested first because it cannot be called.
bool ftps_secret_cancelled(const ftp::CancelProbe& cancelled) { return cancelled && cancelled(); }

std::unexpected<CloudError> ftps_secret_failure(const ftp::FtpError& error, const ftp::CancelProbe& cancelled) {
  return std::unexpected(transfer::ftp_error_to_cloud(error, cancelled));
}

// The session, TLS whatever the connection's flag says. The copy of the
// connection that asks for it wipes its password when it goes.
std::expected<transfer::FtpSession, CloudError> open_secret_ftps_session(const CloudConfig& connection,
                                                                         std::span<const ftp::SocketAddress> addresses,
                                                                         const ftp::CancelProbe& cancelled) {
  CloudConfig secured = connection;
  secured.secure = true;
  return transfer::open_ftp_session(secured, addresses, cancelled);
}

// A null entry means the listing does not have the name. The bytes go straight into the request's
// local file, so a failure partway can leave some of them there.
SecretResult download_ftps_file(transfer::FtpSession& session, const ftp::FtpListEntry* entry, const std::string& name,
                                const SecretTransferRequest& request) {
  if (entry == nullptr) return std::unexpected(CloudErrorKind::RemoteUnavailable);
  // Refuses by the listed size before a data connection is opened; a file of exactly byte_limit
  // passes. The copy gets the limit as well, since the file may have grown since the listing.
  if (entry->size > request.byte_limit) return std::unexpected(CloudError::transfer_limit(request.byte_limit));
  ftp::FtpConnection& connection = *session.connection;
  auto download = ftp::ftp_open_download(connection, name);
  if (!download) return ftps_secret_failure(download.error(), session.cancelled);
  auto copied = copy_ftp_download_to_file(*download, request.local_file.get(), request.byte_limit, session.cancelled);
  if (!copied) {
    // The server's reply to a broken-off transfer is not waited for.
    (void)download->close();
    return std::unexpected(std::move(copied.error()));
  }
  // All the bytes are in the local file by now, yet the download counts as done only if this step
  // succeeds too.
  if (auto finished = ftp::ftp_finish_download(connection, std::move(*download)); !finished) {
    return ftps_secret_failure(finished.error(), session.cancelled);
  }
  // Reports the number of bytes copied, which need not equal the size in the listing.
  return secret_copy_result(request.remote_path, *copied);
}

SecretResult upload_ftps_file(transfer::FtpSession& session, const std::string& name, bool exists,
                              const SecretTransferRequest& request) {
  // Size and limit are checked before anything is sent, so a file that is too large leaves the
  // server untouched.
  const auto size = local_file_size(request.local_file.get());
  if (!size) return std::unexpected(std::move(size.error()));
  if (*size > request.byte_limit) return std::unexpected(CloudError::transfer_limit(request.byte_limit));
  ftp::FtpConnection& connection = *session.connection;
  const int file = request.local_file.get();
  // Each whole upload reads the local file from its start.
  const transfer::WholeUpload send = [&](const std::string& to, bool& taken) -> ftp::FtpResult<std::uint64_t> {
    // The descriptor's position is shared by all attempts, and an earlier one may have left it at
    // the end, where the next would send nothing. If the rewind fails, taken keeps the value it
    // came with.
    if (::lseek(file, 0, SEEK_SET) != 0) return std::unexpected(ftp::FtpError::io(common::os::last_error()));
    auto sent = ftp::ftp_upload_from_file(connection, to, file, request.byte_limit, session.cancelled);
    // Moving by 0 from the current position only reports it, so taken becomes true once reading
    // has passed the first byte, even when the upload then failed. An empty file stays at 0 after
    // a full upload, so the replacement is told of that case separately through *size == 0.
    taken = ::lseek(file, 0, SEEK_CUR) > 0;
    return sent;
  };
  // An existing file is replaced through a fresh name beside it.
  auto sent =
      exists ? transfer::ftp_replace_through_temporary(connection, name, *size == 0, send, session.cancelled) : [&] {
        // The listing has no file of this name, so there is nothing to preserve: the upload goes
        // directly to the name, and taken is not read.
        bool taken = false;
        return send(name, taken);
      }();
  if (!sent) return ftps_secret_failure(sent.error(), session.cancelled);
  return secret_copy_result(request.remote_path, *sent);
}

// A download or an upload of the named file in the working folder, whose
// listing is `entries`.
SecretResult copy_ftps_file(transfer::FtpSession& session, const std::vector<ftp::FtpListEntry>& entries,
                            const SecretTransferRequest& request) {
  const auto name = transfer::remote_file_name(request.remote_path);
  if (!name) return std::unexpected(CloudErrorKind::InvalidRemotePath);
  // Points into entries, which the caller keeps alive until the copy is over.
  const ftp::FtpListEntry* entry = find_listing_entry(entries, *name);
  // A folder or other non-file of that name stops uploads as well as downloads, so an upload never
  // tries to replace it.
  if (entry != nullptr && entry->kind != ftp::FtpEntryKind::File) {
    return std::unexpected(CloudErrorKind::RemoteUnavailable);
  }
  // Both directions need an open local file, and everything below uses its descriptor without
  // testing it again.
  if (!request.local_file) return std::unexpected(CloudErrorKind::NotRegularFile);
  if (request.operation == SecretOperation::Upload) return upload_ftps_file(session, *name, entry != nullptr, request);
  return download_ftps_file(session, entry, *name, request);
}

// In the working folder: the listing when the operation needs one, then the
// operation.
SecretResult on_secret_ftps_folder(transfer::FtpSession& session, const SecretTransferRequest& request) {
  // The operation may be unset. An empty optional equals none of the values compared below, so
  // such a request ends in InvalidRemotePath at the bottom.
  const std::optional<SecretOperation>& operation = request.operation;
  // The session is open and the folder entered by the time this runs, so the test has nothing left
  // to try and needs no listing.
  if (operation == SecretOperation::Test) {
    boost::json::object result;
    result["message"] = kFtpsTestMessage;
    return result;
  }
  std::vector<ftp::FtpListEntry> entries;
  // An upload needs the listing as much as a download does: it decides between a new file and a
  // replacement.
  if (auto listed =
          ftp::ftp_list_entries(*session.connection, std::nullopt, ftp::kListingByteLimit, session.cancelled, entries);
      !listed) {
    return ftps_secret_failure(listed.error(), session.cancelled);
  }
  if (operation == SecretOperation::List) {
    // The cap goes to the JSON conversion, and the second argument says whether entries were left
    // out: exactly kMostSecretListEntries gives false, one more gives true.
    return secret_list_result(ftp_entries_json(entries, kMostSecretListEntries),
                              entries.size() > kMostSecretListEntries);
  }
  if (operation == SecretOperation::Download || operation == SecretOperation::Upload)
    return copy_ftps_file(session, entries, request);
  return std::unexpected(CloudErrorKind::InvalidRemotePath);
}

}  // namespace

SecretResult run_ftps_secret_action(const CloudConfig& connection, SecretTransferRequest request,
                                    const ftp::CancelProbe& cancelled, std::span<const ftp::SocketAddress> addresses) {
  auto session = open_secret_ftps_session(connection, addresses, cancelled);
  if (!session) return std::unexpected(std::move(session.error()));
  const auto root = normalize_remote_path(effective_root(connection));
  if (!root) return std::unexpected(root.error());
  // For a test or a listing, remote_path is itself the folder. For a download or an upload it
  // names a file, so its parent is entered and the file is looked up there by name.
  const bool in_named_folder = request.operation == SecretOperation::Test || request.operation == SecretOperation::List;
  const std::string folder = in_named_folder ? request.remote_path : remote_parent(request.remote_path);
  if (auto entered = transfer::enter_remote_folder(*session, *root, folder); !entered) {
    return std::unexpected(std::move(entered.error()));
  }
  auto result = on_secret_ftps_folder(*session, request);
  if (!result) return result;
  // A cancel noticed here wins over a finished action: the caller gets Cancelled even though the
  // file may already have been copied.
  if (ftps_secret_cancelled(cancelled)) return std::unexpected(CloudErrorKind::Cancelled);
  // Reached only after an action that succeeded and was not cancelled; the earlier returns leave
  // the session to its destructor. The result no longer depends on the session, which can
  // therefore be moved away.
  transfer::close_ftp_session(std::move(*session));
  return result;
}

// Joins the data connection and the local file through two callbacks, while copy_in_pieces does
// the copying under the limit and the cancel probe. The descriptor is only borrowed: it is not
// closed here.
std::expected<std::uint64_t, CloudError> copy_ftp_download_to_file(ftp::FtpDataConnection& download, int local_file,
                                                                   std::uint64_t limit,
                                                                   const ftp::CancelProbe& cancelled) {
  // Holds download by reference, which is sound because the callback is used only within this
  // call. A read error is turned into a CloudError here, so the copy loop deals with a single
  // error type.
  const PieceSource source = [&download](std::span<char> into) -> std::expected<std::size_t, CloudError> {
    auto got = download.read_some(into);
    if (!got) return std::unexpected(CloudError::io(got.error()));
    return *got;
  };
  const PieceSink sink = [local_file](std::string_view piece) { return write_local_piece(local_file, piece); };
  return copy_in_pieces(source, sink, limit, cancelled);
}

// Compares names exactly, so "A.txt" does not match "a.txt", and the first of several equal names
// wins. The pointer refers to the caller's entries and is valid only as long as they are; null
// means no match.
const ftp::FtpListEntry* find_listing_entry(std::span<const ftp::FtpListEntry> entries, std::string_view name) {
  for (const ftp::FtpListEntry& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace brackmoor::cloud::secret
