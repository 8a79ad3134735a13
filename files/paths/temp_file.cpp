/*
 * Builds a file under a temporary name, so that its target name can appear in one step with the
 * content complete. The caller writes through the descriptor from create_temp_file and then hands
 * the name to link_new_file with the same folder descriptor. The counter is shared by all threads
 * of the process and keeps their names apart.
 */
#include "files/paths/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace brackmoor::files {

namespace {

constexpr std::size_t kTempNameCut = 96;
constexpr int kTempFileAttempts = 16;

// Relaxed order is enough: fetch_add alone gives each call its own number, and no other data
// depends on it.
std::atomic<std::uint64_t> temp_name_counter{0};

/// The longest prefix of at most `limit` bytes that does not end inside a
/// UTF-8 sequence.
std::string_view cut_at_character(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut would
  // split a character, so the end moves back to that character's lead byte.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string temp_file_name(std::string_view target_name) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t count = temp_name_counter.fetch_add(1, std::memory_order_relaxed);
  std::string name = ".";
  name += cut_at_character(target_name, kTempNameCut);
  name += '.';
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(nanoseconds < 0 ? 0 : nanoseconds);
  name += '-';
  name += std::to_string(count);
  name += ".qm-tmp";
  return name;
}

std::expected<TempFile, FileError> create_temp_file(int dir_fd, std::string_view target_name) {
  for (int attempt = 0; attempt < kTempFileAttempts; ++attempt) {
    std::string name = temp_file_name(target_name);
    common::os::UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) return TempFile{std::move(name), std::move(fd)};
    // A new name can only cure a name clash, so other errors end the loop at once.
    if (errno != EEXIST) return std::unexpected(describe_io_error(common::os::last_error()));
  }
  return std::unexpected(FileError{kTempFileFailedText, FileErrorKind::Io});
}

LinkOutcome link_new_file(int dir_fd, std::string_view temp_name, std::string_view target_name) {
  const std::string from(temp_name);
  const std::string to(target_name);
  // linkat fails with EEXIST where a rename would replace the target. On either failure the
  // temporary name stays for the caller to deal with.
  if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) {
    if (errno == EEXIST) return {LinkOutcome::Kind::AlreadyExists, common::os::last_error()};
    return {LinkOutcome::Kind::NotLinked, {}};
  }
  ::unlinkat(dir_fd, from.c_str(), 0);
  ::fsync(dir_fd);
  return {LinkOutcome::Kind::Linked, {}};
}

}  // namespace brackmoor::files
