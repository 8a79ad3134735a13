// The safe file layer: real-directory checks, link-refusing opens, bounded
// reads, atomic replacement and private folders. Every path from outside is
// opened without following links; every new or replaced file is written
// through one owned-file layer (common/os/owned_file.h).
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace brackmoor::common::os {

namespace fs = std::filesystem;

/// The operating system's description of an error with its number:
/// "No such file or directory (os error 2)".
std::string describe_error(const std::error_code& error);
std::string describe_errno(int error_number);

/// An error number as an error code of the system's category.
inline std::error_code error_of(int number) { return {number, std::system_category()}; }
/// errno as an error code, read at once after the call that failed.
inline std::error_code last_error() { return error_of(errno); }

/// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

/// Moves `fd` above the standard streams (close-on-exec) when it is one of
/// them, so that placing a child's streams never overwrites it.
std::expected<void, std::error_code> raise_above_stdio(UniqueFd& fd);

/// What an entry is, looked at without following a final link.
enum class EntryKind { Missing, Directory, Regular, Symlink, Other };

/// lstat: Missing for ENOENT and ENOTDIR, an error for anything else.
std::expected<EntryKind, std::error_code> entry_kind(const fs::path& path);
/// The same relative to an opened directory (fstatat with AT_SYMLINK_NOFOLLOW).
std::expected<EntryKind, std::error_code> entry_kind_at(int dir_fd, const fs::path& name);

/// True when `path` is a directory and not a link.
bool is_real_directory(const fs::path& path);

/// Opens a directory without following a final link (O_DIRECTORY|O_NOFOLLOW).
std::expected<UniqueFd, std::error_code> open_directory(const fs::path& path);

/// Opens `relative` below the opened directory `dir_fd`, never following a
/// link on the way and never leaving the directory (openat2 with
/// RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS, or a component walk where that is
/// missing). `flags` are open(2) flags; O_NOFOLLOW and O_CLOEXEC are added.
/// An absolute path or any ".." gives EXDEV, a link anywhere ELOOP.
std::expected<UniqueFd, std::error_code> open_beneath(int dir_fd, const fs::path& relative,
                                                      int flags, mode_t mode = 0600);

/// Why a bounded read failed.
enum class BoundedReadFailure {
  NotRegular,  ///< a folder, a link, a device: anything but a regular file
  TooLarge,    ///< a regular file larger than the limit
  Changed,               ///< the size changed while the file was read
  Io,                    ///< open or read failed
};
struct BoundedReadError {
  BoundedReadFailure kind;
  std::error_code io;  ///< set for Io
};

/// Reads a whole regular file of at most `max_bytes`, opened with O_NOFOLLOW
/// (and O_NONBLOCK, so a FIFO never blocks). Refuses anything but a regular
/// file and anything larger than the limit before reading; fails when the
/// bytes read differ from the size seen before, or the size changed after.
std::expected<std::string, BoundedReadError> read_bounded_file(const fs::path& path,
                                                               std::uint64_t max_bytes);
/// The same for an already opened file.
std::expected<std::string, BoundedReadError> read_bounded_fd(int fd, std::uint64_t max_bytes);

/// Takes the bytes of a bounded read in order, one piece at a time.
using BoundedPieceSink = std::function<void(std::string_view)>;
/// read_bounded_file without holding the whole file: its bytes go to `take`
/// in pieces of at most `piece_bytes` through one reused buffer. Every byte
/// is read and the same checks are made whatever `take` does with them, so a
/// reader that stops caring still learns whether the file changed. Answers
/// the file's length.
std::expected<std::uint64_t, BoundedReadError> read_bounded_file_in_pieces(const fs::path& path,
                                                                           std::uint64_t max_bytes,
                                                                           std::size_t piece_bytes,
                                                                           const BoundedPieceSink& take);

namespace detail {
/// The component walk behind open_beneath for kernels without openat2.
std::expected<UniqueFd, std::error_code> open_beneath_by_walk(int dir_fd,
                                                              const fs::path& relative,
                                                              int flags, mode_t mode = 0600);
/// Points inside a bounded read where a test may change the file.
enum class BoundedReadStep { AfterFirstStat, AfterRead };
using BoundedReadObserver = std::function<void(BoundedReadStep)>;
/// read_bounded_fd, calling `observer` at each step.
std::expected<std::string, BoundedReadError> read_bounded_fd_observed(
    int fd, std::uint64_t max_bytes, const BoundedReadObserver& observer);
/// read_bounded_file_in_pieces on an opened file, calling `observer` at each step.
std::expected<std::uint64_t, BoundedReadError> read_bounded_fd_in_pieces_observed(
    int fd, std::uint64_t max_bytes, std::size_t piece_bytes, const BoundedPieceSink& take,
    const BoundedReadObserver& observer);
}  // namespace detail

/// How a file is replaced.
struct AtomicWriteOptions {
  /// Name of the temporary file beside the target; empty means "<uuid>.tmp".
  std::string temp_name;
  mode_t mode = 0644;
  /// Keep the previous content as this sibling name before replacing (empty:
  /// none). The old file is hard-linked to a temporary name that is renamed
  /// over the backup (copied where the file system has no hard links), so the
  /// backup too is always whole. Ignored by write_file_exclusive.
  std::string backup_name;
  /// Called once the temporary file is written and flushed, just before it
  /// is published, with the target's open folder and name: an error it
  /// answers stops the write (the temporary file is removed) and is returned.
  std::function<std::error_code(int dir_fd, const std::string& name)> before_publish;
};

/// Replaces `target` so that at every instant it holds either the old or the
/// new complete content: the temporary file is created O_EXCL|O_NOFOLLOW in
/// the target's directory, written, fsynced, renamed over the target, and the
/// directory is fsynced. A failed write removes its temporary file. The file
/// gets exactly `mode` (not reduced by the umask). An error from the final
/// directory fsync is reported although the new content is already in place.
std::expected<void, std::error_code> write_file_atomically(const fs::path& target,
                                                           std::string_view bytes,
                                                           const AtomicWriteOptions& options = {});

/// Where the target stands once write_file_replacing returned, looked up by
/// name in the same opened folder.
enum class Placement {
  NotPlaced,  ///< the write stopped before its rename: the target is as it was
  Placed,     ///< the target is the file this write made and flushed, of the written size
  Missing,    ///< renamed, but nothing has the name now
  Replaced,   ///< renamed, but the name holds another file now
  Unknown,    ///< renamed, but the name could not be looked up (`check_error`)
};

/// What write_file_replacing did and found.
struct ReplaceResult {
  std::expected<void, std::error_code> written;
  Placement placement = Placement::NotPlaced;
  std::error_code check_error;
};

/// write_file_atomically that also tells whether the target is, by identity
/// and size, the file it wrote: the bytes are known, the file was flushed,
/// so there is nothing to gain from reading them back.
ReplaceResult write_file_replacing(const fs::path& target, std::string_view bytes,
                                   const AtomicWriteOptions& options = {});

/// Takes the next piece of a file's content; an error ends the write.
using ContentWriter = std::function<std::expected<void, std::error_code>(std::string_view piece)>;
/// Hands a file's content to the writer piece by piece, in order, and
/// answers the writer's first error (or one of its own) to end the write.
using ContentSource = std::function<std::expected<void, std::error_code>(const ContentWriter& write)>;

/// `bytes` as one piece; they must outlive the source.
ContentSource whole_content(std::string_view bytes);

/// write_file_replacing with the content made while it is written, so that
/// it is never held whole: the same steps and outcomes, the written size
/// being the sum of the pieces. An error or exception from `content` ends the
/// write before the rename, with the temporary file removed.
ReplaceResult write_file_replacing(const fs::path& target, const ContentSource& content,
                                   const AtomicWriteOptions& options = {});

/// Publishes a new file without replacing an existing one (renameat2 with
/// RENAME_NOREPLACE); EEXIST when something is there.
std::expected<void, std::error_code> write_file_exclusive(const fs::path& target,
                                                          std::string_view bytes,
                                                          const AtomicWriteOptions& options = {});

/// The step of a write into an opened folder.
enum class WriteAtStep {
  Create,       ///< creating the temporary file
  Write,        ///< writing its bytes
  Flush,        ///< fsync of the temporary file
  Publish,      ///< the rename onto the target (EEXIST: the target exists, without replacing)
  FlushFolder,  ///< fsync of the folder; the new file is already in place
};

/// Why a write into an opened folder failed: the step and the system's error.
struct WriteAtError {
  WriteAtStep step;       ///< where it failed
  std::error_code error;  ///< the system's error
};

/// How `write_file_at` writes.
struct WriteAtOptions {
  /// Exact mode of the new file, whatever the umask.
  mode_t mode = 0600;
  /// Names the temporary file of one attempt; called once per attempt.
  std::function<std::string()> temp_name;
  /// Attempts at a temporary name before an EEXIST is returned.
  int attempts = 1;
  /// Rename over an existing target (true) or leave it (RENAME_NOREPLACE).
  bool replace = true;
  /// fsync the file before and the folder after the rename (false: the
  /// caller makes many files durable at once, with one syncfs).
  bool flush = true;
  /// Called once the temporary file is written, just before the rename,
  /// with the folder and the target's name: an error it answers stops the
  /// write at the Publish step (the temporary file is removed).
  std::function<std::error_code(int dir_fd, const std::string& name)> before_publish;
};

/// Writes `name` in the opened folder `dir_fd` the way write_file_atomically
/// does, with the caller's temporary names: created O_EXCL|O_NOFOLLOW, a
/// taken name moves to the next attempt, written, fsynced, renamed, and the
/// folder fsynced. A failure before the rename removes the temporary file
/// while its name still maps to the file this call made.
std::expected<void, WriteAtError> write_file_at(int dir_fd, const std::string& name,
                                                std::string_view bytes,
                                                const WriteAtOptions& options);

/// Makes `path` exist as a real directory with mode 0700, creating it and
/// missing parents (each 0700). Every component is opened without following
/// links; a link or a non-directory anywhere on the path gives ENOTDIR. An
/// existing final directory is set to 0700 only when this user owns it; one
/// owned by someone else is used as it is.
std::expected<void, std::error_code> ensure_private_dir(const fs::path& path);

/// fsync of a directory (not through a final link), so a rename inside it is durable.
std::expected<void, std::error_code> sync_directory(const fs::path& path);
/// fsync of an open file or folder, continued when interrupted.
std::expected<void, std::error_code> sync_fd(int fd);

}  // namespace brackmoor::common::os
