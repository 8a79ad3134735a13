/*
 * Reads a descriptor to its end in chunks, stopping on cancellation, a read error or too much
 * data; it leaves the descriptor open.
 */
#include "files/access/read_limited.h"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace brackmoor::files {

namespace {
constexpr std::size_t kChunkSize = 65'536;
}  // namespace

std::expected<void, FileError> check_cancelled(const CancelCheck& cancel) {
  // An empty check means the work cannot be cancelled.
  if (cancel && cancel()) return std::unexpected(FileError{kCancelledText, FileErrorKind::Cancelled});
  return {};
}

std::expected<std::vector<std::uint8_t>, FileError> read_limited(int fd, std::uint64_t limit,
                                                                 const FileError& over_limit,
                                                                 const CancelCheck& cancel) {
  std::array<std::uint8_t, kChunkSize> chunk{};
  std::vector<std::uint8_t> content;
  for (;;) {
    if (auto stop = check_cancelled(cancel); !stop) return std::unexpected(std::move(stop.error()));
    const ssize_t count = ::read(fd, chunk.data(), chunk.size());
    if (count < 0) {
      // A signal interrupted the read before any data came; the retry asks for cancellation again
      // first.
      if (errno == EINTR) continue;
      return std::unexpected(describe_io_error({errno, std::system_category()}));
    }
    if (count == 0) return content;
    // Tested before appending: with a limit of 100,000, one full chunk of 65,536 fits and a second
    // is refused.
    if (content.size() + static_cast<std::uint64_t>(count) > limit) return std::unexpected(over_limit);
    content.insert(content.end(), chunk.begin(), chunk.begin() + count);
  }
}

}  // namespace brackmoor::files
