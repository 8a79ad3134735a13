/*
 * Wraps the POSIX open, fstat, read and write calls so that a failed call comes back as an
 * UpdateError built from errno. open_regular_file hands out an owned descriptor; the other
 * functions borrow a bare one, and reads and writes move its file position, so successive calls go
 * on where the last one stopped.
 */
#include "updates/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brackmoor::updates {

std::expected<OpenedRegularFile, UpdateError> open_regular_file(const std::filesystem::path& path,
                                                                std::string_view not_regular_text) {
  auto not_regular = [&] { return UpdateError::invalid_metadata(std::string(not_regular_text)); };
  // Looked at first so that a FIFO or a device is never opened at all.
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return std::unexpected(UpdateError::io_errno(errno));
  if (!S_ISREG(before.st_mode)) return std::unexpected(not_regular());
  // A FIFO put here since the lstat would make a plain read-only open wait for a writer;
  // O_NONBLOCK returns at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP: the entry became a link after it was looked at.
    if (errno == ELOOP) return std::unexpected(not_regular());
    return std::unexpected(UpdateError::io_errno(errno));
  }
  OpenedRegularFile file{common::os::UniqueFd(fd), 0};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return std::unexpected(UpdateError::io_errno(errno));
  // Asked again of the descriptor itself, since the path may have come to name another entry
  // between lstat and open.
  if (!S_ISREG(opened.st_mode)) return std::unexpected(not_regular());
  file.size = static_cast<std::uint64_t>(opened.st_size);
  return file;
}

std::expected<std::uint64_t, UpdateError> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(UpdateError::io_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::size_t, UpdateError> read_piece(int fd, std::span<char> buffer) {
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // An empty buffer also gives 0, so callers need a non-empty one to recognise the end.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(UpdateError::io_errno(errno));
  }
}

std::expected<void, UpdateError> write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(UpdateError::io_errno(errno));
    }
    // A write that takes 10 of 25 bytes leaves the last 15 for the next round.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace brackmoor::updates
