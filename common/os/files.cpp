// Descriptors, entry kinds, link-refusing opens and bounded reads.
#include "common/os/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <span>
#include <vector>

namespace brackmoor::common::os {

namespace {

// Classifies directory entries, opens paths without following links, and reads regular files whole
// or in pieces up to a byte limit. Failures come back as values: system calls leave their reason
// in errno, which is turned into an error code before another call can overwrite it. Opens beneath
// a directory go through openat2, with a walk by components as the fallback. The bounded reads
// share one loop, which checks the size before and after reading and writes through an interface
// that either gathers the text or hands on pieces.
EntryKind kind_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  if (S_ISREG(st.st_mode)) return EntryKind::Regular;
  if (S_ISLNK(st.st_mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

// Must run straight after the stat call, since it reads the errno that call left. ENOTDIR counts
// as Missing too: asking for "file/x" where "file" is a regular file means that no such entry
// exists.
std::expected<EntryKind, std::error_code> kind_from_stat(int result, const struct stat& st) {
  if (result == 0) return kind_of(st);
  if (errno == ENOENT || errno == ENOTDIR) return EntryKind::Missing;
  return std::unexpected(last_error());
}

// Both ways of opening beneath a directory answer the same: an absolute path or
// any ".." is an escape (EXDEV, as openat2 reports it), even one that would
// come back inside.
std::optional<std::error_code> check_beneath(const fs::path& relative) {
  if (relative.empty()) return std::make_error_code(std::errc::invalid_argument);
  if (relative.is_absolute() || relative.has_root_directory()) {
    return std::error_code(EXDEV, std::system_category());
  }
  // Compares whole components, so "a/../b" is refused while a name such as "..b" passes.
  for (const auto& part : relative) {
    if (part == "..") return std::error_code(EXDEV, std::system_category());
  }
  return std::nullopt;
}

// A failed lookup also answers false, so callers keep the error they already had. The call may
// overwrite errno, so they save theirs first.
bool is_symlink_at(int dir_fd, const char* name) {
  struct stat st {};
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

BoundedReadError io_failure(std::error_code error) {
  return BoundedReadError{BoundedReadFailure::Io, error};
}

// The error code stays empty because no system call failed; the kind alone carries the reason.
BoundedReadError refusal(BoundedReadFailure kind) { return BoundedReadError{kind, {}}; }

}  // namespace

// With ENOENT from the system category this gives "No such file or directory (os error 2)".
std::string describe_error(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

std::string describe_errno(int error_number) {
  return describe_error(std::error_code(error_number, std::system_category()));
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

// Takes ownership of the new descriptor and closes the old one. Passing the number already held
// changes nothing; closing it would leave this object owning a dead descriptor.
void UniqueFd::reset(int fd) noexcept {
  // close() is not retried on EINTR: Linux has released the descriptor either way.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

// Moves a descriptor numbered 0, 1 or 2 out of the standard range. Descriptor 1, for example, is
// duplicated to the lowest free number from 3 up, and the reset then closes 1. The duplicate is
// close-on-exec. On failure the original stays open and owned by the caller's object.
std::expected<void, std::error_code> raise_above_stdio(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return {};
  const int raised = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (raised < 0) return std::unexpected(last_error());
  fd.reset(raised);
  return {};
}

// lstat looks at the entry itself, so a link whose target is gone is a Symlink, not Missing.
std::expected<EntryKind, std::error_code> entry_kind(const fs::path& path) {
  struct stat st {};
  int result = ::lstat(path.c_str(), &st);
  return kind_from_stat(result, st);
}

std::expected<EntryKind, std::error_code> entry_kind_at(int dir_fd, const fs::path& name) {
  struct stat st {};
  int result = ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  return kind_from_stat(result, st);
}

// Any error counts as false, so a caller can't tell a missing path from one it may not look at.
bool is_real_directory(const fs::path& path) {
  auto kind = entry_kind(path);
  return kind && *kind == EntryKind::Directory;
}

std::expected<UniqueFd, std::error_code> open_directory(const fs::path& path) {
  // O_NOFOLLOW covers the last component only; links earlier in the path are still followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

std::expected<UniqueFd, std::error_code> open_beneath(int dir_fd, const fs::path& relative,
                                                      int flags, mode_t mode) {
  if (auto refused = check_beneath(relative)) return std::unexpected(*refused);
  flags |= O_NOFOLLOW | O_CLOEXEC;
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  // openat2 refuses a mode unless the open can create.
  bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  how.mode = creates ? mode : 0;
  // These rules hold for every component, whereas O_NOFOLLOW alone guards just the last. The
  // kernel applies them during its own lookup, so there is no gap between checking a component and
  // using it.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  // EAGAIN means a rename raced the resolution; a few retries settle it.
  for (int attempt = 0; attempt < 16; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == EINTR || errno == EAGAIN) continue;
    // ENOSYS means the system call is not available here, so the walk does the same job with plain
    // openat calls.
    if (errno == ENOSYS) return detail::open_beneath_by_walk(dir_fd, relative, flags, mode);
    // Saved before the link check, whose own system call may change errno.
    int error = errno;
    // O_DIRECTORY on a final link answers ENOTDIR; it is a link all the same.
    if (error == ENOTDIR && is_symlink_at(dir_fd, relative.c_str())) error = ELOOP;
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  return std::unexpected(std::error_code(EAGAIN, std::system_category()));
}

namespace detail {

// Opens one component at a time, each relative to the directory opened before it, so no single
// call resolves more than one name. For "a/b/c" it opens a, then b inside a, then c with the
// caller's flags.
std::expected<UniqueFd, std::error_code> open_beneath_by_walk(int dir_fd,
                                                              const fs::path& relative,
                                                              int flags, mode_t mode) {
  if (auto refused = check_beneath(relative)) return std::unexpected(*refused);
  flags |= O_NOFOLLOW | O_CLOEXEC;
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    // Drops "." and the empty part that a trailing slash leaves, so "a/./b/" becomes a, b. A path
    // of "." alone leaves nothing, and the next line puts "." back so that there is a last
    // component to open.
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  if (parts.empty()) parts.emplace_back(".");

  // Owns just the intermediate directories. It starts empty, so the caller's dir_fd is used but
  // never closed here.
  UniqueFd held;
  int current = dir_fd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    // O_PATH needs no read permission on the directory, which is enough for a descriptor used only
    // as the base of the next lookup.
    int fd = ::openat(current, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      if (error == ENOTDIR && is_symlink_at(current, name)) error = ELOOP;
      return std::unexpected(std::error_code(error, std::system_category()));
    }
    // Closes the previous level, which is no longer needed now that the next one is open.
    held.reset(fd);
    current = held.get();
  }
  const char* last = parts.back().c_str();
  int fd = ::openat(current, last, flags, mode);
  if (fd < 0) {
    int error = errno;
    if (error == ENOTDIR && is_symlink_at(current, last)) error = ELOOP;
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  return UniqueFd(fd);
}

namespace {

// Where a bounded read puts its bytes: room for at most `wanted` more bytes
// (never less than one), then how many of them were filled.
class ReadRoom {
 public:
  virtual ~ReadRoom() = default;
  virtual void begin(std::size_t size_seen) = 0;
  virtual std::span<char> room(std::size_t wanted) = 0;
  virtual void filled(std::size_t bytes) = 0;
};

// One byte more than the size seen (never more than max_bytes + 1) is read,
// which is enough to tell a file that grew; the size is checked again after.
std::expected<std::size_t, BoundedReadError> read_bounded_into(int fd, std::uint64_t max_bytes, ReadRoom& into,
                                                               const BoundedReadObserver& observer) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) return std::unexpected(io_failure(last_error()));
  if (!S_ISREG(before.st_mode)) return std::unexpected(refusal(BoundedReadFailure::NotRegular));
  // The negative check comes first, because the cast would turn a negative size into a huge
  // positive one.
  if (before.st_size < 0 || static_cast<std::uint64_t>(before.st_size) > max_bytes) {
    return std::unexpected(refusal(BoundedReadFailure::TooLarge));
  }
  if (observer) observer(BoundedReadStep::AfterFirstStat);

  const auto size_seen = static_cast<std::size_t>(before.st_size);
  into.begin(size_seen);
  std::size_t got = 0;
  // For a size of 10 the loop asks for 11 bytes. If 10 arrive, a second read of one byte should
  // return 0, which confirms the end. If 11 arrive, the file grew and the result is Changed.
  while (got < size_seen + 1) {
    const std::span<char> room = into.room(size_seen + 1 - got);
    // pread takes its own offset, so reading starts at byte 0 wherever the descriptor stands, and
    // that position is left as it was.
    ssize_t n = ::pread(fd, room.data(), room.size(), static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_failure(last_error()));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // Leaves before filled() is called, so the read that ran past the expected size is never
    // handed on.
    if (got > size_seen) break;
    into.filled(static_cast<std::size_t>(n));
  }
  // Catches both directions: fewer bytes when the file shrank, one more when it grew. A file that
  // reports size 0 but yields content ends here too.
  if (got != size_seen) return std::unexpected(refusal(BoundedReadFailure::Changed));
  if (observer) observer(BoundedReadStep::AfterRead);

  struct stat after {};
  if (::fstat(fd, &after) != 0) return std::unexpected(io_failure(last_error()));
  if (after.st_size != before.st_size) {
    return std::unexpected(refusal(BoundedReadFailure::Changed));
  }
  return got;
}

// The whole file in one string.
class WholeText final : public ReadRoom {
 public:
  void begin(std::size_t size_seen) override { text.assign(size_seen + 1, '\0'); }
  // Stays inside the string because used_ matches the loop's count, so used_ plus wanted is at
  // most size_seen + 1.
  std::span<char> room(std::size_t wanted) override { return {text.data() + used_, wanted}; }
  void filled(std::size_t bytes) override { used_ += bytes; }
  std::string text;

 private:
  std::size_t used_ = 0;
};

// One reused buffer, each filled part handed on.
class Pieces final : public ReadRoom {
 public:
  // A piece size of 0 is raised to 1; with an empty buffer pread would return 0 and look like the
  // end of the file.
  Pieces(std::size_t piece_bytes, const BoundedPieceSink& take) : piece_bytes_(std::max<std::size_t>(piece_bytes, 1)), take_(take) {}
  void begin(std::size_t size_seen) override { buffer_.resize(std::min(piece_bytes_, size_seen + 1)); }
  std::span<char> room(std::size_t wanted) override { return {buffer_.data(), std::min(wanted, buffer_.size())}; }
  // The view points into the reused buffer, so the sink must copy what it wants to keep before
  // returning.
  void filled(std::size_t bytes) override { take_(std::string_view(buffer_.data(), bytes)); }

 private:
  std::size_t piece_bytes_;
  // Held by reference, so the sink must outlive this object.
  const BoundedPieceSink& take_;
  std::vector<char> buffer_;
};

}  // namespace

std::expected<std::string, BoundedReadError> read_bounded_fd_observed(
    int fd, std::uint64_t max_bytes, const BoundedReadObserver& observer) {
  WholeText whole;
  auto got = read_bounded_into(fd, max_bytes, whole, observer);
  if (!got) return std::unexpected(got.error());
  // Cuts off the spare byte that was there to detect growth.
  whole.text.resize(*got);
  return std::move(whole.text);
}

// Returns the total number of bytes handed on. The sink runs during the read, so it may already
// have received pieces when the result is an error such as Changed; a caller must treat them as
// provisional until this succeeds. A 10-byte file with pieces of 4 can arrive as 4, 4 and 2.
std::expected<std::uint64_t, BoundedReadError> read_bounded_fd_in_pieces_observed(
    int fd, std::uint64_t max_bytes, std::size_t piece_bytes, const BoundedPieceSink& take,
    const BoundedReadObserver& observer) {
  Pieces pieces(piece_bytes, take);
  return read_bounded_into(fd, max_bytes, pieces, observer);
}

}  // namespace detail

namespace {

// O_NONBLOCK keeps a FIFO from blocking the open; it is refused right after.
// A final link is refused like a folder.
std::expected<UniqueFd, BoundedReadError> open_for_bounded_read(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP is what O_NOFOLLOW gives for a final link, so it is reported as a wrong kind of file
    // and not as an I/O error.
    if (errno == ELOOP) return std::unexpected(refusal(BoundedReadFailure::NotRegular));
    return std::unexpected(io_failure(last_error()));
  }
  return UniqueFd(fd);
}

}  // namespace

std::expected<std::string, BoundedReadError> read_bounded_file(const fs::path& path,
                                                               std::uint64_t max_bytes) {
  auto fd = open_for_bounded_read(path);
  if (!fd) return std::unexpected(fd.error());
  // The descriptor is closed when fd goes out of scope, after the read has finished.
  return read_bounded_fd(fd->get(), max_bytes);
}

std::expected<std::uint64_t, BoundedReadError> read_bounded_file_in_pieces(const fs::path& path,
                                                                           std::uint64_t max_bytes,
                                                                           std::size_t piece_bytes,
                                                                           const BoundedPieceSink& take) {
  auto fd = open_for_bounded_read(path);
  if (!fd) return std::unexpected(fd.error());
  return detail::read_bounded_fd_in_pieces_observed(fd->get(), max_bytes, piece_bytes, take, {});
}

// The descriptor is borrowed and stays open for the caller. The empty observer means no step is
// reported.
std::expected<std::string, BoundedReadError> read_bounded_fd(int fd, std::uint64_t max_bytes) {
  return detail::read_bounded_fd_observed(fd, max_bytes, {});
}

}  // namespace brackmoor::common::os
