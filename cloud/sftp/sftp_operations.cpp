/*
 * Carries out one list, download, upload, create or delete per SSH session and hands back either
 * its output or the error of the first step that failed. The path is checked twice: as text
 * against the normalized root before connecting, then again in the form the server resolves it to,
 * so that a link in a folder on the way cannot carry the operation outside the root. A replace
 * that stopped midway is settled between those two checks, since it decides whether the target is
 * there at all. The SFTP channel lives only as long as the work on it and is shut down before the
 * session's disconnect. The request's cancel probe is asked between steps and inside the read and
 * listing loops.
 */
#include "cloud/sftp/sftp_operations.h"

#include "cloud/ftp/ftp_listing.h"
#include "cloud/rules/remote_path.h"
#include "cloud/sftp/sftp_handles.h"
#include "cloud/sftp/sftp_replace.h"
#include "cloud/sftp/ssh_session.h"
#include "cloud/transfer/ftp_session.h"
#include "common/text/ids.h"
#include "common/text/text.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <utility>
#include <vector>

namespace brackmoor::cloud::sftp {

namespace {

using transfer::kMostFileBytes;
using transfer::TransferOperation;
using transfer::TransferOutput;
using transfer::TransferRequest;

// A listed name's last segment, as a path's file name is read: "/"
// separated, empty and "." segments passed over; none when nothing or ".."
// is left.
std::optional<std::string_view> listed_file_name(std::string_view name) {
  // Works from the end: "a/b/./" gives an empty segment, then ".", then returns "b". "/" and "."
  // run out and give none, and "a/.." gives none rather than "a". The result is a view into the
  // caller's text.
  while (!name.empty()) {
    const std::size_t slash = name.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    // Cut before the segment is judged, so that each `continue` goes on with a shorter text and
    // the loop ends.
    name = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
    if (last.empty() || last == ".") continue;
    if (last == "..") return std::nullopt;
    return last;
  }
  return std::nullopt;
}

// The whole file, 8 KiB a request, within 25 MiB.
SftpResult<std::string> read_remote_file(const SftpHandle& file, std::uint64_t expected_size,
                                         const ftp::CancelProbe& cancelled) {
  std::string bytes;
  // The size is the server's word and only a hint for the reservation, capped so that a huge value
  // cannot reserve more than the limit. The check in the loop is what holds the limit.
  bytes.reserve(static_cast<std::size_t>(std::min(expected_size, kMostFileBytes)));
  char piece[kSftpPiece];
  for (;;) {
    if (sftp_cancelled(cancelled)) return sftp_fail(CloudErrorKind::Cancelled);
    const ssize_t got = ::libssh2_sftp_read(file.get(), piece, sizeof piece);
    if (got < 0) return sftp_fail(CloudErrorKind::ProtocolFailed);
    // A read may return fewer bytes than asked for; only 0 means the end of the file.
    if (got == 0) return bytes;
    // Tested before appending, so `bytes` never exceeds the limit; a file of exactly
    // kMostFileBytes still passes.
    if (bytes.size() + static_cast<std::size_t>(got) > kMostFileBytes) return sftp_fail(CloudErrorKind::FileTooLarge);
    bytes.append(piece, static_cast<std::size_t>(got));
  }
}

// The entries of the folder `target` (the request's `folder`), in the
// server's order, each with the listed folder as its parent.
SftpResult<std::vector<CloudEntry>> list_remote_folder(const SftpChannel& sftp, const std::string& target,
                                                       const std::string& folder, const ftp::CancelProbe& cancelled) {
  SftpHandle directory = sftp_open(sftp, target, 0, 0, LIBSSH2_SFTP_OPENDIR);
  if (!directory) return sftp_fail(CloudErrorKind::SftpConnectFailed);
  std::vector<CloudEntry> entries;
  // One buffer serves all entries, so `name` below is valid only until the next readdir; what is
  // kept of it is copied.
  std::string buffer(kSftpNameBuffer, '\0');
  std::uint64_t spent = 0;
  for (;;) {
    if (sftp_cancelled(cancelled)) return sftp_fail(CloudErrorKind::Cancelled);
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    const int length =
        ::libssh2_sftp_readdir_ex(directory.get(), buffer.data(), buffer.size(), nullptr, 0, &attributes);
    if (length == 0) break;
    if (length < 0) return sftp_fail(CloudErrorKind::SftpConnectFailed);
    const auto name = listed_file_name(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
    // Such names are passed over without failing the listing; "." and ".." drop out here as well.
    if (!name || !common::text::is_valid_utf8(*name)) continue;
    const RemoteFacts facts = remote_facts(attributes);
    // Links are left out, in line with on_sftp_session, which refuses a path that is one. An entry
    // sent without permissions has kind Unknown and stays, listed as a file.
    if (facts.kind() == RemoteKind::Symlink) continue;
    const std::uint64_t cost = name->size() + kSftpEntryOverhead;
    // An addition that stops at the maximum: `spent` is above max - cost exactly when spent + cost
    // would wrap to a small number and slip under the limit.
    spent = spent > std::numeric_limits<std::uint64_t>::max() - cost ? std::numeric_limits<std::uint64_t>::max()
                                                                     : spent + cost;
    // Going over either limit fails the whole listing, so a caller never takes a shortened list
    // for a full one. Entries skipped above count towards neither.
    if (entries.size() >= ftp::kMostListingEntries || spent > ftp::kListingByteLimit) {
      return sftp_fail(CloudErrorKind::FileTooLarge);
    }
    // Built on the folder as requested, not on the resolved `target`, so the ids stay in the terms
    // of the request's paths. Unlike the skipped names, one refused here ends the listing with its
    // error.
    auto id = validate_remote_path(folder, *name);
    if (!id) return std::unexpected(std::move(id.error()));
    entries.push_back(CloudEntry{.id = std::move(*id),
                                 .name = std::string(*name),
                                 .folder = facts.kind() == RemoteKind::Directory,
                                 .size = facts.size.value_or(0),
                                 .revision = sftp_revision(facts.modified),
                                 .etag = {},
                                 .mime = {},
                                 .modified = {},
                                 .parent = folder});
  }
  (void)directory.close();
  return entries;
}

// The operation on the target the server resolved inside the root.
SftpResult<TransferOutput> on_remote_target(LIBSSH2_SESSION* session, const SftpChannel& sftp,
                                            const TransferRequest& request, const std::string& path,
                                            const std::string& target) {
  const auto& cancelled = request.cancelled;
  const auto& operation = request.operation;
  const auto& expected = request.expected_revision;
  // Filled only by a listing or a download; the other operations return it as it is to mean
  // success.
  TransferOutput output;
  if (operation == TransferOperation::List) {
    auto entries = list_remote_folder(sftp, target, path, cancelled);
    if (!entries) return std::unexpected(std::move(entries.error()));
    output.entries = std::move(*entries);
  } else if (operation == TransferOperation::Download) {
    const auto facts = sftp_lstat(sftp, target);
    if (!facts) return sftp_fail(CloudErrorKind::RemoteUnavailable);
    // Also refuses a file whose permissions the server did not send, as its kind is Unknown.
    if (facts->kind() != RemoteKind::Regular) return sftp_fail(CloudErrorKind::NotRegularFile);
    // A size that was not sent counts as 0 and passes; the limit then rests on read_remote_file
    // alone.
    const std::uint64_t size = facts->size.value_or(0);
    if (size > kMostFileBytes) return sftp_fail(CloudErrorKind::FileTooLarge);
    // Taken from the attributes read before the content. If the file is written to meanwhile, the
    // download carries the older revision, and a later comparison can notice the change.
    std::string revision = sftp_revision(facts->modified);
    SftpHandle file = sftp_open_file(sftp, target, LIBSSH2_FXF_READ, kSftpFileMode);
    if (!file) return sftp_fail(CloudErrorKind::RemoteUnavailable);
    auto bytes = read_remote_file(file, size, cancelled);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    (void)file.close();
    output.download = transfer::DownloadedFile{.bytes = std::move(*bytes), .revision = std::move(revision)};
  } else if (operation == TransferOperation::Upload) {
    // An upload only replaces: a target that is not there is an error, not a reason to create it.
    const auto facts = sftp_lstat(sftp, target);
    if (!facts) return sftp_fail(CloudErrorKind::RemoteUnavailable);
    if (facts->kind() != RemoteKind::Regular) return sftp_fail(CloudErrorKind::NotRegularFile);
    if (expected && remote_revision_changed(facts->modified, *expected)) {
      return sftp_fail(CloudErrorKind::RemoteChanged);
    }
    if (!request.content) return sftp_fail(CloudErrorKind::ProtocolFailed);
    if (request.content->size() > kMostFileBytes) return sftp_fail(CloudErrorKind::FileTooLarge);
    if (sftp_cancelled(cancelled)) return sftp_fail(CloudErrorKind::Cancelled);
    if (auto replaced = replace_remote_file(sftp, session, target, *facts, *request.content, cancelled); !replaced) {
      return std::unexpected(std::move(replaced.error()));
    }
  } else if (operation == TransferOperation::Create) {
    // Whatever already has the name, a folder included, ends the create.
    if (sftp_lstat(sftp, target)) return sftp_fail(CloudErrorKind::NameExists);
    if (!request.content) return sftp_fail(CloudErrorKind::ProtocolFailed);
    if (request.content->size() > kMostFileBytes) return sftp_fail(CloudErrorKind::FileTooLarge);
    if (sftp_cancelled(cancelled)) return sftp_fail(CloudErrorKind::Cancelled);
    // LIBSSH2_FXF_EXCL has the server refuse a file that appeared after the check above, so it is
    // not overwritten.
    if (auto created = write_whole_file(sftp, target, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL,
                                        kSftpCreatedMode, *request.content, CloudErrorKind::NameExists, cancelled);
        !created) {
      return std::unexpected(std::move(created.error()));
    }
  } else if (operation == TransferOperation::Delete) {
    const auto facts = sftp_lstat(sftp, target);
    if (!facts) return sftp_fail(CloudErrorKind::RemoteUnavailable);
    // Folders, and anything else not known to be a regular file, stop here before the unlink.
    if (facts->kind() != RemoteKind::Regular) return sftp_fail(CloudErrorKind::FolderDeleteUnsupported);
    if (expected && remote_revision_changed(facts->modified, *expected)) {
      return sftp_fail(CloudErrorKind::RemoteChanged);
    }
    if (sftp_cancelled(cancelled)) return sftp_fail(CloudErrorKind::Cancelled);
    if (::libssh2_sftp_unlink_ex(sftp.get(), target.data(), sftp_length(target)) != 0) {
      return sftp_fail(CloudErrorKind::ProtocolFailed);
    }
  } else {
    return sftp_fail(CloudErrorKind::ProtocolFailed);
  }
  return output;
}

// A replace of the file at `path` that stopped between its two renames is
// settled before anything else is done to it, the backup known by the
// revision the file had then. Nothing is touched where the server does not
// resolve the file's folder inside the root: the operation then fails on
// its own.
SftpResult<void> settle_beside(const SftpChannel& sftp, const std::string& real_root, const std::string& path,
                               std::string_view revision) {
  // The folder is resolved, not the file: between the two renames there may be no file at `path`
  // for the server to resolve.
  const auto parent_bytes = sftp_realpath(sftp, remote_parent(path));
  if (!parent_bytes) return {};
  const auto parent = remote_path_from_bytes(*parent_bytes);
  const auto name = transfer::remote_file_name(path);
  if (!parent || !name || !is_within_root(real_root, *parent)) return {};
  return settle_left_backup(sftp, sftp_join(*parent, *name), revision);
}

// Starts SFTP on the session, resolves the root and the target on the
// server, checks the one inside the other, and runs the operation.
SftpResult<TransferOutput> on_sftp_session(const SshConnection& connection, const TransferRequest& request,
                                           const std::string& root, const std::string& path) {
  const SftpChannel sftp(::libssh2_sftp_init(connection.session()));
  if (sftp.get() == nullptr) return sftp_fail(CloudErrorKind::SftpConnectFailed);
  // The root is resolved too, so that like is compared with like. If "/data" links to "/srv/data",
  // the file "/data/a" resolves to "/srv/data/a", which lies inside the resolved root but not
  // under "/data".
  const auto real_root_bytes = sftp_realpath(sftp, root);
  if (!real_root_bytes) return sftp_fail(CloudErrorKind::SftpConnectFailed);
  auto real_root = remote_path_from_bytes(*real_root_bytes);
  if (!real_root) return std::unexpected(std::move(real_root.error()));
  // Only a read, a replace and a delete of a linked file carry the revision
  // that tells the backup of a stopped replace from a user's file of that name.
  const bool on_linked_file = request.operation == TransferOperation::Download ||
                              request.operation == TransferOperation::Upload ||
                              request.operation == TransferOperation::Delete;
  // Has to come before the target is looked up: a file still moved aside by a stopped replace
  // would be reported as unavailable. Without an expected revision nothing is settled.
  if (on_linked_file && request.expected_revision) {
    if (auto settled = settle_beside(sftp, *real_root, path, *request.expected_revision); !settled) {
      return std::unexpected(std::move(settled.error()));
    }
  }

  std::string target;
  // A file to be created cannot be resolved yet, so its folder is, and the name is added: for
  // "/data/in/a.txt", with the folder resolving to "/srv/in", the target is "/srv/in/a.txt".
  if (request.operation == TransferOperation::Create) {
    const auto parent_bytes = sftp_realpath(sftp, remote_parent(path));
    if (!parent_bytes) return sftp_fail(CloudErrorKind::SftpConnectFailed);
    auto parent = remote_path_from_bytes(*parent_bytes);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!is_within_root(*real_root, *parent)) return sftp_fail(CloudErrorKind::RootEscape);
    const auto name = transfer::remote_file_name(path);
    if (!name) return sftp_fail(CloudErrorKind::InvalidRemotePath);
    target = sftp_join(*parent, *name);
  } else {
    // Looked at before resolving, since the resolved path would no longer show that the last
    // segment was a link.
    const auto facts = sftp_lstat(sftp, path);
    if (!facts || facts->kind() == RemoteKind::Symlink) return sftp_fail(CloudErrorKind::RemoteUnavailable);
    const auto canonical_bytes = sftp_realpath(sftp, path);
    if (!canonical_bytes) return sftp_fail(CloudErrorKind::RemoteUnavailable);
    auto canonical = remote_path_from_bytes(*canonical_bytes);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    if (!is_within_root(*real_root, *canonical)) return sftp_fail(CloudErrorKind::RootEscape);
    target = std::move(*canonical);
  }
  if (sftp_cancelled(request.cancelled)) return sftp_fail(CloudErrorKind::Cancelled);
  return on_remote_target(connection.session(), sftp, request, path, target);
}

}  // namespace

// A missing time gives "0", the same revision as a time of 0.
std::string sftp_revision(std::optional<std::uint64_t> modified) { return std::to_string(modified.value_or(0)); }

// An empty `expected` never counts as changed. Otherwise the texts are compared: a time of
// 1700000000 matches "1700000000", while a missing time gives "0" and differs from it.
bool remote_revision_changed(std::optional<std::uint64_t> modified, std::string_view expected) {
  return !expected.empty() && sftp_revision(modified) != expected;
}

// Both path checks and the first cancel probe come before connecting, so a request they turn down
// opens no session.
std::expected<TransferOutput, CloudError> run_sftp_cloud_operation(const TransferRequest& request) {
  auto root = normalize_remote_path(effective_root(request.connection));
  if (!root) return std::unexpected(std::move(root.error()));
  auto path = validate_remote_path(*root, request.path);
  if (!path) return std::unexpected(std::move(path.error()));
  if (sftp_cancelled(request.cancelled)) return sftp_fail(CloudErrorKind::Cancelled);

  // A host key that changed since it was trusted is reported with the key
  // now seen, so that the user can look at it and trust it again.
  auto connection = open_ssh_session(request.connection, request.addresses, request.cancelled, true);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto output = on_sftp_session(*connection, request, *root, *path);
  // On failure the connection is left to its destructor, without the closing description.
  if (!output) return output;
  // Asked once more after the work, so a cancel that arrives by now takes the place of the
  // finished output.
  if (sftp_cancelled(request.cancelled)) return sftp_fail(CloudErrorKind::Cancelled);
  connection->disconnect(kSftpDoneDescription);
  return output;
}

}  // namespace brackmoor::cloud::sftp
