// Positioned reading of an image's bytes, from memory or from an open file,
// so that header probes read only what the header needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace brackmoor::common::image {

/// A source of bytes read from a position that only the reader moves.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  /// Fills up to out.size() bytes from the current position and moves past
  /// them; 0 at the end. A read error is its text.
  virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) = 0;
  /// Moves the position to `offset` from the start.
  virtual std::expected<void, std::string> seek(std::uint64_t offset) = 0;
  /// The current position.
  virtual std::uint64_t position() const = 0;

  /// Reads exactly out.size() bytes; a short read is "unexpected end of image data".
  std::expected<void, std::string> read_exact(std::span<std::uint8_t> out);
};

/// Bytes in memory; they must outlive the stream.
class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override;
  std::expected<void, std::string> seek(std::uint64_t offset) override;
  std::uint64_t position() const override { return position_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

/// An open file read through one 8,192-byte buffer; the descriptor stays the
/// caller's.
class FileStream final : public ByteStream {
 public:
  explicit FileStream(int fd);
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override;
  std::expected<void, std::string> seek(std::uint64_t offset) override;
  std::uint64_t position() const override { return position_; }

  /// Size of the buffer behind the reads.
  static constexpr std::size_t kBufferBytes = 8192;

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t buffer_start_ = 0;  ///< file offset of buffer_[0]
  std::size_t buffer_length_ = 0;   ///< valid bytes in buffer_
  std::uint64_t position_ = 0;
};

}  // namespace brackmoor::common::image
