/*
 * Turns a signed manifest and either a full or a delta archive into a release folder named by a
 * staged pointer. Both stage routes verify the manifest, take the storage lock, build under
 * staging/{name}, prove the folder against the signed file records and end in publish_release,
 * which renames it under releases/. The delta route first finds and proves a base release, then
 * rebuilds file by file from base ranges and literal chunks. OwnedFolder guards remove what a
 * failed or cancelled run made. The sweeps delete leftover folders, working from the names that
 * the pointer files hold.
 */
#include "updates/release_staging.h"

#include "common/crypto/crypto.h"
#include "common/os/files.h"
#include "common/text/ids.h"
#include "updates/archive_readers.h"
#include "updates/digests.h"
#include "updates/manifest_json.h"
#include "updates/payload_paths.h"
#include "updates/pointer_files.h"
#include "updates/real_directory.h"
#include "updates/regular_file.h"
#include "updates/runtime_verification.h"
#include "updates/signed_manifest.h"
#include "updates/strict_zip.h"
#include "updates/update_runtime.h"
#include "updates/update_storage.h"
#include "updates/versions.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace brackmoor::updates {

namespace fs = std::filesystem;

namespace release_staging_rules {

// The two archive texts and kMissingChunk travel in UnsafeArchive errors; the others go through
// invalid() as InvalidMetadata.
constexpr std::string_view kArchiveMismatch = "archive size/type mismatch";
constexpr std::string_view kArchiveChanged = "archive changed before read";
constexpr std::string_view kUnsafeDelta = "unsafe or oversized delta";
constexpr std::string_view kMissingChunk = "missing delta literal chunk";
constexpr std::string_view kRangeOverflow = "delta range overflow";
constexpr std::string_view kOutOfBounds = "delta range is out of bounds";
constexpr std::string_view kOutputOverflow = "delta output overflow";
constexpr std::string_view kExceedsTarget = "delta exceeds target size";
constexpr std::string_view kTargetFailed = "reconstructed delta failed target verification";
// Ends in a colon and a space because rebuild_file appends the path of the failing file.
constexpr std::string_view kSignedFailed = "reconstructed file failed signed verification: ";

/// Largest base file read and largest rebuilt file, in bytes (1 GiB).
constexpr std::uint64_t kMaxFileBytes = 1'073'741'824;

// std::unexpected converts to a std::expected of whatever value type the caller returns, so one
// helper serves functions that return paths, descriptors or nothing.
std::unexpected<UpdateError> fail(UpdateError error) { return std::unexpected(std::move(error)); }
std::unexpected<UpdateError> base_mismatch() { return fail(UpdateError::delta_base_mismatch()); }
std::unexpected<UpdateError> invalid(std::string_view text) {
  return fail(UpdateError::invalid_metadata(std::string(text)));
}
std::unexpected<UpdateError> cancelled() { return fail(UpdateError::cancelled()); }

void notify(const detail::StagingObserver& observer, detail::StagingStep step) {
  if (observer) observer(step);
}

// The archive as its readers see it, telling the observer of every read.
class ObservedArchive final : public ArchiveBytes {
 public:
  ObservedArchive(const ArchiveBytes& inner, const detail::StagingObserver& observer)
      : inner_(inner), observer_(observer) {}
  std::uint64_t size() const override { return inner_.size(); }
  // The step is told before the read, so an observer hears of reads that then fail too.
  std::expected<void, UpdateError> read_at(std::uint64_t offset, std::span<char> out) const override {
    notify(observer_, detail::StagingStep::ArchiveRead);
    return inner_.read_at(offset, out);
  }

 private:
  // References, not copies: the archive and the observer must outlive this wrapper.
  const ArchiveBytes& inner_;
  const detail::StagingObserver& observer_;
};

// A folder this run made, removed with everything in it when the run ends
// without taking it over; a failed removal is left as it is.
class OwnedFolder {
 public:
  explicit OwnedFolder(fs::path path) : path_(std::move(path)) {}
  // Two copies would both remove the same folder, the first of them while the other still counts
  // on it.
  OwnedFolder(const OwnedFolder&) = delete;
  OwnedFolder& operator=(const OwnedFolder&) = delete;
  ~OwnedFolder() {
    if (!path_.empty()) (void)remove_profile_entry(path_);
  }
  const fs::path& path() const { return path_; }
  // The empty path is what disarms the destructor; path() is empty from then on too.
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

// A fresh release folder name: the version, a hyphen and a new UUID.
std::string new_release_name(const Manifest& manifest) { return manifest.version + "-" + common::text::new_uuid_v4(); }

// Makes staging/{name} as a new folder; it must not exist.
std::expected<void, UpdateError> create_staging_folder(const fs::path& folder) {
  // mkdir makes one level only, so the folder above must exist already. A name already taken gives
  // EEXIST and so an Io error, where create_directories would accept the old folder and its
  // contents.
  if (::mkdir(folder.c_str(), 0700) != 0) return fail(UpdateError::io_errno(errno));
  return {};
}

// Moves the proved staging folder under "releases", writes the staged
// pointer and then removes the release folders no pointer names. Without
// the pointer the new release folder is removed again.
std::expected<fs::path, UpdateError> publish_release(const fs::path& storage, OwnedFolder& staging,
                                                     const std::string& name, const SignedManifest& manifest) {
  const fs::path releases = storage / "releases";
  std::error_code ec;
  fs::create_directories(releases, ec);
  if (ec) return fail(UpdateError::io(ec));
  // The move is one rename, so releases/ does not show a half-filled folder under this name. Both
  // paths must lie on one filesystem, since a rename across two fails with EXDEV.
  const fs::path target = releases / name;
  // Never over anything already there, not even an empty folder.
  if (::renameat2(AT_FDCWD, staging.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(UpdateError::io_errno(errno));
  }
  // Nothing is left at the staging path after the rename, so that guard lets go and a second one
  // takes over the new place. Any return before release.keep() removes the renamed folder.
  staging.keep();
  OwnedFolder release(target);
  const std::string& version = manifest.payload.version;
  // Written after the rename, so that the pointer does not name a folder that has yet to arrive.
  // The file is named by the version alone while the folder also carries a UUID, so staging a
  // version twice uses one pointer path and two folder names.
  if (auto ok = write_pointer(storage / "staged" / (version + ".json"), Pointer{version, name, manifest}); !ok) {
    return fail(ok.error());
  }
  release.keep();
  // Runs last, when the new pointer is in place. It returns nothing: a sweep that gives up does
  // not turn a finished staging into a failure.
  sweep_unnamed_releases(storage, name);
  return target;
}

// The components of `joined` below `root` (both as built by
// resolve_extraction_path, so `root` is a prefix of `joined`).
fs::path below_root(const fs::path& root, const fs::path& joined) {
  // Counts the components of `root` and drops that many from `joined`. With root /s/base and
  // joined /s/base/bin/app, the components "/", "s" and "base" give skip 3, and bin/app is left.
  // Empty components, such as the one a trailing slash adds, are counted on neither side.
  std::size_t skip = 0;
  for (const fs::path& component : root) {
    if (!component.empty()) ++skip;
  }
  fs::path relative;
  for (const fs::path& component : joined) {
    if (component.empty()) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    relative /= component;
  }
  return relative;
}

// pread of exactly out.size() bytes at `offset`; false when the file ends
// first or the read fails.
bool read_window(int fd, std::uint64_t offset, std::span<char> out) {
  while (!out.empty()) {
    // pread leaves the file position alone, so copies may take ranges in any order through one
    // descriptor. A short read moves span and offset together: 20,000 of 32,768 bytes from offset
    // 0 leaves 12,768 to read at 20,000.
    const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// A base file, open and proved against its record, for the copies of its
// rebuild. Any fault of the file itself is a base that cannot be used.
struct ProvedBase {
  common::os::UniqueFd fd;
  std::uint64_t size = 0;
};

// Hashes the whole base file before a single range is copied from it. Apart from a path that
// resolve_extraction_path refuses, all failures come back as a base mismatch, not as Io, so the
// caller sees one answer for a base that cannot serve.
std::expected<ProvedBase, UpdateError> open_proved_base(const DeltaBase& base, int base_fd, const std::string& path,
                                                        const FileRecord& record) {
  namespace rules = release_staging_rules;
  auto joined = resolve_extraction_path(base.folder, path);
  if (!joined) return fail(joined.error());
  // The caller passes -1 when it could not open the base folder.
  if (base_fd < 0) return rules::base_mismatch();
  // Not through a link anywhere below the base folder; a FIFO never blocks.
  auto opened = common::os::open_beneath(base_fd, below_root(base.folder, *joined), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return rules::base_mismatch();
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode)) return rules::base_mismatch();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Compared before hashing, so a file of the wrong size costs no read.
  if (size > rules::kMaxFileBytes || size != record.bytes) return rules::base_mismatch();
  common::crypto::Sha256 hasher;
  std::array<char, kFilePieceBytes> buffer;
  std::uint64_t total = 0;
  while (true) {
    const ssize_t n = ::pread(opened->get(), buffer.data(), buffer.size(), static_cast<off_t>(total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return rules::base_mismatch();
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The file may grow after the fstat. Stopping as soon as the count passes the record keeps the
    // loop from following a file that is still being appended to.
    if (total > record.bytes) return rules::base_mismatch();
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  // The count also catches a file that shrank after the fstat.
  if (total != record.bytes || hasher.finish_hex() != record.sha256) return rules::base_mismatch();
  // Hands out the very descriptor that was hashed, so the copies read the same file even if its
  // path is given to another one. Changes made in place afterwards show up in the digest of the
  // output, which rebuild_file checks.
  return ProvedBase{std::move(*opened), size};
}

// One rebuilt file being written: appended to in order, hashed and counted
// on the way.
class OutputFile {
 public:
  // A factory, since opening can fail and a constructor could not return the error. Parent folders
  // are made on demand; one that an earlier file already needed is no error.
  static std::expected<OutputFile, UpdateError> create(const fs::path& root, const std::string& path, bool executable) {
    auto target = resolve_extraction_path(root, path);
    if (!target) return fail(target.error());
    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    if (ec) return fail(UpdateError::io(ec));
    const mode_t mode = executable ? 0755 : 0644;
    // O_EXCL refuses an existing entry. The staging folder starts out empty, so one found here
    // means that two manifest paths led to the same file.
    common::os::UniqueFd fd(::open(target->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return fail(UpdateError::io_errno(errno));
    // The exact mode, whatever the umask took away.
    if (::fchmod(fd.get(), mode) != 0) return fail(UpdateError::io_errno(errno));
    return OutputFile(std::move(fd));
  }

  std::uint64_t count() const { return count_; }

  std::expected<void, UpdateError> append(std::string_view bytes) {
    // Hash and count move on only when the whole write succeeded. A failed append may have left
    // part of the bytes in the file, so the file has to be given up, as rebuild_file does by
    // returning.
    if (auto ok = write_all(fd_.get(), bytes); !ok) return ok;
    hasher_->update(bytes);
    count_ += bytes.size();
    return {};
  }

  // The SHA-256 text of everything appended.
  std::string digest() { return hasher_->finish_hex(); }

  // Flushed to the disk and closed.
  std::expected<void, UpdateError> finish() {
    // The sync comes before the close so that a write error the kernel had held back still fails
    // the staging. release() gives the descriptor up first, so the destructor does not close it a
    // second time.
    if (::fsync(fd_.get()) != 0) return fail(UpdateError::io_errno(errno));
    if (::close(fd_.release()) != 0) return fail(UpdateError::io_errno(errno));
    return {};
  }

 private:
  explicit OutputFile(common::os::UniqueFd fd)
      : fd_(std::move(fd)), hasher_(std::make_unique<common::crypto::Sha256>()) {}

  common::os::UniqueFd fd_;
  // Held on the heap, so moving an OutputFile out of create() moves a pointer and not the hash
  // state.
  std::unique_ptr<common::crypto::Sha256> hasher_;
  std::uint64_t count_ = 0;
};

// Appends `length` bytes of the open base file from `offset`, one window at
// a time. A base that ends early or cannot be read is a base mismatch.
std::expected<void, UpdateError> append_from_base(int fd, std::uint64_t offset, std::uint64_t length, OutputFile& out) {
  std::array<char, kFilePieceBytes> buffer;
  while (length > 0) {
    // A length of 70,000 is taken as 32,768, 32,768 and 4,464 bytes. A length of 0 appends nothing
    // and succeeds.
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    if (!read_window(fd, offset, std::span<char>(buffer.data(), step))) {
      return release_staging_rules::base_mismatch();
    }
    if (auto ok = out.append(std::string_view(buffer.data(), step)); !ok) return ok;
    offset += step;
    length -= step;
  }
  return {};
}

// The one chunk held: loaded again when an operation names another.
class ChunkWindow {
 public:
  // Keeps references and the bare `records` pointer, so all of them must outlive the window.
  // `records` is null when the manifest has no delta archive, and find() then knows no chunk.
  ChunkWindow(const ArchiveBytes& archive, const DeltaChunkIndex& index, const DeltaChunkMap* records,
              const std::atomic<bool>& cancel)
      : archive_(archive), index_(index), records_(records), cancel_(cancel) {}

  // The record of a chunk that the archive holds, or null.
  const DeltaChunkRecord* find(const std::string& name) const {
    // A name must be both in the index read from the archive and in the signed records. bytes()
    // relies on this: its entries.at(name) throws for a name the index lacks, so find() has to
    // come first.
    if (records_ == nullptr || !index_.entries.contains(name)) return nullptr;
    const auto record = records_->find(name);
    return record == records_->end() ? nullptr : &record->second;
  }

  std::expected<std::string_view, UpdateError> bytes(const std::string& name, const DeltaChunkRecord& record) {
    if (!loaded_ || name_ != name) {
      // Lowered before the load and raised after it, so a failed load leaves nothing that a later
      // call would take for the cached chunk. The old bytes go before the new ones are read, to
      // keep about one chunk in memory. Operations that name chunks A, B, A load three times.
      loaded_ = false;
      bytes_.clear();
      bytes_.shrink_to_fit();
      auto chunk = load_delta_chunk(archive_, index_.entries.at(name), record, cancel_);
      if (!chunk) return fail(chunk.error());
      bytes_ = std::move(*chunk);
      name_ = name;
      loaded_ = true;
    }
    // The view points into bytes_ and holds only until a call names another chunk; run_delta
    // appends from it at once.
    return std::string_view(bytes_);
  }

 private:
  const ArchiveBytes& archive_;
  const DeltaChunkIndex& index_;
  const DeltaChunkMap* records_;
  const std::atomic<bool>& cancel_;
  bool loaded_ = false;
  std::string name_;
  std::string bytes_;
};

// The range checks of one operation over a source of `source_size` bytes,
// taking `length` more bytes into an output of `produced` bytes.
std::expected<void, UpdateError> check_operation(std::uint64_t offset, std::uint64_t length, std::uint64_t source_size,
                                                 std::uint64_t produced, std::uint64_t target_bytes) {
  namespace rules = release_staging_rules;
  std::uint64_t end = 0;
  // Tested before any comparison: offset 2^64-1 with length 2 would wrap to 1 and pass as in
  // bounds.
  if (__builtin_add_overflow(offset, length, &end)) return rules::invalid(rules::kRangeOverflow);
  // The end is exclusive: offset 100 with length 50 fits a source of 150 bytes, length 51 does
  // not. An empty operation is refused as well.
  if (length == 0 || end > source_size) return rules::invalid(rules::kOutOfBounds);
  std::uint64_t total = 0;
  if (__builtin_add_overflow(produced, length, &total)) return rules::invalid(rules::kOutputOverflow);
  // Checked before the bytes are written, so the output does not outgrow its target: with 980
  // bytes produced and a target of 1,000, a length of 50 would make 1,030 and is refused.
  if (total > target_bytes) return rules::invalid(rules::kExceedsTarget);
  return {};
}

// Runs the operations of `delta` into `out`, then proves the target.
std::expected<void, UpdateError> run_delta(const DeltaRecord& delta, const ProvedBase* base, ChunkWindow& chunks,
                                           OutputFile& out) {
  namespace rules = release_staging_rules;
  // The output is only ever appended to, so the order of the operations is the order of the bytes
  // in the rebuilt file.
  for (const DeltaOperation& operation : delta.operations) {
    if (const auto* copy = std::get_if<DeltaCopy>(&operation)) {
      // A delta without a base may hold literals only; a copy in one has nothing to read from.
      if (base == nullptr) return rules::base_mismatch();
      if (auto ok = check_operation(copy->offset, copy->length, base->size, out.count(), delta.target_bytes); !ok) {
        return ok;
      }
      if (auto ok = append_from_base(base->fd.get(), copy->offset, copy->length, out); !ok) return ok;
      continue;
    }
    const auto& literal = std::get<DeltaLiteral>(operation);
    const DeltaChunkRecord* record = chunks.find(literal.chunk);
    if (record == nullptr) return rules::fail(UpdateError::unsafe_archive(std::string(rules::kMissingChunk)));
    // Measured against the size in the signed record, so a range outside it is refused before the
    // chunk is loaded.
    if (auto ok = check_operation(literal.offset, literal.length, record->bytes, out.count(), delta.target_bytes);
        !ok) {
      return ok;
    }
    auto bytes = chunks.bytes(literal.chunk, *record);
    if (!bytes) return fail(bytes.error());
    // Measured again against the bytes really loaded, since substr throws for an offset past the
    // end and cuts a range that runs over it. The sum cannot wrap here: check_operation has
    // already tried it.
    if (literal.offset + literal.length > bytes->size()) return rules::invalid(rules::kOutOfBounds);
    if (auto ok = out.append(bytes->substr(literal.offset, literal.length)); !ok) return ok;
  }
  // Size and digest of the result are compared by rebuild_file after this returns. An empty
  // operation list leaves an empty output for that comparison to judge.
  return {};
}

// Rebuilds one signed file into the staging folder `root`.
std::expected<void, UpdateError> rebuild_file(const std::string& path, const FileRecord& signed_record,
                                              const Manifest& manifest, const DeltaBase& base, int base_fd,
                                              ChunkWindow& chunks, const fs::path& root) {
  namespace rules = release_staging_rules;
  // The two lookups choose one of three ways: a delta with a base, a delta built from literals
  // alone, or no delta, where the base file is copied whole.
  const auto base_entry = base.files.find(path);
  const FileRecord* base_record = base_entry == base.files.end() ? nullptr : &base_entry->second;
  const auto delta_entry = manifest.deltas.find(path);
  const DeltaRecord* delta = delta_entry == manifest.deltas.end() ? nullptr : &delta_entry->second;

  std::optional<ProvedBase> source;
  if (delta != nullptr) {
    if (delta->base_sha256) {
      // Compares the records first, which needs no disk access; open_proved_base then shows that
      // the file matches its record.
      if (base_record == nullptr || base_record->sha256 != *delta->base_sha256) {
        return rules::base_mismatch();
      }
      auto proved = open_proved_base(base, base_fd, path, *base_record);
      if (!proved) return fail(proved.error());
      source = std::move(*proved);
    }
    // A target of exactly 1,073,741,824 bytes passes, one byte more does not. This is settled
    // before the output file is made.
    if (delta->target_bytes > rules::kMaxFileBytes || !is_sha256_hex(delta->target_sha256)) {
      return rules::invalid(rules::kUnsafeDelta);
    }
    // The base size must be given exactly when the base digest is: with a digest it has to equal
    // the proved size, without one its mere presence is refused. `source` is set whenever
    // base_sha256 is, so reading its size here is valid.
    if (delta->base_sha256 ? (!delta->base_bytes || *delta->base_bytes != source->size)
                           : delta->base_bytes.has_value()) {
      return rules::base_mismatch();
    }
  } else {
    // Carried over unchanged: the base must be this very file.
    if (base_record == nullptr || base_record->bytes != signed_record.bytes ||
        base_record->executable != signed_record.executable || base_record->sha256 != signed_record.sha256) {
      return rules::base_mismatch();
    }
    auto proved = open_proved_base(base, base_fd, path, *base_record);
    if (!proved) return fail(proved.error());
    source = std::move(*proved);
  }

  // Made only after the base and the delta have passed their checks. The executable flag comes
  // from the signed record, for rebuilt and copied files alike.
  auto out = OutputFile::create(root, path, signed_record.executable);
  if (!out) return fail(out.error());
  std::string digest;
  if (delta != nullptr) {
    if (auto ok = run_delta(*delta, source ? &*source : nullptr, chunks, *out); !ok) return ok;
    digest = out->digest();
    // The delta's own claim about its result is tried first, which gives a broken delta a
    // different text from a file that misses the signed record.
    if (out->count() != delta->target_bytes || digest != delta->target_sha256) {
      return rules::invalid(rules::kTargetFailed);
    }
  } else {
    if (auto ok = append_from_base(source->fd.get(), 0, source->size, *out); !ok) return ok;
    digest = out->digest();
  }
  // The signed record has the last word on all three ways. A delta may meet its own target fields
  // and still fail here, and a copied file fails here when its base changed after it was proved.
  if (out->count() != signed_record.bytes || digest != signed_record.sha256) {
    return rules::invalid(std::string(rules::kSignedFailed) + path);
  }
  // Reached only by a file that matched, so a wrong one is not flushed to the disk first.
  return out->finish();
}

}  // namespace release_staging_rules

// Tries the installed baseline first, then the release that active.json names; both version and
// inventory digest must agree. An installed baseline of the right version but another digest is no
// failure yet: control falls through to the active release.
std::expected<DeltaBase, UpdateError> locate_delta_base(const UpdateRuntime& runtime, const DeltaBaseRecord& base) {
  namespace rules = release_staging_rules;
  const RuntimeDescriptor& installed = runtime.descriptor;
  if (base.version == installed.baseline_version) {
    auto digest = inventory_digest(installed.baseline_files);
    if (!digest) return rules::fail(digest.error());
    if (*digest == base.inventory_sha256) {
      // Once the digest agrees the choice is made. A payload folder that no longer matches its
      // records ends in a mismatch, without a look at the active release.
      if (!verify_directory_against_records(runtime.payload_folder, installed.baseline_files)) {
        return rules::base_mismatch();
      }
      return DeltaBase{runtime.payload_folder, installed.baseline_files};
    }
  }
  const fs::path& storage = runtime.update_storage_folder;
  auto active = read_pointer_if_present(storage / "active.json");
  if (!active) return rules::fail(active.error());
  // No active pointer at all means there is no second candidate. A pointer that could not be read
  // was already returned as its own error.
  if (!*active) return rules::base_mismatch();
  const Pointer& pointer = **active;
  const Manifest& manifest = pointer.manifest.payload;
  // The pointer's manifest supplies the file records used below, so it has to verify before its
  // contents count. The three tests share one answer, so the caller does not learn which of them
  // failed.
  if (!check_release_pointer(pointer.version, pointer.directory, manifest.version) ||
      !verify_signed_manifest(runtime, pointer.manifest) || pointer.version != base.version) {
    return rules::base_mismatch();
  }
  auto digest = inventory_digest(manifest.files);
  if (!digest) return rules::fail(digest.error());
  if (*digest != base.inventory_sha256) return rules::base_mismatch();
  const fs::path folder = storage / "releases" / pointer.directory;
  // Proves the folder as a whole now; open_proved_base hashes each file again when the rebuild
  // needs it.
  if (!verify_directory_against_records(folder, manifest.files)) return rules::base_mismatch();
  return DeltaBase{folder, manifest.files};
}

// Collects the folder names in use, then deletes the other folders under releases/. A pointer that
// exists but cannot be read ends the sweep before anything is deleted, because a name missing from
// the set would cost a release still in use. Absent active and trial pointers are no obstacle.
void sweep_unnamed_releases(const fs::path& update_storage_folder, std::string_view keep) {
  const fs::path& storage = update_storage_folder;
  std::set<std::string, std::less<>> named{std::string(keep)};
  auto active = read_pointer_if_present(storage / "active.json");
  if (!active) return;
  if (*active) named.insert((*active)->directory);
  auto trial = read_trial_pointer_if_present(storage / "trial.json");
  if (!trial) return;
  if (*trial) {
    // A trial pointer can hold two folders, its own and that of the previous release; both stay.
    named.insert((*trial)->directory);
    if ((*trial)->previous) named.insert((*trial)->previous->directory);
  }
  std::error_code ec;
  fs::directory_iterator staged(storage / "staged", ec);
  // A missing "staged" folder also sets `ec`, so nothing is swept in that case.
  if (ec) return;
  // After an error increment(ec) leaves the end iterator, so the loop stops as if it were done.
  // The test of `ec` behind the loop tells a listing cut short from a complete one.
  for (; staged != fs::directory_iterator(); staged.increment(ec)) {
    const std::string name = staged->path().filename().string();
    if (!name.ends_with(".json")) continue;
    auto pointer = read_pointer(staged->path());
    if (!pointer) return;
    named.insert(pointer->directory);
  }
  if (ec) return;
  std::vector<fs::path> unnamed;
  fs::directory_iterator releases(storage / "releases", ec);
  if (ec) return;
  for (; releases != fs::directory_iterator(); releases.increment(ec)) {
    const fs::path& path = releases->path();
    if (named.contains(path.filename().string())) continue;
    // Looks at the entry itself, so a link to a folder does not count as a folder. Links and plain
    // files stay where they are.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec) return;
    if (fs::is_directory(status)) unnamed.push_back(path);
  }
  if (ec) return;
  // Deleted only after the listing is complete, since removing entries during a directory walk
  // leaves open what the walk still returns, and a listing error must leave all of them in place.
  for (const fs::path& path : unnamed) (void)remove_profile_entry(path);
}

bool is_release_folder_name(std::string_view name) {
  // Splits at the first hyphen, so the version part cannot contain one while the UUID part keeps
  // its own. In "1.4.2-" followed by a UUID the split is at index 5, with "1.4.2" before it and
  // the UUID after it.
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return false;
  return check_strict_version(name.substr(0, dash)).has_value() &&
         common::text::is_hyphenated_uuid(name.substr(dash + 1));
}

// Takes no lock itself. A staging run in progress uses the same folder names, so the caller must
// make sure that none is under way.
void sweep_unfinished_staging(const fs::path& update_storage_folder, std::string_view keep) {
  const fs::path staging = update_storage_folder / "staging";
  std::vector<fs::path> unfinished;
  std::error_code ec;
  fs::directory_iterator entries(staging, ec);
  // Unlike the release sweep, an error here only ends the listing: folders found so far are still
  // removed and the releases are swept regardless. No pointer is written for a folder before it
  // leaves staging/, so there is no name to miss.
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::path& path = entries->path();
    if (!is_release_folder_name(path.filename().string())) continue;
    // An error code of its own, so that one entry that cannot be looked at is skipped and does not
    // end the loop through `ec`.
    std::error_code kind;
    if (fs::is_directory(fs::symlink_status(path, kind)) && !kind) unfinished.push_back(path);
  }
  for (const fs::path& path : unfinished) (void)remove_profile_entry(path);
  sweep_unnamed_releases(update_storage_folder, keep);
}

namespace detail {

// Neither verifies the manifest nor takes the storage lock; stage_delta_release_observed has done
// both when it calls this. The "staging" folder must exist, and `base` must describe the release
// that the deltas were made against.
std::expected<fs::path, UpdateError> rebuild_release_observed(const fs::path& update_storage_folder,
                                                              const SignedManifest& manifest, const DeltaBase& base,
                                                              const ArchiveBytes& archive,
                                                              const DeltaChunkIndex& chunks,
                                                              const std::atomic<bool>& cancel,
                                                              const StagingObserver& observer) {
  namespace rules = release_staging_rules;
  const Manifest& payload = manifest.payload;
  const std::string name = rules::new_release_name(payload);
  const fs::path folder = update_storage_folder / "staging" / name;
  if (auto ok = rules::create_staging_folder(folder); !ok) return rules::fail(ok.error());
  // Armed only after mkdir succeeded, so a folder that was already there under this name is not
  // removed by this run.
  rules::OwnedFolder staging(folder);

  const rules::ObservedArchive observed(archive, observer);
  rules::ChunkWindow window(observed, chunks, payload.delta_archive ? &payload.delta_archive->chunks : nullptr, cancel);
  // A base folder that cannot be opened fails at the first file that needs it.
  auto base_folder = common::os::open_directory(base.folder);
  // Borrowed from base_folder, which therefore has to live until the loop is over.
  const int base_fd = base_folder ? base_folder->get() : -1;
  for (const auto& [path, record] : payload.files) {
    // Looked at between files. Inside a file only the loading of a chunk is given the flag, so a
    // copy from the base runs to its end first.
    if (cancel.load()) return rules::cancelled();
    if (auto ok = rules::rebuild_file(path, record, payload, base, base_fd, window, folder); !ok) {
      return rules::fail(ok.error());
    }
    rules::notify(observer, StagingStep::FileWritten);
  }
  rules::notify(observer, StagingStep::Assembled);
  // Each file was checked while it was written; this goes over the finished folder against the
  // same records before it can be published.
  if (auto ok = verify_directory_against_records(folder, payload.files); !ok) {
    return rules::fail(ok.error());
  }
  rules::notify(observer, StagingStep::Verified);
  // The last point at which a cancel counts: publish_release is not given the flag and runs
  // through.
  if (cancel.load()) return rules::cancelled();
  return rules::publish_release(update_storage_folder, staging, name, manifest);
}

std::expected<fs::path, UpdateError> stage_full_release_observed(const UpdateRuntime& runtime,
                                                                 const SignedManifest& manifest,
                                                                 const fs::path& archive_path,
                                                                 const std::atomic<bool>& cancel,
                                                                 const StagingObserver& observer) {
  namespace rules = release_staging_rules;
  // Comes first because the size, the digest and the file list used below are all taken from this
  // manifest.
  if (auto ok = verify_signed_manifest(runtime, manifest); !ok) return rules::fail(ok.error());
  const Manifest& payload = manifest.payload;
  // A manifest without a full archive gives NeedsRepair here, while the delta route answers a
  // missing delta archive with a base mismatch.
  if (!payload.archive) return rules::fail(UpdateError::needs_repair());
  const ArchiveRecord& record = *payload.archive;
  auto size_mismatch = [] { return rules::fail(UpdateError::unsafe_archive(std::string(rules::kArchiveMismatch))); };
  auto changed = [] { return rules::fail(UpdateError::unsafe_archive(std::string(rules::kArchiveChanged))); };
  struct stat look {};
  if (::lstat(archive_path.c_str(), &look) != 0) return rules::fail(UpdateError::io_errno(errno));
  const auto looked_size = static_cast<std::uint64_t>(look.st_size);
  // Settled before the open: a link fails S_ISREG because lstat does not follow it, and a wrong
  // size costs no hashing.
  if (!S_ISREG(look.st_mode) || looked_size > kMaxArchiveBytes || looked_size != record.bytes) {
    return size_mismatch();
  }
  rules::notify(observer, StagingStep::ArchiveLooked);
  // Shared with the download that published it; never through a link, and
  // a FIFO swapped in never blocks the open.
  common::os::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return rules::fail(UpdateError::io_errno(errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return rules::fail(UpdateError::io_errno(errno));
  // The entry passed the same test a moment ago, so a difference now means it was replaced or
  // altered in between; hence the other text.
  if (!S_ISREG(opened.st_mode) || static_cast<std::uint64_t>(opened.st_size) != record.bytes) {
    return changed();
  }
  // Hashes the archive before the storage lock is taken, so this long read keeps no other run
  // waiting. Extraction later reads through the same descriptor, so a new file put at the path has
  // no effect on it.
  if (auto ok = verify_signed_archive(fd.get(), record.bytes, record.sha256, cancel); !ok) {
    return rules::fail(ok.error());
  }
  if (cancel.load()) return rules::cancelled();

  if (auto ok = ensure_update_storage(runtime); !ok) return rules::fail(ok.error());
  const fs::path& storage = runtime.update_storage_folder;
  // Held until the function returns, which covers the build, the rename, the pointer and the
  // sweep.
  auto lock = lock_update_storage(storage);
  if (!lock) return rules::fail(lock.error());
  const std::string name = rules::new_release_name(payload);
  const fs::path folder = storage / "staging" / name;
  if (auto ok = rules::create_staging_folder(folder); !ok) return rules::fail(ok.error());
  // Declared after `lock`, and locals are destroyed in reverse order, so a failed run clears its
  // folder while it still holds the lock.
  rules::OwnedFolder staging(folder);

  // Borrows the descriptor; `fd` was declared earlier and so outlives the reader.
  const ArchiveFile file(fd.get(), record.bytes);
  const rules::ObservedArchive observed(file, observer);
  if (auto ok = extract_full_archive(observed, payload.files, folder, cancel); !ok) {
    return rules::fail(ok.error());
  }
  rules::notify(observer, StagingStep::Assembled);
  if (cancel.load()) return rules::cancelled();
  if (auto ok = verify_directory_against_records(folder, payload.files); !ok) {
    return rules::fail(ok.error());
  }
  rules::notify(observer, StagingStep::Verified);
  // Asked once more because the folder check can take long; nothing after this looks at the flag.
  if (cancel.load()) return rules::cancelled();
  return rules::publish_release(storage, staging, name, manifest);
}

std::expected<fs::path, UpdateError> stage_delta_release_observed(const UpdateRuntime& runtime,
                                                                  const SignedManifest& manifest,
                                                                  const fs::path& archive_path,
                                                                  const std::atomic<bool>& cancel,
                                                                  const StagingObserver& observer) {
  namespace rules = release_staging_rules;
  if (auto ok = verify_signed_manifest(runtime, manifest); !ok) return rules::fail(ok.error());
  const Manifest& payload = manifest.payload;
  if (!payload.delta_archive) return rules::base_mismatch();
  if (auto ok = ensure_update_storage(runtime); !ok) return rules::fail(ok.error());
  const fs::path& storage = runtime.update_storage_folder;
  // Taken before the base is looked for, earlier than on the full route, since the base may be a
  // folder under releases/ that another run's sweep could delete. It stays held through the
  // rebuild.
  auto lock = lock_update_storage(storage);
  if (!lock) return rules::fail(lock.error());
  if (cancel.load()) return rules::cancelled();
  auto base = locate_delta_base(runtime, payload.delta_archive->base);
  if (!base) return rules::fail(base.error());
  // Filled in by read_delta_chunks and kept here, because the archive reader below goes on reading
  // literal chunks through it for the whole rebuild.
  common::os::UniqueFd fd;
  auto chunks = read_delta_chunks(archive_path, *payload.delta_archive, cancel, fd);
  if (!chunks) return rules::fail(chunks.error());
  // The size comes from the signed record, not from a new look at the file.
  const ArchiveFile archive(fd.get(), payload.delta_archive->archive.bytes);
  return rebuild_release_observed(storage, manifest, *base, archive, *chunks, cancel, observer);
}

}  // namespace detail

std::expected<fs::path, UpdateError> rebuild_release(const fs::path& update_storage_folder,
                                                     const SignedManifest& manifest, const DeltaBase& base,
                                                     const ArchiveBytes& archive, const DeltaChunkIndex& chunks,
                                                     const std::atomic<bool>& cancel) {
  // The empty observer makes each notify() call do nothing; the two wrappers below pass the same.
  return detail::rebuild_release_observed(update_storage_folder, manifest, base, archive, chunks, cancel, {});
}

std::expected<fs::path, UpdateError> stage_full_release(const UpdateRuntime& runtime, const SignedManifest& manifest,
                                                        const fs::path& archive_path, const std::atomic<bool>& cancel) {
  return detail::stage_full_release_observed(runtime, manifest, archive_path, cancel, {});
}

std::expected<fs::path, UpdateError> stage_delta_release(const UpdateRuntime& runtime, const SignedManifest& manifest,
                                                         const fs::path& archive_path,
                                                         const std::atomic<bool>& cancel) {
  // A base mismatch is returned as it is: no full archive is tried in its place, so that choice
  // stays with the caller.
  return detail::stage_delta_release_observed(runtime, manifest, archive_path, cancel, {});
}

}  // namespace brackmoor::updates
