// Update archives as the engine reads them: one narrow, canonical ZIP layout
// (local entries touching each other from offset 0, then the central
// directory, then a 22-byte end record; no ZIP64, extra fields, comments,
// data descriptors or encryption; stored and deflate only), read from an
// archive file in place. Nothing is guessed, skipped or repaired, and the
// archive is never held in memory whole: the signed size and SHA-256 are
// proved in one streaming pass, and the parser reads only the headers.
#pragma once

#include "updates/update_error.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::updates {

/// Largest archive accepted, in bytes (1 GiB).
inline constexpr std::uint64_t kMaxArchiveBytes = 1'073'741'824;
/// Most entries one archive may hold.
inline constexpr std::size_t kMaxZipEntries = 16'384;
/// Piece size of every archive read.
inline constexpr std::size_t kArchivePieceBytes = 32'768;

/// Random access to the bytes of one archive.
class ArchiveBytes {
 public:
  virtual ~ArchiveBytes() = default;
  /// The archive's length in bytes.
  virtual std::uint64_t size() const = 0;
  /// Fills `out` from `offset`; the caller keeps offset + out.size() within
  /// size(). A failed read is Io.
  virtual std::expected<void, UpdateError> read_at(std::uint64_t offset, std::span<char> out) const = 0;
};

/// An archive file open for reading (the descriptor stays the caller's),
/// of the length seen when it was opened. Reads use pread, so the
/// descriptor's offset is neither used nor moved; a file that now ends
/// before a requested byte fails with Io (EIO).
class ArchiveFile final : public ArchiveBytes {
 public:
  ArchiveFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::expected<void, UpdateError> read_at(std::uint64_t offset, std::span<char> out) const override;

 private:
  int fd_;
  std::uint64_t size_;
};

/// Archive bytes held in memory (tests and small archives).
class ArchiveMemory final : public ArchiveBytes {
 public:
  explicit ArchiveMemory(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::expected<void, UpdateError> read_at(std::uint64_t offset, std::span<char> out) const override;

 private:
  std::string_view bytes_;
};

/// One entry of the central directory, in central directory order.
struct ZipEntry {
  std::string name;                ///< exactly as stored (UTF-8)
  std::uint64_t data_offset = 0;   ///< first data byte: local header offset + 30 + name length
  std::uint32_t crc32 = 0;         ///< CRC-32 of the uncompressed data
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint16_t method = 0;        ///< 0 stored, 8 deflate
  friend bool operator==(const ZipEntry&, const ZipEntry&) = default;
};

/// Reads the open file `fd` to its end in 32 KiB steps, hashing it, and
/// proves it holds exactly `expected_bytes` bytes with SHA-256
/// `expected_sha256`: "archive exceeds signed limit" (over 1 GiB signed),
/// "archive exceeds signed size", "archive size or hash mismatch"
/// (UnsafeArchive); Cancelled when `cancel` is set before a step; Io for a
/// failed read. Reads from the file's start, whatever its offset.
std::expected<void, UpdateError> verify_signed_archive(int fd, std::uint64_t expected_bytes,
                                                       std::string_view expected_sha256,
                                                       const std::atomic<bool>& cancel);

/// The entries of an archive in the strict layout, in central directory
/// order; the first broken rule decides the UnsafeArchive message. Reads
/// only the end record, the central directory and the local headers, and
/// decompresses nothing.
std::expected<std::vector<ZipEntry>, UpdateError> parse_strict_zip(const ArchiveBytes& archive);

/// What inflating or copying one entry's data saw.
struct EntryDigest {
  std::uint64_t bytes = 0;  ///< uncompressed bytes produced
  std::uint32_t crc32 = 0;  ///< their ZIP CRC-32
  std::string sha256;       ///< their SHA-256 text
};

/// Why streaming one entry stopped short of its data's end.
enum class EntryStreamFault {
  StoredSizes,     ///< a stored entry whose two sizes differ
  DeflateSize,     ///< inflated length or consumed input differs from the headers
  Method,          ///< a method other than 0 and 8
};

/// Streams one entry's uncompressed data to `sink` in pieces of at most
/// 32 KiB (a raw deflate stream is inflated, producing at most its
/// uncompressed size + 1 bytes), computing its CRC-32 and SHA-256 on the
/// way. A fault of the entry's own sizes or method is handed to `fault`,
/// which answers the caller's message for it; an inflate failure and a
/// failed read are Io; an error `sink` answers stops the stream and is
/// answered. `cancel` is read before each 32 KiB read.
std::expected<EntryDigest, UpdateError> stream_zip_entry(
    const ArchiveBytes& archive, const ZipEntry& entry, const std::atomic<bool>& cancel,
    const std::function<UpdateError(EntryStreamFault)>& fault,
    const std::function<std::expected<void, UpdateError>(std::span<const char>)>& sink);

/// The ZIP CRC-32 (IEEE polynomial) of `bytes`, continuing from `crc`.
std::uint32_t zip_crc32(std::uint32_t crc, std::span<const char> bytes);

}  // namespace brackmoor::updates
