/*
 * Builds ZIP archives with chosen faults and checks what full extraction and delta chunk reading
 * make of them. A layout describes the archive and build_zip turns it into bytes, while the signed
 * records are a separate map, so a case can alter one side and leave the other as it was. Outcomes
 * are judged by the error and by what remains: the regular files under the root, or the descriptor
 * handed back. Delta reading takes two steps: the archive is proved and its chunks indexed, then
 * single chunks are loaded through the descriptor that the first step left open.
 */
#include "updates/archive_readers.h"

#include "test_support.h"
#include "updates/digests.h"
#include "zip_builder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace brackmoor::updates {
namespace {

namespace fs = std::filesystem;

using testing::build_zip;
using testing::BuiltZip;
using testing::crc_of;
using testing::raw_deflate;
using testing::TempDir;
using testing::varied_bytes;
using testing::write_file;
using testing::zip_item;
using testing::ZipItem;
using testing::ZipLayout;

// The limit on the total uncompressed payload that the size cases sit on either side of. It is
// written out here, so it does not follow a change to kMaxArchiveBytes.
constexpr std::uint64_t kGiB = 1'073'741'824;

// Hash and size are both computed from `content`, so the record is true for exactly these bytes.
// The tests use it in both directions: to sign a file, and to check that an extracted file still
// matches its record.
FileRecord signed_record(std::string_view content, bool executable = false) {
  return FileRecord{sha256_hex(content), content.size(), executable};
}

// Signs the uncompressed `content` of the items, not the `data`, `crc` or sizes a case may
// override. Two items of one name would collapse into one record, the later one winning, and the
// count would then differ from the archive's.
FileRecordMap signed_records(const ZipLayout& layout) {
  FileRecordMap files;
  for (const ZipItem& item : layout.items) files[item.name] = signed_record(item.content);
  return files;
}

// Every regular file under `root` by its relative path, with its bytes.
std::map<std::string, std::string> extracted_files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // symlink_status looks at the entry itself, so a link to a regular file is not listed as a
    // file. Folders are left out too, which means an empty folder left behind would go unnoticed
    // here.
    if (entry.symlink_status().type() == fs::file_type::regular) {
      out[fs::relative(entry.path(), root).generic_string()] = testing::read_file(entry.path());
    }
  }
  return out;
}

mode_t permission_bits(const fs::path& path) {
  struct stat st {};
  // lstat reads a link's own mode and not its target's. A missing file gives 0, which equals none
  // of the modes expected below, so the comparison fails instead of passing by accident.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // The mask 07777 keeps the setuid, setgid and sticky bits along with the nine permission bits,
  // so a file of mode 04755 would not pass as 0755.
  return st.st_mode & 07777;
}

// Sets the process's umask for the life of the object.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the old one in a single call, which is the only value the
  // destructor needs. The mask belongs to the whole process, so it also applies to the archives
  // and folders made while the object lives.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// Reads through `inner` and sets `flag` when a read starts at `trigger`.
class CancelOnRead final : public ArchiveBytes {
 public:
  // Keeps references to the reader and the flag, so both must outlive this object. The flag should
  // be the one handed to the extraction, or setting it stops nothing.
  CancelOnRead(const ArchiveBytes& inner, std::uint64_t trigger, std::atomic<bool>& flag)
      : inner_(inner), trigger_(trigger), flag_(flag) {}
  std::uint64_t size() const override { return inner_.size(); }
  std::expected<void, UpdateError> read_at(std::uint64_t offset, std::span<char> out) const override {
    // The match is on the exact start offset; a read that merely covers `trigger` does not set the
    // flag. The flag is set before the read is passed on, and the read itself still goes through.
    if (offset == trigger_) flag_ = true;
    return inner_.read_at(offset, out);
  }

 private:
  const ArchiveBytes& inner_;
  std::uint64_t trigger_;
  std::atomic<bool>& flag_;
};

TEST(FullArchiveExtraction, WritesEverySignedFileWithItsMode) {
  TempDir dir;
  // The contents cover nested folders that do not exist yet, a file longer than one 32,768-byte
  // piece (200,000 bytes make seven pieces), an empty file that must still be created, and one
  // executable.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"frontend/index.html", "<!doctype html><title>x</title>"},
      {"frontend/assets/js/app.js", "console.log('deep');"},
      {"data/big.bin", varied_bytes(200'000, 5)},
      {"data/empty.txt", ""},
      {"agent/run", "#!/bin/sh\nexit 0\n"},
  };
  FileRecordMap records;
  std::map<std::string, std::string> expected;
  for (const auto& [name, bytes] : files) {
    records[name] = signed_record(bytes, name == "agent/run");
    expected[name] = bytes;
  }
  // Both methods give the same files, whatever the umask.
  const ScopedUmask mask(0077);
  for (const std::string method : {"stored", "deflated"}) {
    SCOPED_TRACE(method);
    const fs::path archive_path = dir / (method + ".zip");
    testing::peer_write(archive_path, method, files, dir.path());
    // A root for each method, since extraction refuses to write over files that are already there
    // and the second pass would otherwise stop with EEXIST.
    const fs::path root = dir / ("root-" + method);
    fs::create_directory(root);

    // ArchiveFile borrows this descriptor without closing it, so `fd` has to stay alive until the
    // extraction has returned.
    const common::os::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const std::uint64_t size = fs::file_size(archive_path);
    const std::atomic<bool> cancel{false};
    // The whole file is proved before its contents are used. No rewind is needed afterwards:
    // ArchiveFile reads with pread and ignores the descriptor's offset.
    ASSERT_TRUE(verify_signed_archive(fd.get(), size, sha256_hex(testing::read_file(archive_path)), cancel));
    const auto extracted = extract_full_archive(ArchiveFile(fd.get(), size), records, root, cancel);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(extracted.has_value()) << update_error_message(extracted.error());
    // Comparing the whole maps catches a missing file, an extra one and changed bytes in one step.
    EXPECT_EQ(extracted_files(root), expected);
    // With the mask 0077 a mode passed only at creation would end as 0700 here and 0600 for the
    // two data files. Seeing 0755 and 0644 proves the mode does not depend on the umask.
    EXPECT_EQ(permission_bits(root / "agent/run"), 0755u);
    EXPECT_EQ(permission_bits(root / "data/big.bin"), 0644u);
    EXPECT_EQ(permission_bits(root / "data/empty.txt"), 0644u);
  }
}

TEST(FullArchiveExtraction, RefusesWhatTheSignedListDoesNotHold) {
  const std::string big = varied_bytes(70'000);
  const std::string chunk_name = sha256_hex("chunk");
  // The order of these three entries matters: extraction handles them in this order, and each
  // case's `left` set names the entries finished before the one that fails. The second is deflated
  // and, at 70,000 bytes, longer than two pieces.
  ZipLayout base;
  base.items.push_back(zip_item("frontend/index.html", "<html>hello</html>"));
  base.items.push_back(zip_item("data/a.bin", big, 8));
  base.items.push_back(zip_item("skills/x.md", "# notes"));
  // The first content is 18 bytes long. In the limit cases the second entry claims 1 GiB - 18 + 1
  // bytes, which makes the total 1 GiB + 1 and is refused, or 1 GiB - 18, which makes exactly 1
  // GiB and is let through to the next check.
  const std::uint32_t first_size = static_cast<std::uint32_t>(base.items[0].content.size());

  struct Case {
    std::string label;
    // Alters the archive only. The signed list is made from the unaltered base, so a change here
    // is a disagreement unless `sign` repeats it.
    std::function<void(ZipLayout&)> shape;
    // Alters the signed list only. Cases that claim a false size in the headers change it here as
    // well, otherwise the plain size comparison would fail first and the intended check would not
    // be reached.
    std::function<void(FileRecordMap&)> sign;
    UpdateError error;
    std::set<std::string> left;  // regular files in the root afterwards
  };
  // A generic lambda, so the one no-op fits both `shape` and `sign`, whose parameter types differ.
  const auto same = [](auto&) {};
  const auto unsafe = [](std::string text) { return UpdateError::unsafe_archive(std::move(text)); };
  // An empty last field means the refusal came before a file was finished; otherwise it shows how
  // far extraction got. The chunk name case sits on the third entry, so two files stay, and its
  // message shows that the name is judged before it is looked up in the signed list. The case of
  // exactly 1 GiB still fails, but with the deflate size message, because the stream yields 70,000
  // bytes and not the claimed size.
  const std::vector<Case> cases = {
      {"one entry more than signed",
       same,
       [](FileRecordMap& f) { f.erase("skills/x.md"); },
       unsafe("ZIP inventory count differs from signed manifest"),
       {}},
      {"one entry fewer than signed",
       same,
       [](FileRecordMap& f) { f["data/extra.bin"] = signed_record("extra"); },
       unsafe("ZIP inventory count differs from signed manifest"),
       {}},
      {"name in another letter case",
       [](ZipLayout& l) { l.items[0].name = "frontend/Index.html"; },
       same,
       unsafe("unlisted ZIP entry: frontend/Index.html"),
       {}},
      {"delta chunk name",
       [&](ZipLayout& l) { l.items[2].name = chunk_name; },
       same,
       unsafe("unsafe or duplicate ZIP entry: " + chunk_name),
       {"frontend/index.html", "data/a.bin"}},
      {"size other than signed",
       same,
       [](FileRecordMap& f) { f["data/a.bin"].bytes += 1; },
       unsafe("entry size mismatch: data/a.bin"),
       {"frontend/index.html"}},
      {"stored entry whose sizes differ",
       [&](ZipLayout& l) { l.items[0].uncompressed_size = first_size + 1; },
       [&](FileRecordMap& f) { f["frontend/index.html"].bytes = first_size + 1; },
       unsafe("stored entry size mismatch"),
       {}},
      {"deflate stream one byte longer",
       [&](ZipLayout& l) { l.items[1].data = raw_deflate(big + "!"); },
       same,
       unsafe("deflate stream size mismatch"),
       {"frontend/index.html"}},
      {"deflate stream one byte shorter",
       [&](ZipLayout& l) { l.items[1].data = raw_deflate(big.substr(1)); },
       same,
       unsafe("deflate stream size mismatch"),
       {"frontend/index.html"}},
      {"corrupt deflate stream",
       [](ZipLayout& l) { l.items[1].data = std::string(8, '\xFF'); },
       same,
       UpdateError::io(std::make_error_code(std::errc::bad_message)),
       {"frontend/index.html"}},
      {"CRC-32 other than the data's",
       [&](ZipLayout& l) { l.items[1].crc = crc_of(big) ^ 1; },
       same,
       unsafe("CRC mismatch: data/a.bin"),
       {"frontend/index.html"}},
      {"SHA-256 other than signed",
       same,
       [](FileRecordMap& f) { f["skills/x.md"].sha256 = sha256_hex("other"); },
       unsafe("file hash mismatch: skills/x.md"),
       {"frontend/index.html", "data/a.bin"}},
      // The sizes are the headers' and the signed list's; no data that
      // large is needed to cross the limit.
      {"signed sizes over 1 GiB in total",
       [&](ZipLayout& l) { l.items[1].uncompressed_size = static_cast<std::uint32_t>(kGiB - first_size + 1); },
       [&](FileRecordMap& f) { f["data/a.bin"].bytes = kGiB - first_size + 1; },
       unsafe("decompressed payload exceeds limit"),
       {"frontend/index.html"}},
      {"signed sizes of exactly 1 GiB pass the limit",
       [&](ZipLayout& l) { l.items[1].uncompressed_size = static_cast<std::uint32_t>(kGiB - first_size); },
       [&](FileRecordMap& f) { f["data/a.bin"].bytes = kGiB - first_size; },
       unsafe("deflate stream size mismatch"),
       {"frontend/index.html"}},
      {"one entry alone over 1 GiB",
       [](ZipLayout& l) { l.items[0].uncompressed_size = static_cast<std::uint32_t>(kGiB + 1); },
       [](FileRecordMap& f) { f["frontend/index.html"].bytes = kGiB + 1; },
       unsafe("decompressed payload exceeds limit"),
       {}},
      {"archive outside the strict layout",
       [](ZipLayout& l) { l.items[0].gap_after = "x"; },
       same,
       unsafe("overlapping entries or unexpected data between ZIP records"),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case works on its own copy of `base`, so no alteration reaches the next one.
    ZipLayout layout = base;
    FileRecordMap files = signed_records(base);
    c.shape(layout);
    c.sign(files);
    const BuiltZip built = build_zip(layout);
    TempDir root;
    const std::atomic<bool> cancel{false};
    // ArchiveMemory only views the bytes, so `built` must live through the call. The archive's own
    // size and hash are not checked on this path, which lets the altered archives reach the
    // extraction rules.
    const auto extracted = extract_full_archive(ArchiveMemory(built.bytes), files, root.path(), cancel);
    ASSERT_FALSE(extracted.has_value());
    EXPECT_EQ(extracted.error(), c.error);
    std::set<std::string> left;
    for (const auto& [name, bytes] : extracted_files(root.path())) {
      left.insert(name);
      // What stays is complete and proved.
      EXPECT_EQ(signed_record(bytes), files.at(name)) << name;
    }
    // The exact set also shows that the entry that failed left no partial regular file behind.
    EXPECT_EQ(left, c.left);
  }
}

TEST(FullArchiveExtraction, NeverReplacesWhatIsAlreadyThere) {
  // The free destination comes first and the occupied one second, so the run below writes one file
  // and then meets the old one.
  ZipLayout layout;
  layout.items.push_back(zip_item("frontend/index.html", "<html>new</html>"));
  layout.items.push_back(zip_item("data/a.bin", "new data", 8));
  const BuiltZip built = build_zip(layout);
  const FileRecordMap files = signed_records(layout);
  const std::atomic<bool> cancel{false};

  TempDir root;
  write_file(root / "data/a.bin", "old");
  const auto over_file = extract_full_archive(ArchiveMemory(built.bytes), files, root.path(), cancel);
  ASSERT_FALSE(over_file.has_value());
  EXPECT_EQ(over_file.error(), UpdateError::io_errno(EEXIST));
  EXPECT_EQ(testing::read_file(root / "data/a.bin"), "old");
  // The file written before the collision stays: a failed extraction does not undo its earlier
  // entries.
  EXPECT_EQ(testing::read_file(root / "frontend/index.html"), "<html>new</html>");

  // A link in the destination's place is not followed.
  TempDir linked;
  write_file(linked / "outside", "outside");
  // Only the parent folder is made, so that the link can take the place of the very first entry's
  // file.
  fs::create_directories(linked / "root/frontend");
  fs::create_symlink(linked / "outside", linked / "root/frontend/index.html");
  const auto over_link = extract_full_archive(ArchiveMemory(built.bytes), files, linked / "root", cancel);
  ASSERT_FALSE(over_link.has_value());
  EXPECT_EQ(over_link.error(), UpdateError::io_errno(EEXIST));
  // Had the link been followed, the new page would have replaced this text outside the root.
  EXPECT_EQ(testing::read_file(linked / "outside"), "outside");
}

TEST(FullArchiveExtraction, StopsBeforeTheNextEntryWhenCancelled) {
  ZipLayout layout;
  // The first entry spans several pieces.
  const std::string first = varied_bytes(100'000, 9);
  layout.items.push_back(zip_item("frontend/index.html", first, 8));
  layout.items.push_back(zip_item("data/a.bin", varied_bytes(50'000), 8));
  const BuiltZip built = build_zip(layout);
  const FileRecordMap files = signed_records(layout);
  const ArchiveMemory archive(built.bytes);

  TempDir before;
  // The flag is set before the call, so the run must stop without creating a single file.
  const std::atomic<bool> cancelled{true};
  const auto stopped = extract_full_archive(archive, files, before.path(), cancelled);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), UpdateError::cancelled());
  EXPECT_TRUE(extracted_files(before.path()).empty());

  // Cancelled when the first entry's data starts to be read: that file is
  // still finished, the next entry is not begun.
  TempDir during;
  std::atomic<bool> cancel{false};
  // Data starts after the 30 fixed bytes of the local header and the name. With the first header
  // at offset 0 and a name of 19 characters, the trigger is byte 49.
  const CancelOnRead cancelling(archive, built.local[0] + 30 + layout.items[0].name.size(), cancel);
  const auto interrupted = extract_full_archive(cancelling, files, during.path(), cancel);
  ASSERT_FALSE(interrupted.has_value());
  EXPECT_EQ(interrupted.error(), UpdateError::cancelled());
  // The whole 100,000 bytes are compared, so a file cut short by the cancellation would fail here,
  // as would a begun second entry.
  EXPECT_EQ(extracted_files(during.path()), (std::map<std::string, std::string>{{"frontend/index.html", first}}));
}

// A delta archive file and the signed record of it and its chunks.
struct DeltaFixture {
  // Must stay declared before `path`, whose initializer uses it; members are initialized in the
  // order of their declaration.
  TempDir dir;
  fs::path path = dir / "delta.zip";
  DeltaArchiveMetadata metadata;

  // Writes `bytes` as the archive, signed as it is, listing `chunks`.
  void write(const std::string& bytes, const std::vector<std::string>& chunks) {
    // Replaces the archive record and the chunk list as a whole, so a case must make its own
    // changes to the metadata after this call or they are lost.
    write_file(path, bytes);
    metadata.archive = ArchiveRecord{"delta.zip", sha256_hex(bytes), bytes.size()};
    metadata.chunks.clear();
    for (const std::string& chunk : chunks) {
      // The key and the record's own hash are the same here; cases that need them to differ
      // overwrite one afterwards. Equal chunks share a key and give one record.
      metadata.chunks[sha256_hex(chunk)] = DeltaChunkRecord{sha256_hex(chunk), chunk.size()};
    }
  }
};

// The entry name is the hash of the uncompressed content, whichever method stores it.
ZipItem chunk_item(const std::string& content, std::uint16_t method = 0) {
  return zip_item(sha256_hex(content), content, method);
}

TEST(DeltaChunkArchive, ProvesEveryChunkAndLoadsEachAgain) {
  const std::string large = varied_bytes(300'000, 13);
  const std::string small = "a literal run";
  DeltaFixture delta;
  // Written by python's zipfile, the chunks named by their own SHA-256.
  testing::peer_write(delta.path, "deflated", {{sha256_hex(large), large}, {sha256_hex(small), small}},
                      delta.dir.path());
  // Writes back the bytes just read, so the file is unchanged; the call is needed to fill in the
  // signed records.
  delta.write(testing::read_file(delta.path), {large, small});

  const std::atomic<bool> cancel{false};
  // Receives the open descriptor when the archive is accepted. The chunks are read through it
  // later, so it must stay open as long as `archive` is used.
  common::os::UniqueFd file;
  const auto index = read_delta_chunks(delta.path, delta.metadata, cancel, file);
  ASSERT_TRUE(index.has_value()) << update_error_message(index.error());
  ASSERT_TRUE(file);
  ASSERT_EQ(index->entries.size(), 2u);
  const ArchiveFile archive(file.get(), delta.metadata.archive.bytes);
  for (const std::string& content : {large, small}) {
    const std::string name = sha256_hex(content);
    ASSERT_TRUE(index->entries.contains(name));
    EXPECT_EQ(index->entries.at(name).name, name);
    const auto loaded = load_delta_chunk(archive, index->entries.at(name), delta.metadata.chunks.at(name), cancel);
    ASSERT_TRUE(loaded.has_value()) << update_error_message(loaded.error());
    EXPECT_EQ(*loaded, content);
  }
  // Another chunk's record does not prove this entry.
  const auto crossed = load_delta_chunk(archive, index->entries.at(sha256_hex(small)),
                                        delta.metadata.chunks.at(sha256_hex(large)), cancel);
  // The entry is the 13-byte chunk and the record describes the 300,000-byte one, so an intact
  // entry is not enough: it must match the record it is loaded for.
  ASSERT_FALSE(crossed.has_value());
  EXPECT_EQ(crossed.error(), UpdateError::unsafe_archive("delta chunk verification failed"));

  // The file changes after it was proved: the changed chunk is refused when
  // it is read again, the other one still loads.
  const ZipEntry& changed = index->entries.at(sha256_hex(large));
  const common::os::UniqueFd writer(::open(delta.path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer);
  char byte = 0;
  ASSERT_EQ(::pread(file.get(), &byte, 1, static_cast<off_t>(changed.data_offset + 100)), 1);
  // Flipping one bit changes the byte whatever it held, while writing a fixed value might have
  // left it as it was. The file keeps its length.
  byte = static_cast<char>(byte ^ 0x01);
  ASSERT_EQ(::pwrite(writer.get(), &byte, 1, static_cast<off_t>(changed.data_offset + 100)), 1);
  const auto reloaded = load_delta_chunk(archive, changed, delta.metadata.chunks.at(sha256_hex(large)), cancel);
  ASSERT_FALSE(reloaded.has_value());
  EXPECT_EQ(reloaded.error(), UpdateError::unsafe_archive("delta chunk verification failed"));
  // Loading proves the one chunk and not the whole archive again, which is why damage elsewhere in
  // the file does not matter here.
  const auto still = load_delta_chunk(archive, index->entries.at(sha256_hex(small)),
                                      delta.metadata.chunks.at(sha256_hex(small)), cancel);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(*still, small);
}

TEST(DeltaChunkArchive, NoChunksIsTheEndRecordAlone) {
  DeltaFixture delta;
  const BuiltZip built = build_zip(ZipLayout{});
  // 22 bytes is the end record by itself, with no local entries and no central directory.
  ASSERT_EQ(built.bytes.size(), 22u);
  delta.write(built.bytes, {});
  const std::atomic<bool> cancel{false};
  common::os::UniqueFd file;
  const auto index = read_delta_chunks(delta.path, delta.metadata, cancel, file);
  ASSERT_TRUE(index.has_value()) << update_error_message(index.error());
  EXPECT_TRUE(index->entries.empty());
  // An empty index is a success like the others, so the descriptor is handed over here too.
  EXPECT_TRUE(file);
}

TEST(DeltaChunkArchive, RefusesChunksThatAreNotTheSignedOnes) {
  const std::string first = varied_bytes(40'000, 3);
  const std::string second = "second chunk";
  const std::string first_name = sha256_hex(first);
  const auto unsafe = [](std::string text) { return UpdateError::unsafe_archive(std::move(text)); };
  struct Case {
    std::string label;
    std::vector<ZipItem> items;
    std::vector<std::string> listed;
    std::function<void(DeltaFixture&)> sign;  // changes the signed records
    UpdateError error;
  };
  const auto same = [](DeltaFixture&) {};
  ZipItem misnamed = chunk_item(first);
  // A well-formed hash of other content. Its case signs a record under this name that holds the
  // content's true hash and size, so only the comparison of name and content can refuse it.
  misnamed.name = sha256_hex("something else");
  ZipItem stored_sizes = chunk_item(second);
  // The header claims 13 bytes for 12 stored ones. The case signs 13 as well, which takes the
  // entry past the record's size check to the one on the two header sizes.
  stored_sizes.uncompressed_size = static_cast<std::uint32_t>(second.size() + 1);
  ZipItem longer = chunk_item(first, 8);
  // Inflates to 40,001 bytes while the headers and the record still say 40,000.
  longer.data = raw_deflate(first + "!");
  ZipItem bad_crc = chunk_item(second);
  // Changes one bit of the header's checksum alone. Content and SHA-256 stay right, so the refusal
  // can come only from the CRC-32.
  bad_crc.crc = crc_of(second) ^ 1;
  ZipItem stray = chunk_item(second);
  stray.gap_after = "x";
  // Counts are compared before names: one entry against two listed gives the inventory text, one
  // wrong entry against one listed gives the unlisted text. The two archive cases have different
  // texts because the file's size is compared on opening and its hash only after reading.
  const std::vector<Case> cases = {
      {"named by a valid SHA-256 that is not its content's",
       {misnamed},
       {},
       [&](DeltaFixture& d) {
         d.metadata.chunks[misnamed.name] = DeltaChunkRecord{first_name, first.size()};
       },
       unsafe("delta chunk verification failed")},
      {"a listed chunk missing", {chunk_item(first)}, {first, second}, same, unsafe("delta chunk inventory mismatch")},
      {"another chunk instead of the listed one", {chunk_item(second)}, {first}, same, unsafe("unlisted delta chunk")},
      {"a payload file instead of a chunk",
       {zip_item("data/a.bin", first)},
       {first},
       same,
       unsafe("unlisted delta chunk")},
      {"size other than the record's",
       {chunk_item(first, 8)},
       {first},
       [&](DeltaFixture& d) { d.metadata.chunks[first_name].bytes += 1; },
       unsafe("delta chunk size mismatch")},
      {"stored with differing sizes",
       {stored_sizes},
       {second},
       [&](DeltaFixture& d) { d.metadata.chunks[sha256_hex(second)].bytes = second.size() + 1; },
       unsafe("invalid delta ZIP entry")},
      {"deflate stream one byte longer", {longer}, {first}, same, unsafe("delta deflate size mismatch")},
      {"CRC-32 other than the data's", {bad_crc}, {second}, same, unsafe("delta chunk verification failed")},
      {"record hash other than the name",
       {chunk_item(second)},
       {second},
       [&](DeltaFixture& d) { d.metadata.chunks[sha256_hex(second)].sha256 = first_name; },
       unsafe("delta chunk verification failed")},
      {"archive hash other than signed",
       {chunk_item(first)},
       {first},
       [](DeltaFixture& d) { d.metadata.archive.sha256 = sha256_hex("other"); },
       unsafe("archive size or hash mismatch")},
      {"archive size other than signed",
       {chunk_item(first)},
       {first},
       [](DeltaFixture& d) { d.metadata.archive.bytes += 1; },
       unsafe("delta archive size/type mismatch")},
      {"archive outside the strict layout",
       {stray, chunk_item(first)},
       {second, first},
       same,
       unsafe("overlapping entries or unexpected data between ZIP records")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZipLayout layout;
    layout.items = c.items;
    DeltaFixture delta;
    delta.write(build_zip(layout).bytes, c.listed);
    // Runs after write, which signs the archive as built; reversed, write would overwrite the
    // case's changes.
    c.sign(delta);
    const std::atomic<bool> cancel{false};
    common::os::UniqueFd file;
    const auto index = read_delta_chunks(delta.path, delta.metadata, cancel, file);
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error(), c.error);
    // A refusal leaves the caller without a descriptor, even when the archive itself was proved
    // and only a chunk failed.
    EXPECT_FALSE(file);
  }
}

TEST(DeltaChunkArchive, OpensOnlyTheSignedRegularFile) {
  const std::string chunk = "chunk bytes";
  ZipLayout layout;
  layout.items.push_back(chunk_item(chunk));
  DeltaFixture delta;
  delta.write(build_zip(layout).bytes, {chunk});
  const std::atomic<bool> running{false};

  // A link to a file of the right size and content, and a folder.
  const fs::path link = delta.dir / "link.zip";
  // The target is the signed archive itself, so size and hash would match and only the link can be
  // the reason for the refusal.
  fs::create_symlink(delta.path, link);
  const fs::path folder = delta.dir / "folder.zip";
  fs::create_directory(folder);
  for (const fs::path& path : {link, folder}) {
    common::os::UniqueFd file;
    const auto index = read_delta_chunks(path, delta.metadata, running, file);
    ASSERT_FALSE(index.has_value()) << path;
    EXPECT_EQ(index.error(), UpdateError::unsafe_archive("delta archive size/type mismatch"));
  }

  common::os::UniqueFd file;
  const auto missing = read_delta_chunks(delta.dir / "missing.zip", delta.metadata, running, file);
  ASSERT_FALSE(missing.has_value());
  // A missing file is reported as the system's error, unlike the link and the folder, which count
  // as an unsafe archive.
  EXPECT_EQ(missing.error(), UpdateError::io_errno(ENOENT));

  const std::atomic<bool> cancelled{true};
  const auto stopped = read_delta_chunks(delta.path, delta.metadata, cancelled, file);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), UpdateError::cancelled());
  // The same `file` went through both failed calls and is still empty.
  EXPECT_FALSE(file);
}

}  // namespace
}  // namespace brackmoor::updates
