/*
 * Proves ZIP contents against signed records by streaming each entry through stream_zip_entry and
 * comparing the digest it returns with the ZIP header and the record. Full extraction writes while
 * it hashes, so an ExtractedFile guards the new file and unlinks it unless finish succeeded. The
 * delta side first runs prove_delta_chunk with a sink that drops the bytes; load_delta_chunk later
 * runs the same proof with a sink that keeps them. read_delta_chunks therefore comes first: it
 * yields the open descriptor and the entry index that later chunk reads work from.
 */
#include "updates/archive_readers.h"

#include "common/text/text.h"
#include "updates/delta_plan.h"
#include "updates/payload_paths.h"
#include "updates/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <unordered_set>
#include <utility>

namespace brackmoor::updates {

namespace {

// Caps the summed uncompressed sizes of one full archive at 1 GiB; extract_full_archive counts an
// entry against it before writing that entry.
constexpr std::uint64_t kMaxExtractedBytes = 1'073'741'824;
// How much of an extracted file is written before its writeback is started.
constexpr std::uint64_t kWritebackStep = 1'048'576;
constexpr std::string_view kChunkVerificationFailed = "delta chunk verification failed";
constexpr std::string_view kArchiveSizeOrType = "delta archive size/type mismatch";

UpdateError archive_refusal(std::string_view text) { return UpdateError::unsafe_archive(std::string(text)); }

UpdateError named_refusal(std::string_view text, std::string_view name) {
  std::string message(text);
  message += name;
  return UpdateError::unsafe_archive(std::move(message));
}

// One new file in the extraction root, removed again unless it is kept.
class ExtractedFile {
 public:
  ExtractedFile(std::filesystem::path path, common::os::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  // The source is marked kept, because its destructor would otherwise unlink the file the new
  // object now owns. create_extracted_file relies on this when it returns its local.
  ExtractedFile(ExtractedFile&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::move(other.fd_)), kept_(std::exchange(other.kept_, true)) {}
  ExtractedFile& operator=(ExtractedFile&&) = delete;
  // Runs on the early returns after creation too, which is what removes a partial file after a
  // failed write, digest or flush. Parent folders made for it stay.
  ~ExtractedFile() {
    if (kept_) return;
    fd_.reset();
    ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }

  // Flushes and closes the file, which then stays.
  std::expected<void, UpdateError> finish() {
    if (::fsync(fd_.get()) != 0) return std::unexpected(UpdateError::io_errno(errno));
    // release gives up ownership before the close, so the destructor's reset cannot close the same
    // number again, which by then might belong to another file. A failed flush or close leaves
    // kept_ false, so the file is still removed.
    if (::close(fd_.release()) != 0) return std::unexpected(UpdateError::io_errno(errno));
    kept_ = true;
    return {};
  }

 private:
  std::filesystem::path path_;
  common::os::UniqueFd fd_;
  bool kept_ = false;
};

// Creates `path` as a new file of exactly `mode`, with its missing parent folders.
std::expected<ExtractedFile, UpdateError> create_extracted_file(const std::filesystem::path& path, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(UpdateError::io(ec));
  // O_EXCL refuses a name that already exists, a link included, so nothing is overwritten or
  // written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(UpdateError::io_errno(errno));
  // The guard takes over before fchmod, so a failure there also closes and unlinks the file.
  ExtractedFile file(path, common::os::UniqueFd(fd));
  // The creation mode passes through the umask; the final one must not.
  if (::fchmod(fd, mode) != 0) return std::unexpected(UpdateError::io_errno(errno));
  return file;
}

std::expected<void, UpdateError> extract_zip_entry(const ArchiveBytes& archive, const ZipEntry& entry,
                                                   const FileRecord& record, const std::filesystem::path& root) {
  // Faults of the headers alone are found before anything is created.
  if (entry.method != 0 && entry.method != 8)
    return std::unexpected(archive_refusal("unsupported ZIP compression method"));
  // Method 0 is stored data without compression, so its two sizes must agree; method 8 is deflate,
  // where they may differ.
  if (entry.method == 0 && entry.compressed_size != entry.uncompressed_size) {
    return std::unexpected(archive_refusal("stored entry size mismatch"));
  }
  auto destination = resolve_extraction_path(root, entry.name);
  if (!destination) return std::unexpected(destination.error());
  auto file = create_extracted_file(*destination, record.executable ? 0755 : 0644);
  if (!file) return std::unexpected(file.error());

  auto fault = [](EntryStreamFault kind) {
    switch (kind) {
      case EntryStreamFault::StoredSizes:
        return archive_refusal("stored entry size mismatch");
      case EntryStreamFault::DeflateSize:
        return archive_refusal("deflate stream size mismatch");
      case EntryStreamFault::Method:
        break;
    }
    return archive_refusal("unsupported ZIP compression method");
  };
  // Each whole step written is sent on its way to the disk at once, so the
  // file's fsync finds little left to write. Only a hint: the fsync is what
  // makes the file durable.
  const int fd = file->fd();
  std::uint64_t written = 0;
  std::uint64_t sent = 0;
  auto write_piece = [&](std::span<const char> piece) -> std::expected<void, UpdateError> {
    if (auto ok = write_all(fd, piece); !ok) return ok;
    written += piece.size();
    // With pieces of 400,000 bytes, two make 800,000 and wait; the third makes 1,200,000, so that
    // whole range is started and sent moves up to it. A tail shorter than one step is left to
    // fsync.
    if (written - sent >= kWritebackStep) {
      (void)::sync_file_range(fd, static_cast<off_t>(sent), static_cast<off_t>(written - sent), SYNC_FILE_RANGE_WRITE);
      sent = written;
    }
    return {};
  };
  // The cancel flag is looked at between entries only: a file once begun is
  // finished (or refused).
  static const std::atomic<bool> kNotCancelled{false};
  auto digest = stream_zip_entry(archive, entry, kNotCancelled, fault, write_piece);
  if (!digest) return std::unexpected(digest.error());
  // The bytes are already written here, so a mismatch returns with the guard unkept and the file
  // is unlinked. The CRC comes from the ZIP's own header, the SHA-256 from the signed record, and
  // both must match.
  if (digest->crc32 != entry.crc32) return std::unexpected(named_refusal("CRC mismatch: ", entry.name));
  if (digest->sha256 != record.sha256) {
    return std::unexpected(named_refusal("file hash mismatch: ", entry.name));
  }
  return file->finish();
}

// Inflates or copies one chunk, proving it against its entry and record.
// `keep` receives the bytes; faults of the entry's sizes and method give
// `size_fault` / `entry_fault`, a failed proof `kChunkVerificationFailed`.
std::expected<void, UpdateError> prove_delta_chunk(
    const ArchiveBytes& archive, const ZipEntry& entry, const DeltaChunkRecord& record, const std::atomic<bool>& cancel,
    std::string_view size_fault, std::string_view entry_fault,
    const std::function<std::expected<void, UpdateError>(std::span<const char>)>& keep) {
  // Only a deflate size fault has its own text; stored size and method faults both give
  // entry_fault.
  auto fault = [&](EntryStreamFault kind) {
    return archive_refusal(kind == EntryStreamFault::DeflateSize ? size_fault : entry_fault);
  };
  auto digest = stream_zip_entry(archive, entry, cancel, fault, keep);
  if (!digest) return std::unexpected(digest.error());
  // A chunk is named by its own SHA-256, so header CRC, record hash and entry name must all agree.
  // keep has already received the bytes by now, so its caller must drop them when this fails.
  if (digest->crc32 != entry.crc32 || digest->sha256 != record.sha256 || entry.name != record.sha256) {
    return std::unexpected(archive_refusal(kChunkVerificationFailed));
  }
  return {};
}

std::expected<void, UpdateError> discard_piece(std::span<const char>) { return {}; }

}  // namespace

std::expected<void, UpdateError> extract_full_archive(const ArchiveBytes& archive, const FileRecordMap& files,
                                                      const std::filesystem::path& root,
                                                      const std::atomic<bool>& cancel) {
  auto entries = parse_strict_zip(archive);
  if (!entries) return std::unexpected(entries.error());
  // With equal counts, distinct names and a record for each name, no record can lack an entry. For
  // three records, entries a, b, b pass this count but stop at the second b.
  if (entries->size() != files.size()) {
    return std::unexpected(archive_refusal("ZIP inventory count differs from signed manifest"));
  }
  std::unordered_set<std::string> taken;
  std::uint64_t total = 0;
  for (const ZipEntry& entry : *entries) {
    if (cancel.load()) return std::unexpected(UpdateError::cancelled());
    // Names are compared in lower case, so Bin/app after bin/app counts as a duplicate; the two
    // would collide on a file system that ignores case.
    if (!is_safe_payload_path(entry.name, kManifestGroups) ||
        !taken.insert(common::text::to_lower(entry.name)).second) {
      return std::unexpected(named_refusal("unsafe or duplicate ZIP entry: ", entry.name));
    }
    const auto record = files.find(entry.name);
    if (record == files.end()) return std::unexpected(named_refusal("unlisted ZIP entry: ", entry.name));
    if (entry.uncompressed_size != record->second.bytes) {
      return std::unexpected(named_refusal("entry size mismatch: ", entry.name));
    }
    // Written as a subtraction so that a huge size cannot wrap the sum; total never passes the
    // limit, so the right side cannot go below zero. At a total of 1,000,000,000 there is room for
    // 73,741,824 more, and an entry of 80,000,000 is refused.
    if (entry.uncompressed_size > kMaxExtractedBytes - total) {
      return std::unexpected(archive_refusal("decompressed payload exceeds limit"));
    }
    total += entry.uncompressed_size;
    if (auto ok = extract_zip_entry(archive, entry, record->second, root); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (taken.size() != entries->size()) return std::unexpected(archive_refusal("ZIP is missing signed files"));
  return {};
}

std::expected<DeltaChunkIndex, UpdateError> read_delta_chunks(const std::filesystem::path& path,
                                                              const DeltaArchiveMetadata& metadata,
                                                              const std::atomic<bool>& cancel,
                                                              common::os::UniqueFd& file) {
  const std::uint64_t signed_bytes = metadata.archive.bytes;
  auto is_signed_file = [&](const struct stat& st) {
    return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == signed_bytes;
  };
  struct stat before {};
  // Looking before opening turns away a FIFO, on which a read-only open would wait for a writer.
  if (::lstat(path.c_str(), &before) != 0) return std::unexpected(UpdateError::io_errno(errno));
  if (!is_signed_file(before)) return std::unexpected(archive_refusal(kArchiveSizeOrType));
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP: the entry became a link after it was looked at.
    if (errno == ELOOP) return std::unexpected(archive_refusal(kArchiveSizeOrType));
    return std::unexpected(UpdateError::io_errno(errno));
  }
  common::os::UniqueFd opened(fd);
  // The path may name another file than the one lstat saw, so the check is repeated on the
  // descriptor that is really read.
  struct stat now {};
  if (::fstat(fd, &now) != 0) return std::unexpected(UpdateError::io_errno(errno));
  if (!is_signed_file(now)) return std::unexpected(archive_refusal(kArchiveSizeOrType));

  // The whole file is hashed before any ZIP header is parsed, so changed bytes are refused before
  // parse_strict_zip sees them.
  if (auto ok = verify_signed_archive(fd, signed_bytes, metadata.archive.sha256, cancel); !ok) {
    return std::unexpected(ok.error());
  }
  const ArchiveFile archive(fd, signed_bytes);
  auto entries = parse_strict_zip(archive);
  if (!entries) return std::unexpected(entries.error());
  if (entries->size() != metadata.chunks.size()) {
    return std::unexpected(archive_refusal("delta chunk inventory mismatch"));
  }
  DeltaChunkIndex index;
  for (ZipEntry& entry : *entries) {
    if (cancel.load()) return std::unexpected(UpdateError::cancelled());
    const auto record = metadata.chunks.find(entry.name);
    if (record == metadata.chunks.end()) return std::unexpected(archive_refusal("unlisted delta chunk"));
    if (entry.uncompressed_size != record->second.bytes) {
      return std::unexpected(archive_refusal("delta chunk size mismatch"));
    }
    if (auto ok = prove_delta_chunk(archive, entry, record->second, cancel, "delta deflate size mismatch",
                                    "invalid delta ZIP entry", discard_piece);
        !ok) {
      return std::unexpected(ok.error());
    }
    // The name is copied first because the entry is moved into the map in the same call. A second
    // entry of one name makes emplace fail, so a repeat cannot hide a missing chunk behind an
    // equal count.
    std::string name = entry.name;
    if (!index.entries.emplace(std::move(name), std::move(entry)).second) {
      return std::unexpected(archive_refusal(kChunkVerificationFailed));
    }
  }
  // Ownership moves out only after all entries are proved; on an earlier return opened closes the
  // descriptor and file is left untouched.
  file = std::move(opened);
  return index;
}

std::expected<std::string, UpdateError> load_delta_chunk(const ArchiveBytes& archive, const ZipEntry& entry,
                                                         const DeltaChunkRecord& record,
                                                         const std::atomic<bool>& cancel) {
  if (entry.uncompressed_size != record.bytes) {
    return std::unexpected(archive_refusal(kChunkVerificationFailed));
  }
  // Filled piece by piece while the proof is still running and returned only once it has passed;
  // on a fault the partial bytes are dropped with this local.
  std::string bytes;
  // Chunks of a validated plan are at most kMaxDeltaChunkBytes long.
  bytes.reserve(std::min<std::uint64_t>(entry.uncompressed_size, kMaxDeltaChunkBytes));
  auto keep = [&bytes](std::span<const char> piece) -> std::expected<void, UpdateError> {
    bytes.append(piece.data(), piece.size());
    return {};
  };
  // The entry was proved when the archive was read; any fault now means the
  // file changed since.
  if (auto ok =
          prove_delta_chunk(archive, entry, record, cancel, kChunkVerificationFailed, kChunkVerificationFailed, keep);
      !ok) {
    return std::unexpected(ok.error());
  }
  return bytes;
}

}  // namespace brackmoor::updates
