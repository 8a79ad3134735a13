// Content reads within a limit, buffers zeroed when let go.
#include "cloud/local/content_read.h"

#include "common/crypto/crypto.h"
#include "common/os/files.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <limits>

namespace brackmoor::cloud::local::detail {

namespace {

constexpr std::size_t kContentReadArea = 65'536;

// Appends `piece`; when the buffer must grow, the content moves into a
// larger one and the old one is zeroed before it is freed.
void content_append(std::string& content, std::string_view piece) {
  if (content.size() + piece.size() > content.capacity()) {
    std::string larger;
    larger.reserve(std::max(content.capacity() * 2, content.size() + piece.size()));
    larger.append(content);
    common::crypto::wipe_string(content);
    content.swap(larger);
  }
  content.append(piece);
}

// The sum of two sizes, the largest number when it overflows.
std::uint64_t content_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::expected<std::string, ContentReadError> read_content_within(int fd, std::uint64_t reserve, std::uint64_t limit) {
  std::array<std::uint8_t, kContentReadArea> area{};
  std::string content;
  content.reserve(static_cast<std::size_t>(std::min(reserve, limit)));
  auto fail = [&](ContentReadError error) {
    common::crypto::wipe_string(content);
    common::crypto::wipe_bytes(area);
    return std::unexpected(std::move(error));
  };
  std::uint64_t offset = 0;
  while (true) {
    const ssize_t got = ::pread(fd, area.data(), area.size(), static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(ContentReadError{false, common::os::last_error()});
    }
    if (got == 0) break;
    if (content_sum(content.size(), static_cast<std::uint64_t>(got)) > limit) return fail(ContentReadError{true, {}});
    content_append(content,
                   std::string_view(reinterpret_cast<const char*>(area.data()), static_cast<std::size_t>(got)));
    offset += static_cast<std::uint64_t>(got);
  }
  common::crypto::wipe_bytes(area);
  return content;
}

}  // namespace brackmoor::cloud::local::detail
