/*
 * Serves image bytes from memory or a file descriptor through the same read and seek calls. A read
 * may return fewer bytes than asked, so read_exact repeats it until the span is full. Seeking only
 * records a position; the next read finds out whether anything is there.
 */
#include "common/image/byte_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace brackmoor::common::image {

namespace byte_stream_detail {
constexpr const char* kUnexpectedEndText = "unexpected end of image data";
}  // namespace byte_stream_detail

std::expected<void, std::string> ByteStream::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  // An empty span succeeds without a read. On failure the bytes already read stay consumed.
  while (done < out.size()) {
    auto got = read(out.subspan(done));
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return std::unexpected(byte_stream_detail::kUnexpectedEndText);
    done += *got;
  }
  return {};
}

std::expected<std::size_t, std::string> MemoryStream::read(std::span<std::uint8_t> out) {
  // A seek past the end is accepted, and reads from there report the end.
  if (position_ >= bytes_.size()) return 0;
  const std::size_t n = std::min<std::uint64_t>(out.size(), bytes_.size() - position_);
  if (n != 0) std::memcpy(out.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

std::expected<void, std::string> MemoryStream::seek(std::uint64_t offset) {
  position_ = offset;
  return {};
}

FileStream::FileStream(int fd) : fd_(fd), buffer_(kBufferBytes) {}

std::expected<std::size_t, std::string> FileStream::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  // A seek within the buffered window costs no system call. With bytes 0 to 8191 buffered, a read
  // of 10 at position 8190 returns 2, and the next one refills.
  const bool inside = position_ >= buffer_start_ && position_ < buffer_start_ + buffer_length_;
  if (!inside) {
    ssize_t got = 0;
    do {
      got = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(position_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(std::system_category().message(errno));
    buffer_start_ = position_;
    buffer_length_ = static_cast<std::size_t>(got);
    if (got == 0) return 0;
  }
  const std::size_t at = static_cast<std::size_t>(position_ - buffer_start_);
  const std::size_t n = std::min(out.size(), buffer_length_ - at);
  std::memcpy(out.data(), buffer_.data() + at, n);
  position_ += n;
  return n;
}

std::expected<void, std::string> FileStream::seek(std::uint64_t offset) {
  position_ = offset;
  return {};
}

}  // namespace brackmoor::common::image
