#include "cloud/sftp/sftp_replace.h"

#include "cloud/rules/remote_path.h"
#include "cloud/sftp/sftp_operations.h"
#include "cloud/transfer/ftp_session.h"

namespace brackmoor::cloud::sftp {

namespace {

// The packets of SFTP version 3 spoken on the extension channel.
constexpr std::uint8_t kFxpInit = 1;
constexpr std::uint8_t kFxpVersion = 2;
constexpr std::uint8_t kFxpStatus = 101;
constexpr std::uint8_t kFxpExtended = 200;
constexpr std::uint32_t kSftpVersion = 3;
constexpr std::uint32_t kStatusOk = 0;

// The renames onto a free name: a server of a later version is told not to
// replace anything.
constexpr long kNoOverwrite = LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE;
constexpr long kOverwrite = LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE;

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Reads a big-endian number or a length-prefixed text off the front of `in`.
std::optional<std::uint32_t> take_u32(std::string_view& in) {
  if (in.size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (int at = 0; at < 4; ++at) value = (value << 8) | static_cast<std::uint8_t>(in[static_cast<std::size_t>(at)]);
  in.remove_prefix(4);
  return value;
}

std::optional<std::string_view> take_text(std::string_view& in) {
  const auto length = take_u32(in);
  if (!length || *length > in.size()) return std::nullopt;
  const std::string_view text = in.substr(0, *length);
  in.remove_prefix(*length);
  return text;
}

// A whole packet: its length, then `body`.
std::string framed(const std::string& body) {
  std::string packet;
  put_u32(packet, static_cast<std::uint32_t>(body.size()));
  return packet + body;
}

int sftp_rename(const SftpChannel& sftp, std::string_view from, std::string_view to, long flags) {
  return ::libssh2_sftp_rename_ex(sftp.get(), from.data(), sftp_length(from), to.data(), sftp_length(to), flags);
}

void sftp_remove(const SftpChannel& sftp, std::string_view path) {
  (void)::libssh2_sftp_unlink_ex(sftp.get(), path.data(), sftp_length(path));
}

// The file truncated and written again: the one way left where the server
// renames nothing the replace needs.
SftpResult<ReplaceWay> write_in_place(const SftpChannel& sftp, const std::string& target, std::string_view content,
                                      const ftp::CancelProbe& cancelled) {
  if (sftp_cancelled(cancelled)) return sftp_fail(CloudErrorKind::Cancelled);
  auto written = write_whole_file(sftp, target, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC,
                                  kSftpFileMode, content, CloudErrorKind::ProtocolFailed, cancelled);
  if (!written) return std::unexpected(std::move(written.error()));
  return ReplaceWay::InPlace;
}

// Every byte of `content`, in pieces of at most 8 KiB.
SftpResult<void> write_remote_file(const SftpHandle& file, std::string_view content,
                                   const ftp::CancelProbe& cancelled) {
  while (!content.empty()) {
    if (sftp_cancelled(cancelled)) return sftp_fail(CloudErrorKind::Cancelled);
    std::string_view piece = content.substr(0, kSftpPiece);
    while (!piece.empty()) {
      const ssize_t sent = ::libssh2_sftp_write(file.get(), piece.data(), piece.size());
      if (sent <= 0) return sftp_fail(CloudErrorKind::ProtocolFailed);
      piece.remove_prefix(static_cast<std::size_t>(sent));
      content.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  return {};
}

// The attributes of `path` itself; none when the server answered that
// nothing is there; ProtocolFailed for any other failure (a name it cannot
// look at, a broken session).
SftpResult<std::optional<RemoteFacts>> look_at(const SftpChannel& sftp, std::string_view path) {
  LIBSSH2_SFTP_ATTRIBUTES attributes{};
  const int looked =
      ::libssh2_sftp_stat_ex(sftp.get(), path.data(), sftp_length(path), LIBSSH2_SFTP_LSTAT, &attributes);
  if (looked == 0) return std::optional<RemoteFacts>(remote_facts(attributes));
  if (looked == LIBSSH2_ERROR_SFTP_PROTOCOL && ::libssh2_sftp_last_error(sftp.get()) == LIBSSH2_FX_NO_SUCH_FILE) {
    return std::optional<RemoteFacts>();
  }
  return sftp_fail(CloudErrorKind::ProtocolFailed);
}

// ProtocolFailed unless the server answers that nothing is under `path`.
SftpResult<void> name_is_free(const SftpChannel& sftp, std::string_view path) {
  const auto held = look_at(sftp, path);
  if (!held) return std::unexpected(held.error());
  if (*held) return sftp_fail(CloudErrorKind::ProtocolFailed);
  return {};
}

// The temporary file, complete, goes under the name by the renames: the
// old file to the backup name, the new one to the name, the backup away.
// Only onto a free backup name: anything under it would make the server
// refuse the first rename, which must not pass for a server that renames
// nothing. None when the server renamed neither.
SftpResult<std::optional<ReplaceWay>> rename_through_backup(const SftpChannel& sftp, const std::string& temporary,
                                                            const std::string& target) {
  const std::string backup = sftp_backup_path(target);
  if (auto free = name_is_free(sftp, backup); !free) return std::unexpected(free.error());
  const int moved_away = sftp_rename(sftp, target, backup, kNoOverwrite);
  if (moved_away != 0) {
    // Anything but the server's refusal is a broken session.
    if (moved_away != LIBSSH2_ERROR_SFTP_PROTOCOL) return sftp_fail(CloudErrorKind::ProtocolFailed);
    // A name taken since it was looked at refused it, not the server's rules.
    if (auto free = name_is_free(sftp, backup); !free) return std::unexpected(free.error());
    return std::optional<ReplaceWay>();
  }
  // From here until the backup is gone, only the old content is whole on
  // the server under a name: the next read, replace or delete settles it.
  const int moved_in = sftp_rename(sftp, temporary, target, kNoOverwrite);
  if (moved_in != 0) {
    if (moved_in != LIBSSH2_ERROR_SFTP_PROTOCOL) return sftp_fail(CloudErrorKind::ProtocolFailed);
    if (sftp_rename(sftp, backup, target, kNoOverwrite) != 0) return sftp_fail(CloudErrorKind::ProtocolFailed);
    return std::optional<ReplaceWay>();
  }
  // A backup that stays is removed by the next read, replace or delete.
  sftp_remove(sftp, backup);
  return std::optional<ReplaceWay>(ReplaceWay::TwoRenames);
}

// The ways of rename_over_file, `temporary` left as it is.
SftpResult<std::optional<ReplaceWay>> place_over_file(const SftpChannel& sftp, LIBSSH2_SESSION* session,
                                                      const std::string& temporary, const std::string& target) {
  // Only a regular file is replaced (or moved aside); a missing one the
  // renames make.
  const auto held = look_at(sftp, target);
  if (!held) return std::unexpected(held.error());
  if (*held && (*held)->kind() != RemoteKind::Regular) return sftp_fail(CloudErrorKind::NotRegularFile);
  // Asked only now: a channel opened before the upload may have been
  // closed by the server as idle.
  const auto extensions = session != nullptr ? SftpExtensionChannel::open(session) : nullptr;
  if (extensions != nullptr && extensions->offers_posix_rename()) {
    const auto status = extensions->posix_rename(temporary, target);
    if (status && *status == kStatusOk) return std::optional<ReplaceWay>(ReplaceWay::PosixRename);
    // Refused, or the channel broke (as if it were not offered): the plain ways follow.
  }
  // A server of SFTP version 3 (OpenSSH's) renames onto no existing name;
  // others may replace the file here.
  const int renamed = sftp_rename(sftp, temporary, target, kOverwrite);
  if (renamed == 0) return std::optional<ReplaceWay>(ReplaceWay::Rename);
  if (renamed != LIBSSH2_ERROR_SFTP_PROTOCOL) return sftp_fail(CloudErrorKind::ProtocolFailed);
  return rename_through_backup(sftp, temporary, target);
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> sftp_version_extensions(std::string_view packet) {
  if (packet.empty() || static_cast<std::uint8_t>(packet.front()) != kFxpVersion) return std::nullopt;
  packet.remove_prefix(1);
  if (!take_u32(packet)) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> extensions;
  while (!packet.empty()) {
    const auto name = take_text(packet);
    if (!name) return std::nullopt;
    const auto data = take_text(packet);
    if (!data) return std::nullopt;
    extensions.emplace_back(std::string(*name), std::string(*data));
  }
  return extensions;
}

bool offers_posix_rename(const std::vector<std::pair<std::string, std::string>>& extensions) {
  for (const auto& [name, data] : extensions) {
    if (name == kPosixRenameExtension && data == kPosixRenameVersion) return true;
  }
  return false;
}

std::unique_ptr<SftpExtensionChannel> SftpExtensionChannel::open(LIBSSH2_SESSION* session) {
  LIBSSH2_CHANNEL* const channel = ::libssh2_channel_open_session(session);
  if (channel == nullptr) return nullptr;
  std::unique_ptr<SftpExtensionChannel> opened(new SftpExtensionChannel(session, channel));
  if (::libssh2_channel_subsystem(channel, "sftp") != 0) return nullptr;
  // What the server says on its error stream is not the protocol.
  (void)::libssh2_channel_handle_extended_data2(channel, LIBSSH2_CHANNEL_EXTENDED_DATA_IGNORE);
  std::string init(1, static_cast<char>(kFxpInit));
  put_u32(init, kSftpVersion);
  if (!opened->send(framed(init))) return nullptr;
  const auto version = opened->receive();
  if (!version) return nullptr;
  const auto extensions = sftp_version_extensions(*version);
  if (!extensions) return nullptr;
  opened->offers_posix_rename_ = sftp::offers_posix_rename(*extensions);
  return opened;
}

SftpExtensionChannel::~SftpExtensionChannel() {
  // Blocking, so that libssh2 finishes the channel rather than keep it.
  ::libssh2_session_set_blocking(session_, 1);
  (void)::libssh2_channel_free(channel_);
}

bool SftpExtensionChannel::send(const std::string& packet) {
  std::string_view left = packet;
  while (!left.empty()) {
    const ssize_t sent = ::libssh2_channel_write_ex(channel_, 0, left.data(), left.size());
    if (sent <= 0) return false;
    left.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::optional<std::string> SftpExtensionChannel::receive() {
  auto read_exactly = [this](std::string& into, std::size_t count) {
    std::size_t got = into.size();
    into.resize(got + count);
    while (count > 0) {
      const ssize_t read = ::libssh2_channel_read_ex(channel_, 0, into.data() + got, count);
      if (read <= 0) return false;
      got += static_cast<std::size_t>(read);
      count -= static_cast<std::size_t>(read);
    }
    return true;
  };
  std::string length_bytes;
  if (!read_exactly(length_bytes, 4)) return std::nullopt;
  std::string_view length_view = length_bytes;
  const auto length = take_u32(length_view);
  if (!length || *length == 0 || *length > kSftpExtensionPacketLimit) return std::nullopt;
  std::string packet;
  if (!read_exactly(packet, *length)) return std::nullopt;
  return packet;
}

std::optional<std::uint32_t> SftpExtensionChannel::posix_rename(std::string_view from, std::string_view to) {
  const std::uint32_t id = next_id_++;
  std::string request(1, static_cast<char>(kFxpExtended));
  put_u32(request, id);
  put_text(request, kPosixRenameExtension);
  put_text(request, from);
  put_text(request, to);
  if (!send(framed(request))) return std::nullopt;
  const auto answer = receive();
  if (!answer || answer->empty() || static_cast<std::uint8_t>(answer->front()) != kFxpStatus) return std::nullopt;
  std::string_view rest = std::string_view(*answer).substr(1);
  const auto answered_id = take_u32(rest);
  const auto code = take_u32(rest);
  if (!answered_id || *answered_id != id || !code) return std::nullopt;
  return *code;
}

std::optional<RemoteFacts> sftp_lstat(const SftpChannel& sftp, std::string_view path) {
  LIBSSH2_SFTP_ATTRIBUTES attributes{};
  if (::libssh2_sftp_stat_ex(sftp.get(), path.data(), sftp_length(path), LIBSSH2_SFTP_LSTAT, &attributes) != 0) {
    return std::nullopt;
  }
  return remote_facts(attributes);
}

std::string sftp_backup_path(std::string_view target) {
  const std::size_t slash = target.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? target : target.substr(slash + 1);
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : target.substr(0, slash + 1);
  std::string backup(folder);
  backup += '.';
  backup += name;
  backup += kSftpBackupSuffix;
  return backup;
}

SftpResult<void> write_whole_file(const SftpChannel& sftp, std::string_view path, unsigned long flags, long mode,
                                  std::string_view content, CloudErrorKind refused, const ftp::CancelProbe& cancelled) {
  SftpHandle file = sftp_open_file(sftp, path, flags, mode);
  if (!file) return sftp_fail(refused);
  if (auto written = write_remote_file(file, content, cancelled); !written) return written;
  if (!file.close()) return sftp_fail(CloudErrorKind::ProtocolFailed);
  return {};
}

SftpResult<ReplaceWay> replace_remote_file(const SftpChannel& sftp, LIBSSH2_SESSION* session, const std::string& target,
                                           const RemoteFacts& facts, std::string_view content,
                                           const ftp::CancelProbe& cancelled) {
  const auto name = transfer::remote_file_name(target);
  if (!name) return sftp_fail(CloudErrorKind::InvalidRemotePath);
  const std::string temporary = sftp_join(remote_parent(target), transfer::upload_temporary_name(*name));
  // The renamed file keeps the permissions the old one had.
  const long mode = replacement_mode(facts, kSftpFileMode);
  // Refused only by the opening: written in place instead (the file may be
  // writable where its folder is not).
  constexpr CloudErrorKind kNoTemporary = CloudErrorKind::NameExists;
  auto staged = write_whole_file(sftp, temporary, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL, mode,
                                 content, kNoTemporary, cancelled);
  if (!staged && staged.error().kind() == kNoTemporary) return write_in_place(sftp, target, content, cancelled);
  if (!staged) {
    // A session that still works takes the half-written file away.
    if (!sftp_cancelled(cancelled)) sftp_remove(sftp, temporary);
    return std::unexpected(std::move(staged.error()));
  }
  if (sftp_cancelled(cancelled)) return sftp_fail(CloudErrorKind::Cancelled);
  auto placed = rename_over_file(sftp, session, temporary, target);
  if (!placed) return std::unexpected(std::move(placed.error()));
  if (*placed) return **placed;
  return write_in_place(sftp, target, content, cancelled);
}

SftpResult<std::optional<ReplaceWay>> rename_over_file(const SftpChannel& sftp, LIBSSH2_SESSION* session,
                                                       const std::string& temporary, const std::string& target) {
  auto placed = place_over_file(sftp, session, temporary, target);
  if (!placed || !*placed) sftp_remove(sftp, temporary);
  return placed;
}

SftpResult<void> settle_left_backup(const SftpChannel& sftp, const std::string& target, std::string_view revision) {
  if (revision.empty()) return {};
  const std::string backup = sftp_backup_path(target);
  const auto left = sftp_lstat(sftp, backup);
  // A link or a folder under that name, or a file of another time (a
  // user's of that name), is none of this client's.
  if (!left || left->kind() != RemoteKind::Regular || sftp_revision(left->modified) != revision) return {};
  const auto held = look_at(sftp, target);
  if (!held) return std::unexpected(held.error());
  if (*held) {
    // The new content made it under the name before the replace stopped:
    // the backup is only tidied away, and one the server keeps (a folder
    // it may not change) fails nothing.
    sftp_remove(sftp, backup);
    return {};
  }
  if (sftp_rename(sftp, backup, target, kNoOverwrite) != 0) return sftp_fail(CloudErrorKind::ProtocolFailed);
  return {};
}

}  // namespace brackmoor::cloud::sftp
