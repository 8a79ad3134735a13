#include "cloud/secret/ssh_secret_action.h"

#include "cloud/rules/remote_path.h"
#include "cloud/secret/piece_copy.h"
#include "cloud/secret/secret_results.h"
#include "cloud/secret/ssh_command.h"
#include "cloud/sftp/sftp_handles.h"
#include "cloud/sftp/sftp_replace.h"
#include "cloud/sftp/ssh_session.h"
#include "cloud/transfer/ftp_session.h"
#include "common/text/text.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace brackmoor::cloud::secret {

namespace {

using SecretResult = std::expected<boost::json::object, CloudError>;
using sftp::SftpChannel;
using sftp::SftpHandle;

bool ssh_secret_cancelled(const ftp::CancelProbe& cancelled) { return cancelled && cancelled(); }

// A remote step that failed: a cancelled action broke because its socket
// was shut down.
std::unexpected<CloudError> ssh_secret_failure(CloudErrorKind kind, const ftp::CancelProbe& cancelled) {
  return std::unexpected(CloudError(ssh_secret_cancelled(cancelled) ? CloudErrorKind::Cancelled : kind));
}

std::unexpected<CloudError> ssh_secret_storage_failure() {
  return std::unexpected(CloudError::io(std::make_error_code(std::errc::io_error)));
}

// The remote file into the local one.
std::expected<std::uint64_t, CloudError> copy_remote_to_local(const SftpHandle& remote, int local, std::uint64_t limit,
                                                              const ftp::CancelProbe& cancelled) {
  const PieceSource source = [&remote](std::span<char> into) -> std::expected<std::size_t, CloudError> {
    const ssize_t got = ::libssh2_sftp_read(remote.get(), into.data(), into.size());
    if (got < 0) return ssh_secret_storage_failure();
    return static_cast<std::size_t>(got);
  };
  const PieceSink sink = [local](std::string_view piece) { return write_local_piece(local, piece); };
  return copy_in_pieces(source, sink, limit, cancelled);
}

// The local file into the remote one.
std::expected<std::uint64_t, CloudError> copy_local_to_remote(int local, const SftpHandle& remote, std::uint64_t limit,
                                                              const ftp::CancelProbe& cancelled) {
  const PieceSource source = [local](std::span<char> into) { return read_local_piece(local, into); };
  const PieceSink sink = [&remote](std::string_view piece) -> std::expected<void, CloudError> {
    while (!piece.empty()) {
      const ssize_t sent = ::libssh2_sftp_write(remote.get(), piece.data(), piece.size());
      if (sent <= 0) return ssh_secret_storage_failure();
      piece.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
  };
  return copy_in_pieces(source, sink, limit, cancelled);
}

// The name a listed entry is shown with: its last "/" segment, empty when
// that is missing or not UTF-8; none for "." and "..", which are left out.
std::optional<std::string_view> secret_listed_name(std::string_view listed) {
  const std::size_t slash = listed.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? listed : listed.substr(slash + 1);
  if (!common::text::is_valid_utf8(last)) return std::string_view();
  if (last == "." || last == "..") return std::nullopt;
  return last;
}

SecretEntryType secret_entry_type(const sftp::RemoteFacts& facts) {
  switch (facts.kind()) {
    case sftp::RemoteKind::Directory:
      return SecretEntryType::Directory;
    case sftp::RemoteKind::Symlink:
      return SecretEntryType::Symlink;
    default:
      return SecretEntryType::File;
  }
}

SecretResult list_secret_folder(const SftpChannel& sftp, const std::string& target, const ftp::CancelProbe& cancelled) {
  SftpHandle folder = sftp::sftp_open(sftp, target, 0, 0, LIBSSH2_SFTP_OPENDIR);
  if (!folder) return ssh_secret_failure(CloudErrorKind::SftpConnectFailed, cancelled);
  boost::json::array entries;
  bool truncated = false;
  std::string buffer(sftp::kSftpNameBuffer, '\0');
  for (;;) {
    if (ssh_secret_cancelled(cancelled)) return std::unexpected(CloudErrorKind::Cancelled);
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    const int length = ::libssh2_sftp_readdir_ex(folder.get(), buffer.data(), buffer.size(), nullptr, 0, &attributes);
    if (length == 0) break;
    if (length < 0) return ssh_secret_failure(CloudErrorKind::SftpConnectFailed, cancelled);
    const auto name = secret_listed_name(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
    if (!name) continue;
    if (entries.size() == kMostSecretListEntries) {
      truncated = true;
      break;
    }
    const sftp::RemoteFacts facts = sftp::remote_facts(attributes);
    entries.emplace_back(secret_entry_json(*name, facts.size, secret_entry_type(facts)));
  }
  (void)folder.close();
  return secret_list_result(std::move(entries), truncated);
}

SecretResult download_secret_file(const SftpChannel& sftp, const std::string& target,
                                  const SecretTransferRequest& request, const ftp::CancelProbe& cancelled) {
  SftpHandle remote = sftp::sftp_open_file(sftp, target, LIBSSH2_FXF_READ, sftp::kSftpFileMode);
  if (!remote) return ssh_secret_failure(CloudErrorKind::SftpConnectFailed, cancelled);
  LIBSSH2_SFTP_ATTRIBUTES attributes{};
  if (::libssh2_sftp_fstat_ex(remote.get(), &attributes, 0) != 0) {
    return ssh_secret_failure(CloudErrorKind::SftpConnectFailed, cancelled);
  }
  const auto size = sftp::remote_facts(attributes).size;
  if (size && *size > request.byte_limit) return std::unexpected(CloudError::transfer_limit(request.byte_limit));
  if (!request.local_file) return std::unexpected(CloudErrorKind::NotRegularFile);
  auto copied = copy_remote_to_local(remote, request.local_file.get(), request.byte_limit, cancelled);
  if (!copied) return std::unexpected(std::move(copied.error()));
  (void)remote.close();
  return secret_copy_result(request.remote_path, *copied);
}

// The local file written over `path` as it is opened with `flags`.
SecretResult write_secret_file(const SftpChannel& sftp, const std::string& path, unsigned long flags,
                               const SecretTransferRequest& request, const ftp::CancelProbe& cancelled) {
  SftpHandle remote = sftp::sftp_open_file(sftp, path, flags, sftp::kSftpCreatedMode);
  if (!remote) return ssh_secret_failure(CloudErrorKind::SftpConnectFailed, cancelled);
  auto copied = copy_local_to_remote(request.local_file.get(), remote, request.byte_limit, cancelled);
  if (!copied) return std::unexpected(std::move(copied.error()));
  // The server confirms the last write with the close.
  if (!remote.close()) return ssh_secret_storage_failure();
  return secret_copy_result(request.remote_path, *copied);
}

// Uploads through a fresh name beside the target, put under the target's
// name at the end as a storage replace does (the overwriting rename, a
// plain one, or two renames through the backup name), so that a transfer
// that stops at any moment leaves the target whole, old or new. A server
// that allows none of these has the fresh name removed and the target
// written in place, from the start of the local file again; so does a
// folder where no fresh name can be made. Only a regular file is replaced.
// A backup that a stopped replace left beside the target is not touched:
// nothing tells it from a user's file of that name, and it keeps the old
// content beside the new.
SecretResult upload_secret_file(const sftp::SshConnection& connection, const SftpChannel& sftp,
                                const std::string& target, const SecretTransferRequest& request,
                                const ftp::CancelProbe& cancelled) {
  if (!request.local_file) return std::unexpected(CloudErrorKind::NotRegularFile);
  const auto size = local_file_size(request.local_file.get());
  if (!size) return std::unexpected(std::move(size.error()));
  if (*size > request.byte_limit) return std::unexpected(CloudError::transfer_limit(request.byte_limit));
  // A file that is there keeps its permissions in the copy that replaces it.
  const std::optional<sftp::RemoteFacts> existing = sftp::sftp_lstat(sftp, target);
  if (existing && existing->kind() != sftp::RemoteKind::Regular) {
    return std::unexpected(CloudErrorKind::NotRegularFile);
  }
  const long mode = sftp::replacement_mode(existing, sftp::kSftpCreatedMode);
  const auto name = transfer::remote_file_name(target);
  if (!name) return std::unexpected(CloudErrorKind::InvalidRemotePath);
  const std::string temporary = sftp::sftp_join(remote_parent(target), transfer::upload_temporary_name(*name));
  constexpr unsigned long kInPlace = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC;
  const auto from_the_start = [&]() -> SecretResult {
    if (::lseek(request.local_file.get(), 0, SEEK_SET) != 0) return ssh_secret_storage_failure();
    return write_secret_file(sftp, target, kInPlace, request, cancelled);
  };
  const auto forget_temporary = [&] {
    (void)::libssh2_sftp_unlink_ex(sftp.get(), temporary.data(), sftp::sftp_length(temporary));
  };

  SftpHandle staged =
      sftp::sftp_open_file(sftp, temporary, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL, mode);
  if (!staged) {
    if (ssh_secret_cancelled(cancelled)) return std::unexpected(CloudErrorKind::Cancelled);
    return from_the_start();
  }
  auto copied = copy_local_to_remote(request.local_file.get(), staged, request.byte_limit, cancelled);
  if (!copied || !staged.close()) {
    // A session that still works takes the half-written file away.
    if (!ssh_secret_cancelled(cancelled)) forget_temporary();
    if (!copied) return std::unexpected(std::move(copied.error()));
    return ssh_secret_storage_failure();
  }
  if (ssh_secret_cancelled(cancelled)) return std::unexpected(CloudErrorKind::Cancelled);
  // A new name takes the plain rename; an existing file the ways of a replace.
  const auto placed = sftp::rename_over_file(sftp, existing ? connection.session() : nullptr, temporary, target);
  if (!placed) return ssh_secret_failure(placed.error().kind(), cancelled);
  if (*placed) return secret_copy_result(request.remote_path, *copied);
  if (ssh_secret_cancelled(cancelled)) return std::unexpected(CloudErrorKind::Cancelled);
  return from_the_start();
}

// The server's own path of the request's target: its canonical form, or
// for an upload to a name that is not there yet, the canonical form of the
// folder with the name after it.
std::expected<std::string, CloudError> resolve_secret_target(const SftpChannel& sftp,
                                                             const SecretTransferRequest& request,
                                                             const ftp::CancelProbe& cancelled) {
  auto resolved = sftp::sftp_resolve(sftp, request.remote_path);
  if (resolved) return std::move(*resolved);
  const bool missing = resolved.error() == LIBSSH2_ERROR_SFTP_PROTOCOL &&
                       ::libssh2_sftp_last_error(sftp.get()) == LIBSSH2_FX_NO_SUCH_FILE;
  if (request.operation != SecretOperation::Upload || !missing) {
    return ssh_secret_failure(CloudErrorKind::RemoteUnavailable, cancelled);
  }
  const auto parent = sftp::sftp_realpath(sftp, remote_parent(request.remote_path));
  if (!parent) return ssh_secret_failure(CloudErrorKind::SftpConnectFailed, cancelled);
  const auto name = transfer::remote_file_name(request.remote_path);
  if (!name) return std::unexpected(CloudErrorKind::InvalidRemotePath);
  return sftp::sftp_join(*parent, *name);
}

// Starts SFTP, resolves the root and the target on the server, checks the
// one inside the other and runs the operation on the target.
SecretResult on_secret_sftp(const sftp::SshConnection& connection, const CloudConfig& config,
                            const SecretTransferRequest& request, const ftp::CancelProbe& cancelled) {
  const SftpChannel sftp(::libssh2_sftp_init(connection.session()));
  if (sftp.get() == nullptr) return ssh_secret_failure(CloudErrorKind::SftpConnectFailed, cancelled);
  const auto root_bytes = sftp::sftp_realpath(sftp, effective_root(config));
  if (!root_bytes) return ssh_secret_failure(CloudErrorKind::SftpConnectFailed, cancelled);
  const auto root = remote_path_from_bytes(*root_bytes);
  if (!root) return std::unexpected(root.error());
  const auto target = resolve_secret_target(sftp, request, cancelled);
  if (!target) return std::unexpected(target.error());
  const auto checked = remote_path_from_bytes(*target);
  if (!checked) return std::unexpected(checked.error());
  if (!is_within_root(*root, *checked)) return std::unexpected(CloudErrorKind::RootEscape);

  if (request.operation == SecretOperation::Download) return download_secret_file(sftp, *target, request, cancelled);
  if (request.operation == SecretOperation::Upload)
    return upload_secret_file(connection, sftp, *target, request, cancelled);
  if (request.operation == SecretOperation::List) return list_secret_folder(sftp, *target, cancelled);
  return std::unexpected(CloudErrorKind::InvalidRemotePath);
}

SecretResult on_secret_ssh_session(const sftp::SshConnection& connection, const CloudConfig& config,
                                   const SecretTransferRequest& request, const ftp::CancelProbe& cancelled) {
  if (request.operation == SecretOperation::Test) {
    boost::json::object result;
    result["message"] = kSshTestMessage;
    result["fingerprint"] = config.fingerprint;
    return result;
  }
  if (request.operation == SecretOperation::Exec) return run_ssh_command(connection, request.command, cancelled);
  return on_secret_sftp(connection, config, request, cancelled);
}

}  // namespace

SecretResult run_ssh_secret_action(const CloudConfig& connection, SecretTransferRequest request,
                                   const ftp::CancelProbe& cancelled, std::span<const ftp::SocketAddress> addresses) {
  // An unknown or changed host key is reported with the key now seen, for
  // the user to look at and trust; the password goes only to the pinned one.
  auto session = sftp::open_ssh_session(connection, addresses, cancelled, true);
  if (!session) return std::unexpected(std::move(session.error()));
  auto result = on_secret_ssh_session(*session, connection, request, cancelled);
  if (!result) return result;
  if (ssh_secret_cancelled(cancelled)) return std::unexpected(CloudErrorKind::Cancelled);
  return result;
}

}  // namespace brackmoor::cloud::secret
