// The replace of an existing remote file over SFTP. At every moment the
// server holds the old content or the new one under the file's name, or,
// only between the two renames of a server that renames onto no existing
// name, the old content under the backup name beside it, which the next
// read, replace or delete of that file puts back (or removes, once the new
// content is in place) before anything else. OpenSSH's overwriting rename
// is sent where the server offers it; libssh2 knows no extended request, so
// they go over a second SFTP channel of the session spoken here. Internal to the SFTP
// transfers, as sftp_handles.h is.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/ftp/ftp_transfer.h"
#include "cloud/sftp/sftp_handles.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::cloud::sftp {

template <class T>
using SftpResult = std::expected<T, CloudError>;

/// Whether the operation's probe says it was cancelled.
inline bool sftp_cancelled(const ftp::CancelProbe& cancelled) { return cancelled && cancelled(); }

/// A failure of `kind`.
inline std::unexpected<CloudError> sftp_fail(CloudErrorKind kind) { return std::unexpected(CloudError(kind)); }

/// OpenSSH's rename that replaces an existing name in one step, and the
/// version of it this client speaks.
inline constexpr std::string_view kPosixRenameExtension = "posix-rename@openssh.com";
inline constexpr std::string_view kPosixRenameVersion = "1";
/// What a file's backup name adds to its name (after a leading ".").
inline constexpr std::string_view kSftpBackupSuffix = ".upload-backup";
/// The longest packet read on the extension channel.
inline constexpr std::size_t kSftpExtensionPacketLimit = 65'536;

/// How a replace put the new content under the file's name.
enum class ReplaceWay {
  PosixRename,  // the extension, over the old file
  Rename,       // a plain rename the server let replace the old file
  TwoRenames,   // old file to the backup name, new one to the name, backup removed
  InPlace,      // the old file truncated and written again
};

/// The (name, data) pairs a version packet (its type byte first, without
/// the length) names after the version; none when it is no version packet
/// or is cut short.
std::optional<std::vector<std::pair<std::string, std::string>>> sftp_version_extensions(std::string_view packet);

/// Whether `extensions` offer the overwriting rename in the version spoken here.
bool offers_posix_rename(const std::vector<std::pair<std::string, std::string>>& extensions);

/// A second SFTP subsystem on the session: what the server offered in its
/// version packet, and the overwriting rename. Blocking, as the session is.
class SftpExtensionChannel {
 public:
  /// None when the server opens no second channel or no SFTP on it, or
  /// answers that with something else than a version packet.
  static std::unique_ptr<SftpExtensionChannel> open(LIBSSH2_SESSION* session);
  SftpExtensionChannel(const SftpExtensionChannel&) = delete;
  SftpExtensionChannel& operator=(const SftpExtensionChannel&) = delete;
  ~SftpExtensionChannel();

  bool offers_posix_rename() const { return offers_posix_rename_; }
  /// The status code the server answered a posix-rename of `from` onto
  /// `to` with (0 when it renamed); none when the channel broke or the
  /// answer was no status of that request.
  std::optional<std::uint32_t> posix_rename(std::string_view from, std::string_view to);

 private:
  SftpExtensionChannel(LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel) : session_(session), channel_(channel) {}
  bool send(const std::string& packet);
  std::optional<std::string> receive();

  LIBSSH2_SESSION* session_;
  LIBSSH2_CHANNEL* channel_;
  std::uint32_t next_id_ = 1;
  bool offers_posix_rename_ = false;
};

/// The attributes of `path` itself, a final link not followed.
std::optional<RemoteFacts> sftp_lstat(const SftpChannel& sftp, std::string_view path);

/// The backup name beside `target`: "." + its name + ".upload-backup".
std::string sftp_backup_path(std::string_view target);

/// Opens `path` with `flags` and `mode`, writes `content` in pieces of at
/// most 8 KiB and closes it; `refused` when it cannot be opened,
/// ProtocolFailed when a write or the close fails.
SftpResult<void> write_whole_file(const SftpChannel& sftp, std::string_view path, unsigned long flags, long mode,
                                  std::string_view content, CloudErrorKind refused, const ftp::CancelProbe& cancelled);

/// Replaces the regular file `target` with `content`. The content goes to
/// a fresh name beside it, then under the file's name by the first way the
/// server allows: the overwriting rename where the server offers it (asked
/// on a second channel of `session` once the copy is complete; nullptr:
/// not asked), a plain rename, the two renames through the backup name; a
/// server that allows none of them, or a folder where no temporary file can
/// be made, has the file written in place. A backup name that is taken
/// refuses the replace (ProtocolFailed) where the two renames are the way
/// left, the file untouched.
SftpResult<ReplaceWay> replace_remote_file(const SftpChannel& sftp, LIBSSH2_SESSION* session, const std::string& target,
                                           const RemoteFacts& facts, std::string_view content,
                                           const ftp::CancelProbe& cancelled);

/// Puts the complete file `temporary` under the name of `target`, a
/// regular file or none (NotRegularFile for anything else, nothing
/// renamed), by the first way the server allows: the overwriting rename
/// where the server offers it (asked on a second channel of `session`
/// opened here; nullptr: not asked), a plain rename, the two renames
/// through the backup name (ProtocolFailed when that name is taken or
/// cannot be looked at); none when it allows none of them. `temporary` is
/// removed unless it was put under the name.
SftpResult<std::optional<ReplaceWay>> rename_over_file(const SftpChannel& sftp, LIBSSH2_SESSION* session,
                                                       const std::string& temporary, const std::string& target);

/// What a replace stopped between its two renames left beside `target` (a
/// name the server resolved, in the connection's root). A rename keeps the
/// file's modification time, so the replace's own backup has `revision`,
/// the one the file had when the replace began: such a regular file under
/// the backup name is put back under the name when the file is missing,
/// and removed when it is there (a removal the server refuses fails
/// nothing). Anything else under that name, and everything when `revision`
/// is empty, is left alone. ProtocolFailed when putting back fails or the
/// file cannot be looked at.
SftpResult<void> settle_left_backup(const SftpChannel& sftp, const std::string& target, std::string_view revision);

}  // namespace brackmoor::cloud::sftp
