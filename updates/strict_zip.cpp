/*
 * Accepts a narrow subset of ZIP and streams single entries out of it. parse_strict_zip starts
 * from the end record at a fixed place, walks the central directory, compares each record with its
 * local header, and then requires the entries to fill the archive without gap or overlap. The
 * ZipEntry values it returns give stream_zip_entry the offset, sizes and method it needs to read
 * or inflate the data, pass it to a sink and measure its digests. The CRC-32 and SHA-256 are
 * returned as measured; stream_zip_entry does not compare them with the entry.
 * verify_signed_archive works on the whole file, by size and hash, before any ZIP structure
 * matters.
 */
#include "updates/strict_zip.h"

#include "common/crypto/crypto.h"
#include "common/text/text.h"
#include "updates/digests.h"
#include "updates/payload_paths.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace brackmoor::updates {

namespace {

// Signatures are compared as little-endian numbers: the bytes 50 4B 05 06 on disk read as
// 0x06054B50.
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint64_t kEndRecordBytes = 22;
constexpr std::uint64_t kCentralRecordBytes = 46;
constexpr std::uint64_t kLocalHeaderBytes = 30;
constexpr std::uint16_t kUtf8NameFlag = 0x0800;
// In ZIP, a 32-bit size or offset with this value says that the real one is in a ZIP64 extra
// field, which this parser refuses.
constexpr std::uint32_t kZip64Marker = 0xFFFFFFFF;
// External attributes of a Unix entry read as a signed number: a regular
// file (type 8 in the top four bits) lies below this.
constexpr std::int32_t kUnixRegularBound = -1'879'048'192;

std::unexpected<UpdateError> refuse_zip(std::string_view text) {
  return std::unexpected(UpdateError::unsafe_archive(std::string(text)));
}

// Header fields of one region of the archive, read through a window of at
// most one piece so that consecutive fields cost one read. A field is read
// only when it lies wholly inside the archive.
class ZipFieldReader {
 public:
  explicit ZipFieldReader(const ArchiveBytes& archive) : archive_(archive), length_(archive.size()) {}

  std::expected<std::uint16_t, UpdateError> u16(std::uint64_t position) {
    auto bytes = field(position, 2);
    if (!bytes) return std::unexpected(bytes.error());
    // Fields are little-endian: the bytes 34 12 give 0x1234.
    return static_cast<std::uint16_t>(byte(*bytes, 0) | (byte(*bytes, 1) << 8));
  }

  std::expected<std::uint32_t, UpdateError> u32(std::uint64_t position) {
    auto bytes = field(position, 4);
    if (!bytes) return std::unexpected(bytes.error());
    return byte(*bytes, 0) | (byte(*bytes, 1) << 8) | (byte(*bytes, 2) << 16) | (byte(*bytes, 3) << 24);
  }

  // `count` bytes from `position`, which the caller has checked lie inside
  // the archive.
  std::expected<std::string, UpdateError> text(std::uint64_t position, std::size_t count) {
    std::string out(count, '\0');
    if (count == 0) return out;
    // Text outside the window is read straight from the archive and leaves the window as it is, so
    // the fields after it may still be served from memory.
    if (in_window(position, count)) {
      std::memcpy(out.data(), window_.data() + (position - window_start_), count);
      return out;
    }
    if (auto ok = archive_.read_at(position, out); !ok) return std::unexpected(ok.error());
    return out;
  }

 private:
  // The cast through unsigned char stops a byte such as 0xFF from being sign-extended over the
  // other bytes, and the unsigned result makes the shift by 24 well defined.
  static std::uint32_t byte(const char* bytes, int index) { return static_cast<unsigned char>(bytes[index]); }

  bool in_window(std::uint64_t position, std::uint64_t count) const {
    // The first test keeps the subtraction from wrapping. A new reader has window length 0, so its
    // first field misses and fills the window.
    return position >= window_start_ && position - window_start_ + count <= window_length_;
  }

  std::expected<const char*, UpdateError> field(std::uint64_t position, std::uint64_t width) {
    // Testing `position` first and then subtracting avoids a sum that could wrap for a huge
    // position.
    if (position > length_ || length_ - position < width) return refuse_zip("truncated ZIP structure");
    if (!in_window(position, width)) {
      // The new window starts at the wanted field and is cut short at the archive's end. The
      // pointer returned below is good until the next refill, which is why u16 and u32 decode it
      // at once.
      const std::uint64_t count = std::min<std::uint64_t>(window_.size(), length_ - position);
      if (auto ok = archive_.read_at(position, std::span<char>(window_.data(), count)); !ok) {
        return std::unexpected(ok.error());
      }
      window_start_ = position;
      window_length_ = count;
    }
    return window_.data() + (position - window_start_);
  }

  // Held by reference, so the archive must outlive the reader.
  const ArchiveBytes& archive_;
  std::uint64_t length_;
  std::array<char, kArchivePieceBytes> window_{};
  std::uint64_t window_start_ = 0;
  std::uint64_t window_length_ = 0;
};

// The fields of one central directory record that the rules look at.
struct ZipCentralRecord {
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint16_t name_length = 0;
  std::uint16_t extra_length = 0;
  std::uint16_t comment_length = 0;
  std::uint16_t disk_start = 0;
  std::uint32_t external_attributes = 0;
  std::uint32_t local_offset = 0;
};

// Reads the fields at `position + offset` into `out`, in the order given.
template <class Value>
std::expected<void, UpdateError> read_zip_field(ZipFieldReader& reader, std::uint64_t position, std::uint64_t offset,
                                                Value& out) {
  // The width comes from the type of `out`: two bytes for a 16-bit field, four otherwise. On
  // failure `out` keeps its old value.
  if constexpr (sizeof(Value) == 2) {
    auto value = reader.u16(position + offset);
    if (!value) return std::unexpected(value.error());
    out = *value;
  } else {
    auto value = reader.u32(position + offset);
    if (!value) return std::unexpected(value.error());
    out = *value;
  }
  return {};
}

bool is_accepted_zip_name(std::string_view name) {
  return is_safe_payload_path(name, kManifestGroups) || is_sha256_hex(name);
}

struct ZipSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // Compares start first, then end, which gives parse_strict_zip its order by position in the
  // file.
  auto operator<=>(const ZipSpan&) const = default;
};

// Checks the local header of `record` against it; the end of the entry's data.
std::expected<std::uint64_t, UpdateError> check_zip_local_header(ZipFieldReader& reader, const ZipCentralRecord& record,
                                                                 std::string_view name, std::uint64_t central_offset,
                                                                 std::uint64_t length) {
  const std::uint64_t local = record.local_offset;
  std::uint32_t signature = 0;
  if (auto ok = read_zip_field(reader, local, 0, signature); !ok) return std::unexpected(ok.error());
  if (signature != kLocalSignature) return refuse_zip("invalid local ZIP header");
  std::uint16_t flags = 0, method = 0, name_length = 0, extra_length = 0;
  std::uint32_t crc = 0, compressed = 0, uncompressed = 0;
  // The list is built in full, left to right, before the loop looks at it, so later fields are
  // read even after a failure; the first error in the list is the one returned.
  for (auto ok : {read_zip_field(reader, local, 6, flags), read_zip_field(reader, local, 8, method),
                  read_zip_field(reader, local, 14, crc), read_zip_field(reader, local, 18, compressed),
                  read_zip_field(reader, local, 22, uncompressed), read_zip_field(reader, local, 26, name_length),
                  read_zip_field(reader, local, 28, extra_length)}) {
    if (!ok) return std::unexpected(ok.error());
  }
  const std::uint64_t name_end = local + kLocalHeaderBytes + name_length;
  if (name_end > length) return refuse_zip("truncated local name");
  // With the header at 0, a 10-byte name and 100 compressed bytes, name_end is 40 and data_end is
  // 140. The 64-bit sums cannot overflow, as their parts are 32-bit fields or smaller.
  const std::uint64_t data_end = name_end + extra_length + compressed;
  // The local header must repeat the central record, and its data must end before the directory.
  // Requiring an extra length of 0 lets parse_strict_zip work out the data offset from the name
  // length alone.
  if (name_length != record.name_length || uncompressed != record.uncompressed_size ||
      compressed != record.compressed_size || crc != record.crc32 || method != record.method || flags != record.flags ||
      data_end > central_offset || extra_length != 0) {
    return refuse_zip("local and central ZIP headers disagree");
  }
  auto local_name = reader.text(local + kLocalHeaderBytes, name_length);
  if (!local_name) return std::unexpected(local_name.error());
  if (*local_name != name) return refuse_zip("local and central ZIP headers disagree");
  return data_end;
}

UpdateError corrupt_deflate_stream() { return UpdateError::io(std::make_error_code(std::errc::bad_message)); }

// The SHA-256 of one entry's data. A large entry is hashed on a thread of
// its own, a few blocks behind the reads, the CRC-32 and the writes, which
// go on meanwhile; a small one as it goes. Each piece is filled in place
// (room), then committed.
class EntryHasher {
 public:
  // Entries from this size on are hashed beside the stream.
  static constexpr std::uint64_t kBesideBytes = 4'194'304;
  static constexpr std::size_t kBlockBytes = 524'288;
  // The blocks form a ring of 2 MiB in all (4 × 524,288 bytes), whatever the size of the entry.
  static constexpr std::size_t kBlocks = 4;

  explicit EntryHasher(std::uint64_t data_bytes) {
    if (data_bytes < kBesideBytes) return;
    try {
      blocks_.resize(kBlocks);
      for (Block& block : blocks_) block.bytes = std::make_unique_for_overwrite<char[]>(kBlockBytes);
      // The thread starts last, once the members and the blocks it uses exist. If anything here
      // throws, worker_ stays unjoinable, and the other methods take that as the sign to hash
      // inline.
      worker_ = std::thread([this] { hash_blocks(); });
    } catch (const std::exception&) {
      // Without the memory or the thread, the entry is hashed as it goes.
      blocks_.clear();
    }
  }
  EntryHasher(const EntryHasher&) = delete;
  EntryHasher& operator=(const EntryHasher&) = delete;
  // An early return from the stream can leave blocks waiting; stop() abandons them and joins,
  // since destroying a joinable thread would end the program.
  ~EntryHasher() { stop(); }

  // Room for the next piece, of `count` bytes (at most one archive piece).
  std::span<char> room(std::size_t count) {
    if (!worker_.joinable()) return std::span<char>(piece_.data(), count);
    // A piece is not split over two blocks. With 524,000 bytes filled, 288 are left, so a request
    // for 1,000 hands the block over short and starts the next one. Asking again without a commit
    // gives the same place.
    if (kBlockBytes - fill_ < count) hand_over();
    // handed_ is changed by this thread alone, so reading it here needs no lock.
    return std::span<char>(blocks_[handed_ % kBlocks].bytes.get() + fill_, count);
  }

  // The first `count` bytes of the last room hold the next piece.
  void commit(std::span<const char> piece) {
    if (!worker_.joinable()) {
      hasher_.update(std::string_view(piece.data(), piece.size()));
      return;
    }
    // The bytes already lie in the block, so moving the fill mark is enough; they must come from
    // the start of the last room.
    fill_ += piece.size();
  }

  std::string finish_hex() {
    if (worker_.joinable()) {
      // The order matters: the last, partly filled block is handed over, the worker catches up,
      // and only then is it stopped. Stopping first would drop waiting blocks. The join also makes
      // hasher_ available to this thread.
      if (fill_ > 0) hand_over();
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return hashed_ == handed_; });
      }
      stop();
    }
    return hasher_.finish_hex();
  }

 private:
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t length = 0;
  };

  // Passes the filled block on and waits until the next one is free.
  void hand_over() {
    std::unique_lock lock(mutex_);
    blocks_[handed_ % kBlocks].length = fill_;
    ++handed_;
    fill_ = 0;
    changed_.notify_all();
    // The block to fill next is free once fewer than four are waiting. With handed_ at 4 and
    // hashed_ at 0, the next index is 4 % 4 = 0, which is still unhashed, so the stream waits
    // until hashed_ is 1.
    changed_.wait(lock, [&] { return handed_ - hashed_ < kBlocks; });
  }

  void hash_blocks() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || hashed_ < handed_; });
      // Stopping is tested before any waiting block is taken, so an abandoned entry ends after at
      // most the block in progress.
      if (stopping_) return;
      const Block& block = blocks_[hashed_ % kBlocks];
      // Hashing runs without the lock so that the stream can fill other blocks meanwhile. This
      // block stays untouched because hashed_ moves on only after the update.
      lock.unlock();
      hasher_.update(std::string_view(block.bytes.get(), block.length));
      lock.lock();
      ++hashed_;
      changed_.notify_all();
    }
  }

  void stop() {
    // finish_hex has already joined the worker by the time the destructor calls this again; the
    // second call then does nothing.
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

  common::crypto::Sha256 hasher_;
  std::array<char, kArchivePieceBytes> piece_;
  std::vector<Block> blocks_;
  std::size_t fill_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Running totals, not ring indexes: handed_ minus hashed_ is the number of blocks waiting, and
  // each total modulo kBlocks gives its place in the ring. Both change under mutex_.
  std::uint64_t handed_ = 0;
  std::uint64_t hashed_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace

std::expected<void, UpdateError> ArchiveFile::read_at(std::uint64_t offset, std::span<char> out) const {
  if (offset > size_ || size_ - offset < out.size()) {
    return std::unexpected(UpdateError::io(std::make_error_code(std::errc::invalid_argument)));
  }
  while (!out.empty()) {
    // pread may return fewer bytes than asked, so the loop goes on until `out` is full. It takes
    // an explicit offset and leaves the descriptor's own position alone.
    const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(UpdateError::io_errno(errno));
    }
    // The file ended before the length it had when it was proved.
    if (n == 0) return std::unexpected(UpdateError::io(std::make_error_code(std::errc::io_error)));
    offset += static_cast<std::uint64_t>(n);
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, UpdateError> ArchiveMemory::read_at(std::uint64_t offset, std::span<char> out) const {
  if (offset > bytes_.size() || bytes_.size() - offset < out.size()) {
    return std::unexpected(UpdateError::io(std::make_error_code(std::errc::invalid_argument)));
  }
  std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return {};
}

std::expected<void, UpdateError> verify_signed_archive(int fd, std::uint64_t expected_bytes,
                                                       std::string_view expected_sha256,
                                                       const std::atomic<bool>& cancel) {
  if (expected_bytes > kMaxArchiveBytes) return refuse_zip("archive exceeds signed limit");
  common::crypto::Sha256 hasher;
  std::array<char, kArchivePieceBytes> buffer;
  std::uint64_t total = 0;
  while (true) {
    if (cancel.load()) return std::unexpected(UpdateError::cancelled());
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(UpdateError::io_errno(errno));
    }
    if (n == 0) break;
    const auto count = static_cast<std::uint64_t>(n);
    // `total` stays at or below expected_bytes, so the subtraction cannot wrap. With 100 expected
    // and 90 read, a piece of 20 is refused at once instead of hashing on to the end of a longer
    // file.
    if (count > expected_bytes - total) return refuse_zip("archive exceeds signed size");
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    total += count;
  }
  // The size is compared first, so the hash is finished only for a file of the right length. The
  // hashes are compared as text, letter case included.
  if (total != expected_bytes || hasher.finish_hex() != expected_sha256) {
    return refuse_zip("archive size or hash mismatch");
  }
  return {};
}

std::expected<std::vector<ZipEntry>, UpdateError> parse_strict_zip(const ArchiveBytes& archive) {
  const std::uint64_t length = archive.size();
  if (length < kEndRecordBytes || length > kMaxArchiveBytes) return refuse_zip("invalid archive length");
  // The end record is expected in exactly the last 22 bytes; there is no backward search, because
  // an archive comment is not accepted.
  const std::uint64_t end_position = length - kEndRecordBytes;

  ZipFieldReader central(archive);
  std::uint32_t end_signature = 0, directory_size = 0, directory_offset = 0;
  std::uint16_t this_disk = 0, directory_disk = 0, disk_records = 0, total_records = 0, comment_length = 0;
  for (auto ok :
       {read_zip_field(central, end_position, 0, end_signature), read_zip_field(central, end_position, 4, this_disk),
        read_zip_field(central, end_position, 6, directory_disk),
        read_zip_field(central, end_position, 8, disk_records),
        read_zip_field(central, end_position, 10, total_records),
        read_zip_field(central, end_position, 12, directory_size),
        read_zip_field(central, end_position, 16, directory_offset),
        read_zip_field(central, end_position, 20, comment_length)}) {
    if (!ok) return std::unexpected(ok.error());
  }
  if (end_signature != kEndSignature || this_disk != 0 || directory_disk != 0) {
    return refuse_zip("multi-disk or missing ZIP end record");
  }
  if (comment_length != 0) return refuse_zip("trailing bytes or invalid ZIP comment");
  if (total_records > kMaxZipEntries || total_records != disk_records) {
    return refuse_zip("invalid ZIP entry count");
  }
  // The directory must end right where the end record begins. In a 1,000-byte archive the end
  // record starts at 978, so a directory at 800 must be 178 bytes long. Widening the first term
  // keeps the sum from wrapping at 32 bits.
  if (std::uint64_t{directory_offset} + directory_size + kEndRecordBytes != length) {
    return refuse_zip("ZIP central directory bounds mismatch");
  }

  // Local headers get a reader of their own: sharing one would move its window back and forth
  // between the directory and the entries on each record.
  ZipFieldReader locals(archive);
  std::vector<ZipEntry> entries;
  entries.reserve(total_records);
  std::vector<ZipSpan> ranges;
  ranges.reserve(total_records);
  // Holds the lowercased names, so two entries that differ only in letter case count as a
  // collision.
  std::unordered_set<std::string> lowered;
  std::uint64_t position = directory_offset;
  for (std::uint16_t index = 0; index < total_records; ++index) {
    std::uint32_t signature = 0;
    if (auto ok = read_zip_field(central, position, 0, signature); !ok) {
      return std::unexpected(ok.error());
    }
    if (signature != kCentralSignature) return refuse_zip("invalid central directory record");
    ZipCentralRecord record;
    for (auto ok :
         {read_zip_field(central, position, 4, record.made_by), read_zip_field(central, position, 8, record.flags),
          read_zip_field(central, position, 10, record.method),
          read_zip_field(central, position, 28, record.name_length),
          read_zip_field(central, position, 30, record.extra_length),
          read_zip_field(central, position, 32, record.comment_length),
          read_zip_field(central, position, 34, record.disk_start)}) {
      if (!ok) return std::unexpected(ok.error());
    }
    const std::uint64_t next =
        position + kCentralRecordBytes + record.name_length + record.extra_length + record.comment_length;
    // `next` is bounded here, before the remaining fields and the name are read. Clearing the
    // UTF-8 bit must leave no flag set, which rules out encryption (bit 0) and sizes that follow
    // the data (bit 3). Methods 0 and 8 are stored and deflate.
    if (next > end_position || record.disk_start != 0 || (record.flags & ~kUtf8NameFlag) != 0 ||
        (record.method != 0 && record.method != 8)) {
      return refuse_zip("unsupported flags, disk, or compression");
    }
    for (auto ok : {read_zip_field(central, position, 16, record.crc32),
                    read_zip_field(central, position, 20, record.compressed_size),
                    read_zip_field(central, position, 24, record.uncompressed_size),
                    read_zip_field(central, position, 38, record.external_attributes),
                    read_zip_field(central, position, 42, record.local_offset)}) {
      if (!ok) return std::unexpected(ok.error());
    }
    if (record.extra_length != 0 || record.comment_length != 0 || record.compressed_size == kZip64Marker ||
        record.uncompressed_size == kZip64Marker || record.local_offset == kZip64Marker) {
      return refuse_zip("ZIP64/extra/comment fields are not accepted");
    }
    const std::uint64_t name_position = position + kCentralRecordBytes;
    if (name_position + record.name_length > length) return refuse_zip("truncated entry name");
    auto name = central.text(name_position, record.name_length);
    if (!name) return std::unexpected(name.error());
    // Checked whether or not the UTF-8 flag is set.
    if (!common::text::is_valid_utf8(*name)) return refuse_zip("entry name is not UTF-8");
    if (!is_accepted_zip_name(*name) || !lowered.insert(common::text::to_lower(*name)).second) {
      return refuse_zip("unsafe or colliding entry name");
    }
    // A high byte of 3 means Unix, with the file mode in the upper 16 bits of the attributes. Mode
    // 0100644 gives 0x81A40000, or -2,119,958,528, which lies below the bound and passes; a link,
    // 0xA1FF0000, is -1,577,123,840 and is refused, as is a directory, whose value is positive.
    if ((record.made_by >> 8) == 3 && !(static_cast<std::int32_t>(record.external_attributes) < kUnixRegularBound)) {
      return refuse_zip("link, directory, or special ZIP entry");
    }
    auto data_end = check_zip_local_header(locals, record, *name, directory_offset, length);
    if (!data_end) return std::unexpected(data_end.error());
    // The span runs from the local header to the end of the data, so the tiling check below
    // accounts for headers and names too.
    ranges.push_back({record.local_offset, *data_end});
    entries.push_back(ZipEntry{
        .name = std::move(*name),
        .data_offset = std::uint64_t{record.local_offset} + kLocalHeaderBytes + record.name_length,
        .crc32 = record.crc32,
        .compressed_size = record.compressed_size,
        .uncompressed_size = record.uncompressed_size,
        .method = record.method,
    });
    position = next;
  }
  // The declared record count must use up the directory exactly; bytes left after the last record
  // are refused.
  if (position != end_position) return refuse_zip("central directory has trailing data");
  if (entries.empty()) {
    // An accepted empty archive is therefore the 22-byte end record and nothing else.
    if (directory_size != 0 || directory_offset != 0) {
      return refuse_zip("empty ZIP contains unexpected data");
    }
    return entries;
  }
  // Directory order need not match file order, hence the sort. Spans 0–140 and 140–300 with the
  // directory at 300 pass; a second start of 150 leaves a gap and one of 130 overlaps, and both
  // differ from `covered`.
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t covered = 0;
  for (const ZipSpan& range : ranges) {
    if (range.start != covered) {
      return refuse_zip("overlapping entries or unexpected data between ZIP records");
    }
    covered = range.end;
  }
  if (covered != directory_offset) {
    return refuse_zip("overlapping entries or unexpected data between ZIP records");
  }
  return entries;
}

std::uint32_t zip_crc32(std::uint32_t crc, std::span<const char> bytes) {
  // `crc` is the result for the earlier pieces, 0 at the start, so calls chain over a stream.
  return static_cast<std::uint32_t>(::crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

std::expected<EntryDigest, UpdateError> stream_zip_entry(
    const ArchiveBytes& archive, const ZipEntry& entry, const std::atomic<bool>& cancel,
    const std::function<UpdateError(EntryStreamFault)>& fault,
    const std::function<std::expected<void, UpdateError>(std::span<const char>)>& sink) {
  // The caller supplies the error for each of these faults through `fault`; read failures,
  // cancellation and corrupt deflate data keep errors of their own.
  if (entry.method != 0 && entry.method != 8) return std::unexpected(fault(EntryStreamFault::Method));
  if (entry.method == 0 && entry.compressed_size != entry.uncompressed_size) {
    return std::unexpected(fault(EntryStreamFault::StoredSizes));
  }
  if (entry.data_offset > archive.size() || archive.size() - entry.data_offset < entry.compressed_size) {
    return std::unexpected(UpdateError::io(std::make_error_code(std::errc::invalid_argument)));
  }

  EntryDigest digest;
  EntryHasher hasher(entry.uncompressed_size);
  // `piece` lies in the hasher's room; it is committed once its CRC-32 is
  // taken and `sink` has it.
  auto take = [&](std::span<const char> piece) -> std::expected<void, UpdateError> {
    digest.bytes += piece.size();
    digest.crc32 = zip_crc32(digest.crc32, piece);
    // The span points into memory that is refilled later, so `sink` must finish with the bytes
    // before it returns.
    if (auto ok = sink(piece); !ok) return ok;
    hasher.commit(piece);
    return {};
  };

  std::uint64_t read = 0;
  // The next piece of the entry's data into `buffer`, after a look at the
  // cancel flag.
  auto next_input = [&](std::span<char> buffer) -> std::expected<std::span<char>, UpdateError> {
    if (cancel.load()) return std::unexpected(UpdateError::cancelled());
    // Cut to what is left of the entry, so `read` cannot pass compressed_size and the next entry's
    // bytes are not touched.
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), entry.compressed_size - read));
    const std::span<char> piece = buffer.first(count);
    if (auto ok = archive.read_at(entry.data_offset + read, piece); !ok) {
      return std::unexpected(ok.error());
    }
    read += count;
    return piece;
  };

  if (entry.method == 0) {
    // An empty stored entry skips the loop and gets a CRC-32 of 0 and the SHA-256 of no data.
    while (read < entry.compressed_size) {
      const std::size_t count =
          static_cast<std::size_t>(std::min<std::uint64_t>(kArchivePieceBytes, entry.compressed_size - read));
      auto piece = next_input(hasher.room(count));
      if (!piece) return std::unexpected(piece.error());
      if (auto ok = take(*piece); !ok) return std::unexpected(ok.error());
    }
    digest.sha256 = hasher.finish_hex();
    return digest;
  }

  std::array<char, kArchivePieceBytes> input;
  z_stream stream{};
  // Negative window bits select raw deflate, the form ZIP stores, without zlib's header and
  // trailer.
  if (::inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::unexpected(corrupt_deflate_stream());
  // Declared after the initialisation succeeded, so each return from here on releases zlib's state
  // once.
  struct InflateEnd {
    z_stream& stream;
    ~InflateEnd() { ::inflateEnd(&stream); }
  } end{stream};

  // At most one byte past the signed size is produced: enough to see a
  // stream that is longer than its headers say.
  const std::uint64_t output_limit = std::uint64_t{entry.uncompressed_size} + 1;
  bool finished = false;
  while (!finished) {
    // Input is refilled only when used up. Once all of it is read, inflate still runs with none,
    // to give out what it holds back.
    if (stream.avail_in == 0 && read < entry.compressed_size) {
      auto piece = next_input(input);
      if (!piece) return std::unexpected(piece.error());
      stream.next_in = reinterpret_cast<Bytef*>(piece->data());
      stream.avail_in = static_cast<uInt>(piece->size());
    }
    // At least 1, because digest.bytes stays within the signed size. For a size of 100 the limit
    // is 101: after 100 bytes there is room for one more, and if inflate fills it, 101 > 100 is
    // refused below.
    const std::uint64_t room = std::min<std::uint64_t>(kArchivePieceBytes, output_limit - digest.bytes);
    const std::span<char> output = hasher.room(static_cast<std::size_t>(room));
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(room);
    const int status = ::inflate(&stream, Z_NO_FLUSH);
    // Z_BUF_ERROR passes this test because it is not corruption; it is judged after the output has
    // been taken.
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      return std::unexpected(corrupt_deflate_stream());
    }
    const std::size_t produced = static_cast<std::size_t>(room - stream.avail_out);
    // Tested before `take`, so no byte past the declared size reaches `sink`.
    if (digest.bytes + produced > entry.uncompressed_size) {
      return std::unexpected(fault(EntryStreamFault::DeflateSize));
    }
    // inflate can use up input without giving output; `sink` is not called for such a round.
    if (produced > 0) {
      if (auto ok = take(std::span<const char>(output.data(), produced)); !ok) {
        return std::unexpected(ok.error());
      }
    }
    if (status == Z_STREAM_END) {
      finished = true;
    } else if (status == Z_BUF_ERROR) {
      // No progress is possible with room left for output: the input ended
      // inside the stream.
      return std::unexpected(fault(EntryStreamFault::DeflateSize));
    }
  }
  // The stream may end early as well: unused input, unread bytes or too little output each mean
  // that the header sizes do not describe this stream.
  if (stream.avail_in != 0 || read != entry.compressed_size || digest.bytes != entry.uncompressed_size) {
    return std::unexpected(fault(EntryStreamFault::DeflateSize));
  }
  digest.sha256 = hasher.finish_hex();
  return digest;
}

}  // namespace brackmoor::updates
