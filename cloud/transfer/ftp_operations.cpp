/*
 * Carries out one storage request over FTP, from path checks to the closing QUIT. The root and
 * path are checked before any connection is made; then a session is opened and walked into the
 * working folder, and its place is compared with the root once more. Listings fill the output
 * directly, while file operations look the name up first and decide from that entry. From then on
 * commands use bare names, so they depend on the session staying in that folder.
 */
#include "cloud/transfer/ftp_operations.h"

#include "cloud/rules/remote_path.h"
#include "cloud/transfer/ftp_session.h"

#include <utility>

namespace brackmoor::cloud::transfer {

namespace {

// An empty probe means the request cannot be cancelled.
bool operation_cancelled(const ftp::CancelProbe& cancelled) { return cancelled && cancelled(); }

// Replaces `name` in the current folder from memory.
ftp::FtpResult<void> replace_file(ftp::FtpConnection& connection, const std::string& name, std::string_view content,
                                  const ftp::CancelProbe& cancelled) {
  // May be called twice, for the temporary name and then for the real one. The position is
  // therefore local, so that the second call sends the content from its first byte again.
  const WholeUpload send = [&](const std::string& to, bool& taken) {
    std::size_t position = 0;
    auto sent = ftp::ftp_upload_from_memory(connection, to, content, position, kMostFileBytes, cancelled);
    taken = position > 0;
    return sent;
  };
  auto replaced = ftp_replace_through_temporary(connection, name, content.empty(), send, cancelled);
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  return {};
}

// Expects the session to be in the file's folder already. Each operation checks in the same order:
// the entry, then the content, then cancellation, and only then does it transfer or change
// anything.
std::expected<TransferOutput, CloudError> on_file(FtpSession& session, const TransferRequest& request,
                                                  const std::string& remote) {
  auto& connection = *session.connection;
  // A path that ends with "/" names a folder, however the rules tidied it.
  const auto name = request.path.ends_with('/') ? std::nullopt : remote_file_name(remote);
  if (!name) return std::unexpected(CloudErrorKind::InvalidRemotePath);
  auto found = ftp::ftp_find_entry(connection, std::nullopt, ftp::kListingByteLimit, request.cancelled, *name);
  if (!found) return std::unexpected(ftp_error_to_cloud(found.error(), request.cancelled));
  const std::optional<ftp::FtpListEntry>& entry = *found;
  // False for a missing entry as well as for folders and links, so the branches test for absence
  // first to report the right error.
  const bool regular = entry && entry->kind == ftp::FtpEntryKind::File;
  // Reads the entry, so call it only once the entry is known to exist. A missing or empty expected
  // revision skips the comparison; otherwise "1700000000" against a listed time of 1700000060
  // counts as changed.
  const auto changed = [&] {
    const auto& expected = request.expected_revision;
    return expected && !expected->empty() && *expected != ftp_revision(*entry);
  };
  const auto failed = [&](const ftp::FtpError& error) { return ftp_error_to_cloud(error, request.cancelled); };

  TransferOutput output;
  if (request.operation == TransferOperation::Download) {
    if (!entry) return std::unexpected(CloudErrorKind::RemoteUnavailable);
    if (!regular) return std::unexpected(CloudErrorKind::NotRegularFile);
    // The size is asked for first, so a file over the limit is refused before any of its bytes are
    // fetched.
    auto size = ftp::ftp_file_size(connection, *name);
    if (!size) return std::unexpected(failed(size.error()));
    if (*size > kMostFileBytes) return std::unexpected(CloudErrorKind::FileTooLarge);
    if (operation_cancelled(request.cancelled)) return std::unexpected(CloudErrorKind::Cancelled);
    auto bytes = ftp::ftp_download_to_memory(connection, *name, static_cast<std::size_t>(*size), request.cancelled);
    if (!bytes) return std::unexpected(failed(bytes.error()));
    // The revision was listed before the bytes were read. If the file is modified during the
    // download, a later upload compares against the older time instead of accepting the newer one
    // unseen.
    output.download = DownloadedFile{.bytes = std::move(*bytes), .revision = ftp_revision(*entry)};
  } else if (request.operation == TransferOperation::Create) {
    // Any entry of that name blocks the creation, a folder included. With no file to protect, the
    // content goes straight to its final name.
    if (entry) return std::unexpected(CloudErrorKind::NameExists);
    // Absent content is an error, but content of zero bytes is valid and creates an empty file.
    if (!request.content) return std::unexpected(CloudErrorKind::ProtocolFailed);
    if (request.content->size() > kMostFileBytes) return std::unexpected(CloudErrorKind::FileTooLarge);
    if (operation_cancelled(request.cancelled)) return std::unexpected(CloudErrorKind::Cancelled);
    std::size_t position = 0;
    auto sent =
        ftp::ftp_upload_from_memory(connection, *name, *request.content, position, kMostFileBytes, request.cancelled);
    if (!sent) return std::unexpected(failed(sent.error()));
  } else if (request.operation == TransferOperation::Upload) {
    if (!entry) return std::unexpected(CloudErrorKind::RemoteUnavailable);
    if (!regular) return std::unexpected(CloudErrorKind::NotRegularFile);
    if (changed()) return std::unexpected(CloudErrorKind::RemoteChanged);
    if (!request.content) return std::unexpected(CloudErrorKind::ProtocolFailed);
    if (request.content->size() > kMostFileBytes) return std::unexpected(CloudErrorKind::FileTooLarge);
    if (operation_cancelled(request.cancelled)) return std::unexpected(CloudErrorKind::Cancelled);
    if (auto replaced = replace_file(connection, *name, *request.content, request.cancelled); !replaced) {
      return std::unexpected(failed(replaced.error()));
    }
  } else if (request.operation == TransferOperation::Delete) {
    if (!entry) return std::unexpected(CloudErrorKind::RemoteUnavailable);
    // Links end here too, since only regular files are deleted.
    if (!regular) return std::unexpected(CloudErrorKind::FolderDeleteUnsupported);
    if (changed()) return std::unexpected(CloudErrorKind::RemoteChanged);
    if (auto deleted = ftp::ftp_delete_file(connection, *name); !deleted) {
      return std::unexpected(failed(deleted.error()));
    }
  } else {
    // List requests never come this way, as the caller handles them itself.
    return std::unexpected(CloudErrorKind::ProtocolFailed);
  }
  return output;
}

}  // namespace

ftp::FtpResult<std::uint64_t> ftp_replace_through_temporary(ftp::FtpConnection& connection, const std::string& name,
                                                            bool empty, const WholeUpload& send,
                                                            const ftp::CancelProbe& cancelled) {
  const std::string temporary = upload_temporary_name(name);
  bool taken = false;
  auto sent = send(temporary, taken);
  // The direct write is tried only when the server itself refused, no byte had gone and the caller
  // has not cancelled. Once bytes were taken, the failure concerns the transfer and not the name,
  // so it is returned. With empty content nothing is ever taken, which would make each refusal
  // look like one of the name.
  if (!sent && !taken && !empty && sent.error().kind() == ftp::FtpErrorKind::UnexpectedReply &&
      !operation_cancelled(cancelled)) {
    return send(name, taken);
  }
  if (!sent) return sent;
  // Each command's reply is read before the next is sent, or later replies would be matched to the
  // wrong command. RNFR must be answered with "pending" before RNTO makes sense.
  const auto renamed = [&]() -> ftp::FtpResult<void> {
    if (auto from = ftp::ftp_send_command(connection, ftp::FtpCommand::rename_from(temporary)); !from) return from;
    if (auto pending = ftp::ftp_read_reply(connection, ftp::ReplyStatus::RequestFilePending); !pending) {
      return std::unexpected(std::move(pending.error()));
    }
    if (auto to = ftp::ftp_send_command(connection, ftp::FtpCommand::rename_to(name)); !to) return to;
    if (auto done = ftp::ftp_read_reply(connection, ftp::ReplyStatus::RequestedFileActionOk); !done) {
      return std::unexpected(std::move(done.error()));
    }
    return {};
  }();
  if (renamed) return sent;
  // Only a refusal by the server leads to the direct write. After any other failure the connection
  // may be unusable, so nothing more is sent on it.
  if (renamed.error().kind() != ftp::FtpErrorKind::UnexpectedReply) return std::unexpected(renamed.error());
  (void)ftp::ftp_delete_file(connection, temporary);
  return send(name, taken);
}

std::string ftp_revision(const ftp::FtpListEntry& entry) { return std::to_string(entry.modified); }

ftp::FtpResult<void> ftp_list_cloud_entries(ftp::FtpConnection& connection, std::uint64_t limit,
                                            const ftp::CancelProbe& cancelled, std::string_view folder,
                                            std::vector<CloudEntry>& into) {
  // Stops at the first bad line or name, so a caller never takes a partly understood listing for a
  // whole one.
  const ftp::ListingConsumer collect = [&](ftp::ListingLine line) -> ftp::FtpResult<void> {
    if (!line) return std::unexpected(ftp::FtpError::invalid_syntax());
    // Skipped before the limit is tested, so these lines do not use up the allowance.
    if (line->name == "." || line->name == ".." || line->kind == ftp::FtpEntryKind::Symlink) return {};
    if (into.size() >= ftp::kMostListingEntries) return std::unexpected(ftp::FtpError::listing_limit());
    auto id = validate_remote_path(folder, line->name);
    if (!id) return std::unexpected(ftp::FtpError::invalid_syntax());
    // The id was built from the name before the name is moved away here. The revision is formed as
    // in ftp_revision, so one taken from a listing can be sent back as the expected revision of an
    // upload or delete.
    into.push_back(CloudEntry{.id = std::move(*id),
                              .name = std::move(line->name),
                              .folder = line->kind == ftp::FtpEntryKind::Directory,
                              .size = line->size,
                              .revision = std::to_string(line->modified),
                              .etag = {},
                              .mime = {},
                              .modified = {},
                              .parent = std::string(folder)});
    return {};
  };
  return ftp::ftp_list_folder(connection, std::nullopt, limit, cancelled, collect);
}

std::expected<TransferOutput, CloudError> run_ftp_cloud_operation(const TransferRequest& request) {
  // The root is normalised first because the path is checked against it. A bad root or path costs
  // no connection.
  auto root = normalize_remote_path(effective_root(request.connection));
  if (!root) return std::unexpected(std::move(root.error()));
  auto remote = validate_remote_path(*root, request.path);
  if (!remote) return std::unexpected(std::move(remote.error()));
  if (operation_cancelled(request.cancelled)) return std::unexpected(CloudErrorKind::Cancelled);

  // A session that fails on the way is closed without QUIT as it goes.
  auto session = open_ftp_session(request.connection, request.addresses, request.cancelled);
  if (!session) return std::unexpected(std::move(session.error()));
  const bool listing = request.operation == TransferOperation::List;
  // A listing works inside the folder itself, the other operations in the parent: for
  // "/srv/a/b.txt" that is "/srv/a".
  const std::string folder = listing ? *remote : remote_parent(*remote);
  auto anchor = enter_remote_folder(*session, *root, folder);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  // Where the walk ended, asked once more.
  auto here = ftp_current_folder(*session);
  if (!here) return std::unexpected(std::move(here.error()));
  // Compared with the anchor, which is the server's own name for the root, since the configured
  // root may be reported differently.
  if (!is_within_root(*anchor, *here)) return std::unexpected(CloudErrorKind::RootEscape);

  std::expected<TransferOutput, CloudError> output = TransferOutput{};
  if (listing) {
    // Ids are joined to the requested path and not to the folder the server reported, so they can
    // be used as paths in later requests.
    auto listed = ftp_list_cloud_entries(*session->connection, ftp::kListingByteLimit, request.cancelled, *remote,
                                         output->entries);
    if (!listed) return std::unexpected(ftp_error_to_cloud(listed.error(), request.cancelled));
  } else {
    output = on_file(*session, request, *remote);
    if (!output) return output;
  }
  // Reached only after success, when the replies are in step and QUIT can be answered properly.
  close_ftp_session(std::move(*session));
  return output;
}

}  // namespace brackmoor::cloud::transfer
