// The libssh2 SFTP pieces that the operations over an SSH session share:
// the SFTP subsystem and its file and directory handles as owners that close
// them, the attributes of a remote file as facts, and the server's own
// resolution of a path. Internal to the SFTP transfers of the cloud layer:
// it is the one header besides their sources that includes libssh2's, and
// no public header includes it.
#pragma once

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brackmoor::cloud::sftp {

/// The server's answers to a realpath and the names of a listing are read
/// into buffers of these sizes.
inline constexpr std::size_t kSftpPathBuffer = 16'384;
inline constexpr std::size_t kSftpNameBuffer = 65'536;
/// The modes files are opened with: a replaced or read file, a created one.
inline constexpr long kSftpFileMode = 0644;
inline constexpr long kSftpCreatedMode = 0600;
/// The permission bits a file's copy that replaces it takes from it.
inline constexpr unsigned long kSftpPermissionBits = 0777;

/// libssh2 takes lengths as unsigned int; a longer text is cut, never read past.
inline unsigned int sftp_length(std::string_view text) {
  return static_cast<unsigned int>(std::min<std::size_t>(text.size(), UINT_MAX));
}

enum class RemoteKind { Unknown, Directory, Regular, Symlink, Other };

/// What the server's attributes say of one file.
struct RemoteFacts {
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> modified;
  std::optional<unsigned long> permissions;

  RemoteKind kind() const {
    if (!permissions) return RemoteKind::Unknown;
    switch (*permissions & LIBSSH2_SFTP_S_IFMT) {
      case LIBSSH2_SFTP_S_IFDIR:
        return RemoteKind::Directory;
      case LIBSSH2_SFTP_S_IFREG:
        return RemoteKind::Regular;
      case LIBSSH2_SFTP_S_IFLNK:
        return RemoteKind::Symlink;
      default:
        return RemoteKind::Other;
    }
  }
};

/// The permissions the copy that replaces `existing` is made with: those
/// of a regular file, `otherwise` for anything else or nothing there.
inline long replacement_mode(const std::optional<RemoteFacts>& existing, long otherwise) {
  if (!existing || existing->kind() != RemoteKind::Regular || !existing->permissions) return otherwise;
  return static_cast<long>(*existing->permissions & kSftpPermissionBits);
}

inline RemoteFacts remote_facts(const LIBSSH2_SFTP_ATTRIBUTES& attributes) {
  RemoteFacts facts;
  if ((attributes.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0) facts.size = attributes.filesize;
  if ((attributes.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) != 0) facts.modified = attributes.mtime;
  if ((attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0) facts.permissions = attributes.permissions;
  return facts;
}

/// The SFTP subsystem of the session; shut down when it goes, after the
/// handles opened on it.
class SftpChannel {
 public:
  explicit SftpChannel(LIBSSH2_SFTP* sftp) : sftp_(sftp) {}
  SftpChannel(const SftpChannel&) = delete;
  SftpChannel& operator=(const SftpChannel&) = delete;
  ~SftpChannel() {
    if (sftp_ != nullptr) (void)::libssh2_sftp_shutdown(sftp_);
  }
  LIBSSH2_SFTP* get() const { return sftp_; }

 private:
  LIBSSH2_SFTP* sftp_;
};

/// An open file or directory; closed when it goes, unless closed before.
class SftpHandle {
 public:
  explicit SftpHandle(LIBSSH2_SFTP_HANDLE* handle) : handle_(handle) {}
  SftpHandle(const SftpHandle&) = delete;
  SftpHandle& operator=(const SftpHandle&) = delete;
  ~SftpHandle() { (void)close(); }
  explicit operator bool() const { return handle_ != nullptr; }
  LIBSSH2_SFTP_HANDLE* get() const { return handle_; }
  /// False when the server did not confirm the close.
  bool close() {
    if (handle_ == nullptr) return true;
    return ::libssh2_sftp_close_handle(std::exchange(handle_, nullptr)) == 0;
  }

 private:
  LIBSSH2_SFTP_HANDLE* handle_;
};

inline SftpHandle sftp_open(const SftpChannel& sftp, std::string_view path, unsigned long flags, long mode, int type) {
  return SftpHandle(::libssh2_sftp_open_ex(sftp.get(), path.data(), sftp_length(path), flags, mode, type));
}

inline SftpHandle sftp_open_file(const SftpChannel& sftp, std::string_view path, unsigned long flags, long mode) {
  return sftp_open(sftp, path, flags, mode, LIBSSH2_SFTP_OPENFILE);
}

/// The server's canonical form of `path`, as the bytes it sent; libssh2's
/// error code when there is none (LIBSSH2_ERROR_SFTP_PROTOCOL when the
/// server answered with a status, which libssh2_sftp_last_error then gives).
inline std::expected<std::string, int> sftp_resolve(const SftpChannel& sftp, std::string_view path) {
  std::string answer(kSftpPathBuffer, '\0');
  const int length = ::libssh2_sftp_symlink_ex(sftp.get(), path.data(), sftp_length(path), answer.data(),
                                               sftp_length(answer), LIBSSH2_SFTP_REALPATH);
  if (length < 0) return std::unexpected(length);
  answer.resize(static_cast<std::size_t>(length));
  return answer;
}

/// The same without the reason.
inline std::optional<std::string> sftp_realpath(const SftpChannel& sftp, std::string_view path) {
  auto resolved = sftp_resolve(sftp, path);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

/// `folder` and `name` with one "/" between them.
inline std::string sftp_join(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  if (!joined.ends_with('/')) joined += '/';
  joined += name;
  return joined;
}

}  // namespace brackmoor::cloud::sftp
