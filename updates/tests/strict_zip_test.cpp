/*
 * Checks the strict archive reader in three stages: parsing the layout into entries, proving an
 * archive's size and hash against signed values, and streaming one entry's data to a sink.
 * Archives are built from a ZipLayout, whose fields can be set wrong before building, and the
 * finished bytes can then be patched at the offsets that BuiltZip records. Accepted archives are
 * compared with what python's zipfile lists, so the reader is not judged by the test builder
 * alone. Refusals are compared by exact error, which pins down the check that caught each one.
 */
#include "updates/strict_zip.h"

#include "common/os/files.h"
#include "test_support.h"
#include "updates/digests.h"
#include "zip_builder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace brackmoor::updates {
namespace {

namespace fs = std::filesystem;

using testing::build_zip;
using testing::BuiltZip;
using testing::crc_of;
using testing::patch16;
using testing::patch32;
using testing::PeerEntry;
using testing::raw_deflate;
using testing::TempDir;
using testing::varied_bytes;
using testing::write_file;
using testing::zip_item;
using testing::ZipItem;
using testing::ZipLayout;

// Reads a little-endian value from its highest byte down, so the bytes 50 4B 03 04 give
// 0x04034B50. The cast to unsigned char matters where char is signed: a byte of 0xFF would
// otherwise widen to 0xFFFFFFFF and swamp the bytes already gathered. The caller must leave four
// bytes from `at` on.
std::uint32_t read32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// A stored and a deflated entry: the shape most refusals start from.
ZipLayout two_entries() {
  ZipLayout layout;
  layout.items.push_back(zip_item("frontend/index.html", "<html>hello</html>"));
  // Method 8 deflates this entry. Its name is 10 bytes long, which the case of a record running
  // into the end record counts on when it patches the length to 10 + 1.
  layout.items.push_back(zip_item("data/a.bin", varied_bytes(5000), 8));
  return layout;
}

// Puts the reader's entries into the form the peer's list has. The peer gives the offset of the
// local header while ZipEntry gives that of the data, so the 30 fixed header bytes and the name
// are taken off again: "frontend/index.html" has 19 bytes, and data at 49 means a header at 0. The
// sum holds because the reader refuses local extra fields, which would lie between name and data.
std::vector<PeerEntry> as_peer_entries(const std::vector<ZipEntry>& entries) {
  std::vector<PeerEntry> out;
  for (const ZipEntry& entry : entries) {
    out.push_back({entry.name, entry.data_offset - 30 - entry.name.size(), entry.crc32, entry.compressed_size,
                   entry.uncompressed_size, entry.method});
  }
  return out;
}

// Keeps what the sink received next to the digest the stream reported, so that a test can check
// one against the other.
struct Streamed {
  std::string bytes;
  EntryDigest digest;
};

// The entry's data as stream_zip_entry hands it out, with the largest piece seen.
std::expected<Streamed, UpdateError> stream_all(const ArchiveBytes& archive, const ZipEntry& entry,
                                                std::size_t* largest_piece = nullptr) {
  const std::atomic<bool> cancel{false};
  std::string bytes;
  auto digest = stream_zip_entry(
      archive, entry, cancel,
      [](EntryStreamFault kind) {
        // The number of the fault goes into the message, so a failure tells which kind it was.
        return UpdateError::unsafe_archive("fault " + std::to_string(static_cast<int>(kind)));
      },
      [&](std::span<const char> piece) -> std::expected<void, UpdateError> {
        if (largest_piece) *largest_piece = std::max(*largest_piece, piece.size());
        bytes.append(piece.data(), piece.size());
        return {};
      });
  // On failure the pieces gathered so far are dropped and the error alone goes back.
  if (!digest) return std::unexpected(digest.error());
  return Streamed{std::move(bytes), std::move(*digest)};
}

// Parses `bytes` from memory and from a file, expects both to agree with
// python's zipfile, and streams every entry back to the content it holds.
void expect_read_as_peer_reads(const std::string& bytes, const std::vector<std::string>& contents,
                               const std::string& label) {
  // The ASSERTs below leave this helper and not the calling test, which goes on with its next
  // archive; the trace names the archive a failure belongs to.
  SCOPED_TRACE(label);
  TempDir dir;
  const fs::path path = dir / "archive.zip";
  write_file(path, bytes);
  const auto peer = testing::peer_list(path);
  ASSERT_TRUE(peer.has_value()) << "python's zipfile refused the archive";

  const ArchiveMemory memory(bytes);
  const auto entries = parse_strict_zip(memory);
  ASSERT_TRUE(entries.has_value()) << update_error_message(entries.error());
  // The peer's list is compared in order and field by field, so the reader has to keep the order
  // of the central directory.
  EXPECT_EQ(as_peer_entries(*entries), *peer);

  // The descriptor is declared ahead of the ArchiveFile that reads through it, so it is still open
  // while the entries are streamed below.
  const common::os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  const ArchiveFile file(fd.get(), bytes.size());
  const auto from_file = parse_strict_zip(file);
  ASSERT_TRUE(from_file.has_value()) << update_error_message(from_file.error());
  EXPECT_EQ(*from_file, *entries);

  // `contents` has to follow the order of the central directory, since both lists are walked by
  // one index. Equal lengths are asserted first, because a shorter entry list would be read past
  // its end.
  ASSERT_EQ(entries->size(), contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    std::size_t largest = 0;
    const auto streamed = stream_all(file, (*entries)[i], &largest);
    ASSERT_TRUE(streamed.has_value()) << (*entries)[i].name << ": " << update_error_message(streamed.error());
    EXPECT_EQ(streamed->bytes, contents[i]) << (*entries)[i].name;
    EXPECT_EQ(streamed->digest.bytes, contents[i].size());
    EXPECT_EQ(streamed->digest.crc32, crc_of(contents[i]));
    EXPECT_EQ(streamed->digest.sha256, sha256_hex(contents[i]));
    // However large the entry is, a sink may count on pieces of at most kArchivePieceBytes.
    EXPECT_LE(largest, kArchivePieceBytes);
  }
}

TEST(StrictZipReader, AcceptsTheCanonicalLayoutAsPythonReadsIt) {
  struct Case {
    std::string label;
    ZipLayout layout;
  };
  std::vector<Case> cases;
  cases.push_back({"stored and deflated", two_entries()});
  {
    ZipLayout layout = two_entries();
    // The directory lists item 1 before item 0 while the data keeps the item order. Offsets
    // therefore fall from one record to the next, which the reader must not take for an overlap.
    layout.central_order = {1, 0};
    cases.push_back({"central records in another order than the data", layout});
  }
  {
    ZipLayout layout;
    // The literal is split after \x9F because a hex escape takes in every hex digit that follows,
    // and the "e" of the name would become part of it.
    layout.items.push_back(
        zip_item("data/Stra\xC3\x9F"
                 "e/caf\xC3\xA9.txt",
                 "utf-8 name"));
    // Bit 11, 0x0800, marks the name as UTF-8; it is the one flag these tests expect to be
    // accepted.
    layout.items.back().flags = 0x0800;
    // The first ten of 64 letters "a" are replaced by digits, which leaves 64 lower-case hex
    // digits: the form of a chunk name, allowed without a folder.
    layout.items.push_back(zip_item(std::string(64, 'a').replace(0, 10, "0123456789"), "a chunk at the top level", 8));
    // MS-DOS, with the directory attribute that only Unix entries are judged by.
    layout.items.push_back(zip_item("skills/dos.md", "made by another system"));
    // The high byte names the system, 0 for MS-DOS and 3 for Unix, and the low byte 0x14 is 20,
    // version 2.0.
    layout.items.back().made_by = 0x0014;
    layout.items.back().external = 0x10;
    cases.push_back({"UTF-8 flag, chunk name, entry made by another system", layout});
  }
  {
    ZipLayout layout;
    layout.items.push_back(zip_item("agent/empty", ""));
    // Deflating nothing still gives a few bytes, so this entry has a compressed size above zero
    // and an uncompressed size of zero.
    layout.items.push_back(zip_item("agent/empty-deflated", "", 8));
    layout.items.push_back(zip_item("data/big-stored", varied_bytes(100'000, 3)));
    layout.items.push_back(zip_item("data/big-deflated", varied_bytes(300'000, 11), 8));
    cases.push_back({"empty and multi-piece entries", layout});
  }
  cases.push_back({"no entries: the end record alone", ZipLayout{}});

  for (const Case& c : cases) {
    const BuiltZip built = build_zip(c.layout);
    if (c.layout.items.empty()) {
      // An end record without a comment is 22 bytes long, and with no items nothing else may be
      // written.
      EXPECT_EQ(built.bytes.size(), 22u);
    }
    std::vector<std::string> contents;
    const std::vector<std::size_t>& order = c.layout.central_order;
    for (std::size_t i = 0; i < c.layout.items.size(); ++i) {
      // Contents are listed as the directory lists them. With central_order {1, 0} the first
      // content is that of item 1; an empty central_order stands for the order of the items.
      contents.push_back(c.layout.items[order.empty() ? i : order[i]].content);
    }
    expect_read_as_peer_reads(built.bytes, contents, c.label);
  }
}

TEST(StrictZipReader, ReadsArchivesWrittenByPythonAndInfoZip) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"frontend/index.html", "<!doctype html><title>x</title>"},
      {"data/big.bin", varied_bytes(200'000, 5)},
      {"data/empty.txt", ""},
      {"skills/notes.md", std::string(70'000, 'n')},
  };
  std::vector<std::string> contents;
  for (const auto& [name, bytes] : files) contents.push_back(bytes);

  // Both methods are written from the same files, so one list of expected contents serves both
  // archives and the Info-ZIP one below.
  for (const std::string method : {"stored", "deflated"}) {
    const fs::path archive = dir / ("python-" + method + ".zip");
    testing::peer_write(archive, method, files, dir.path());
    expect_read_as_peer_reads(testing::read_file(archive), contents, "python zipfile, " + method);
  }

  const fs::path tree = dir / "tree";
  // The reader refuses extra fields and directory entries, and zip writes both by default. -X
  // leaves out the extra file attributes and -D the directory entries; -q keeps it quiet.
  std::vector<std::string> words{"zip", "-X", "-D", "-q", (dir / "info-zip.zip").string()};
  for (const auto& [name, bytes] : files) {
    write_file(tree / name, bytes);
    // The names are passed in the order of `files`, so that the entries line up with `contents`.
    words.push_back(name);
  }
  int status = -1;
  // zip runs inside the tree because it stores names as they are given: "data/big.bin" has to be
  // relative to this folder.
  testing::with_current_folder(tree, [&] { status = testing::run_quiet(words); });
  ASSERT_EQ(status, 0) << "Info-ZIP zip failed";
  expect_read_as_peer_reads(testing::read_file(dir / "info-zip.zip"), contents, "Info-ZIP zip -X -D");
}

TEST(StrictZipReader, RefusesEveryBreakOfTheLayout) {
  // One way to break the two-entry archive. `shape` changes the layout before it is built, so the
  // builder works the other offsets out around the change; `patch` changes finished bytes and
  // leaves all other fields as they were. The message tells which check must answer.
  struct Case {
    std::string label;
    std::function<void(ZipLayout&)> shape;
    std::function<void(BuiltZip&)> patch;
    std::string message;
  };
  // A generic lambda, because it stands in for both kinds of step, which take different arguments.
  const auto none = [](auto&) {};
  // The extended timestamp field most tools add.
  const std::string ut_extra("UT\x05\x00\x01\x00\x00\x00\x00", 9);
  // The numbers added to the recorded positions are field offsets of the ZIP format. From the end
  // record: 12 directory size, 16 directory offset, 20 comment length. From a central record: 20
  // and 24 the compressed and uncompressed sizes, 28 name length, 34 starting disk, 42 local
  // header offset. From a local header: 6 flags, 8 method, 14 CRC, 18 and 22 the two sizes. Most
  // cases break one field and leave the rest valid, so that no earlier check answers in place of
  // the one meant.
  const std::vector<Case> cases = {
      {"shorter than an end record", none, [](BuiltZip& b) { b.bytes.resize(21); }, "invalid archive length"},
      {"nothing at all", none, [](BuiltZip& b) { b.bytes.clear(); }, "invalid archive length"},
      {"archive comment", [](ZipLayout& l) { l.archive_comment = "release notes"; }, none,
       "multi-disk or missing ZIP end record"},
      {"end record signature", none, [](BuiltZip& b) { patch32(b.bytes, b.end, 0x06054B51); },
       "multi-disk or missing ZIP end record"},
      {"second disk", [](ZipLayout& l) { l.this_disk = 1; }, none, "multi-disk or missing ZIP end record"},
      {"directory on another disk", [](ZipLayout& l) { l.directory_disk = 1; }, none,
       "multi-disk or missing ZIP end record"},
      {"comment length without a comment", none, [](BuiltZip& b) { patch16(b.bytes, b.end + 20, 1); },
       "trailing bytes or invalid ZIP comment"},
      {"counts differ", [](ZipLayout& l) { l.disk_records = 1; }, none, "invalid ZIP entry count"},
      {"directory size too large", none,
       [](BuiltZip& b) { patch32(b.bytes, b.end + 12, read32(b.bytes, b.end + 12) + 1); },
       "ZIP central directory bounds mismatch"},
      {"directory offset too small", none,
       [](BuiltZip& b) { patch32(b.bytes, b.end + 16, read32(b.bytes, b.end + 16) - 1); },
       "ZIP central directory bounds mismatch"},
      {"ZIP64 end record and locator",
       [](ZipLayout& l) {
         // A ZIP64 end record is 4 + 52 = 56 bytes and its locator 4 + 16 = 20. These 76 bytes
         // stand between the directory and the end record, so the directory's offset plus size no
         // longer reaches the end record, and the archive falls to the plain bounds check.
         std::string zip64;
         testing::put32(zip64, 0x06064B50);
         zip64 += std::string(52, '\0');
         testing::put32(zip64, 0x07064B50);
         zip64 += std::string(16, '\0');
         l.before_end = zip64;
       },
       none, "ZIP central directory bounds mismatch"},
      {"more records counted than written",
       [](ZipLayout& l) {
         // Both counts are raised together, since unequal counts are refused earlier. The third
         // record would then have to start where the directory has already ended.
         l.disk_records = 3;
         l.total_records = 3;
       },
       none, "invalid central directory record"},
      {"central record signature", none, [](BuiltZip& b) { patch32(b.bytes, b.central[1], 0x02014B51); },
       "invalid central directory record"},
      {"data descriptor flag", [](ZipLayout& l) { l.items[1].flags = 0x0008; }, none,
       "unsupported flags, disk, or compression"},
      {"encryption flag", [](ZipLayout& l) { l.items[0].flags = 0x0001; }, none,
       "unsupported flags, disk, or compression"},
      {"UTF-8 and another flag", [](ZipLayout& l) { l.items[0].flags = 0x0802; }, none,
       "unsupported flags, disk, or compression"},
      {"bzip2 method", [](ZipLayout& l) { l.items[0].method = 12; }, none, "unsupported flags, disk, or compression"},
      {"disk number start", none, [](BuiltZip& b) { patch16(b.bytes, b.central[0] + 34, 1); },
       "unsupported flags, disk, or compression"},
      {"record running into the end record", none, [](BuiltZip& b) { patch16(b.bytes, b.central[1] + 28, 10 + 1); },
       "unsupported flags, disk, or compression"},
      {"central extra field", [&](ZipLayout& l) { l.items[0].central_extra = ut_extra; }, none,
       "ZIP64/extra/comment fields are not accepted"},
      {"entry comment", [](ZipLayout& l) { l.items[1].comment = "c"; }, none,
       "ZIP64/extra/comment fields are not accepted"},
      {"ZIP64 compressed size", none, [](BuiltZip& b) { patch32(b.bytes, b.central[0] + 20, 0xFFFFFFFF); },
       "ZIP64/extra/comment fields are not accepted"},
      {"ZIP64 uncompressed size", none, [](BuiltZip& b) { patch32(b.bytes, b.central[0] + 24, 0xFFFFFFFF); },
       "ZIP64/extra/comment fields are not accepted"},
      {"ZIP64 local header offset", none, [](BuiltZip& b) { patch32(b.bytes, b.central[1] + 42, 0xFFFFFFFF); },
       "ZIP64/extra/comment fields are not accepted"},
      {"name not UTF-8", [](ZipLayout& l) { l.items[1].name = "data/\xC3(.bin"; }, none, "entry name is not UTF-8"},
      {"Unix symbolic link",
       [](ZipLayout& l) {
         // Unix keeps the file mode in the upper 16 bits of the external attributes, hence the
         // shift. The leading octal digits are the type: 012 is a link, 04 a directory and 01 a
         // FIFO, while a regular file has 010.
         l.items[1].name = "data/link";
         l.items[1].external = 0120777u << 16;
       },
       none, "link, directory, or special ZIP entry"},
      {"Unix directory without a slash", [](ZipLayout& l) { l.items[1].external = 040755u << 16; }, none,
       "link, directory, or special ZIP entry"},
      {"Unix FIFO", [](ZipLayout& l) { l.items[0].external = 010644u << 16; }, none,
       "link, directory, or special ZIP entry"},
      {"Unix entry with no file type", [](ZipLayout& l) { l.items[0].external = 0; }, none,
       "link, directory, or special ZIP entry"},
      {"local header signature", none, [](BuiltZip& b) { patch32(b.bytes, b.local[1], 0x04034B51); },
       "invalid local ZIP header"},
      {"local header past the end", none,
       [](BuiltZip& b) { patch32(b.bytes, b.central[1] + 42, static_cast<std::uint32_t>(b.bytes.size() - 2)); },
       "truncated ZIP structure"},
      // The central CRC field reads as a local signature; the name length
      // found after it runs past the end of the archive.
      {"local name past the end", [](ZipLayout& l) { l.items[1].crc = 0x04034B50; },
       [](BuiltZip& b) { patch32(b.bytes, b.central[1] + 42, static_cast<std::uint32_t>(b.central[1] + 16)); },
       "truncated local name"},
      {"local flags", none, [](BuiltZip& b) { patch16(b.bytes, b.local[0] + 6, 0x0800); },
       "local and central ZIP headers disagree"},
      {"local method", none, [](BuiltZip& b) { patch16(b.bytes, b.local[1] + 8, 0); },
       "local and central ZIP headers disagree"},
      {"local CRC", none, [](BuiltZip& b) { patch32(b.bytes, b.local[0] + 14, read32(b.bytes, b.local[0] + 14) ^ 1); },
       "local and central ZIP headers disagree"},
      {"local compressed size", none,
       [](BuiltZip& b) { patch32(b.bytes, b.local[1] + 18, read32(b.bytes, b.local[1] + 18) - 1); },
       "local and central ZIP headers disagree"},
      {"local uncompressed size", none,
       [](BuiltZip& b) { patch32(b.bytes, b.local[1] + 22, read32(b.bytes, b.local[1] + 22) + 1); },
       "local and central ZIP headers disagree"},
      {"local name shorter", [](ZipLayout& l) { l.items[0].local_name = "frontend/index.htm"; }, none,
       "local and central ZIP headers disagree"},
      {"local name other bytes", [](ZipLayout& l) { l.items[0].local_name = "frontend/indeX.html"; }, none,
       "local and central ZIP headers disagree"},
      {"local extra field only", [&](ZipLayout& l) { l.items[0].local_extra = ut_extra; }, none,
       "local and central ZIP headers disagree"},
      {"data running into the central directory",
       [](ZipLayout& l) {
         // Item 1 lies last before the directory, so claiming one byte more than its deflated data
         // takes in the directory's first byte.
         l.items[1].compressed_size = static_cast<std::uint32_t>(raw_deflate(l.items[1].content).size() + 1);
       },
       none, "local and central ZIP headers disagree"},
      {"fewer records counted than written",
       [](ZipLayout& l) {
         // The two counts agree with each other, so the count check passes; one record is read and
         // the second is left over inside the directory.
         l.disk_records = 1;
         l.total_records = 1;
       },
       none, "central directory has trailing data"},
      {"bytes before an end record with no entries",
       [](ZipLayout& l) {
         // With the items gone, the ten leading bytes are all that comes before the end record.
         l.items.clear();
         l.leading = "0123456789";
       },
       none, "empty ZIP contains unexpected data"},
      {"stray byte between two entries", [](ZipLayout& l) { l.items[0].gap_after = "x"; }, none,
       "overlapping entries or unexpected data between ZIP records"},
      {"stray byte before the central directory", [](ZipLayout& l) { l.items[1].gap_after = "x"; }, none,
       "overlapping entries or unexpected data between ZIP records"},
      {"stray byte before the first entry", [](ZipLayout& l) { l.leading = "x"; }, none,
       "overlapping entries or unexpected data between ZIP records"},
  };
  for (const Case& c : cases) {
    // Every case starts from a new layout, so no break carries over. The shape has to come before
    // the build and the patch after it, because the patches need the positions that build_zip
    // found.
    ZipLayout layout = two_entries();
    c.shape(layout);
    BuiltZip built = build_zip(layout);
    c.patch(built);
    const ArchiveMemory archive(built.bytes);
    const auto entries = parse_strict_zip(archive);
    // An archive accepted by mistake ends the test here, as there is no error to read; a wrong
    // message is reported and the next case still runs.
    ASSERT_FALSE(entries.has_value()) << c.label;
    EXPECT_EQ(entries.error(), UpdateError::unsafe_archive(c.message)) << c.label;
  }
}

TEST(StrictZipReader, AcceptsOnlySafePayloadPathsAndChunkNamesThatDoNotCollide) {
  const std::string chunk = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper_chunk = chunk;
  // The cast keeps toupper within its domain: a negative char value is undefined for it.
  for (char& c : upper_chunk) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::vector<std::string> names;
    bool accepted;
  };
  // The rows set out the name rules. Files live under frontend, data, skills or agent in lower
  // case, or are bare chunk names of exactly 64 lower-case hex digits, so 63 and 65 are refused.
  // Names that Windows would treat specially, such as a device name or a trailing dot, are out on
  // every system. Collisions are found after case folding, beyond ASCII too, and between entries
  // that are not neighbours: "data/A" meets "data/a" across "data/b".
  const std::vector<Case> cases = {
      {{"frontend/index.html", "data/a/b/c.bin", "skills/x.md", "agent/run"}, true},
      {{chunk, "data/" + chunk}, true},
      {{upper_chunk}, false},
      {{chunk.substr(1)}, false},
      {{chunk + "0"}, false},
      {{"host/tool"}, false},
      {{"trust/key"}, false},
      {{"Data/x.bin"}, false},
      {{"data/dir/"}, false},
      {{"/data/x"}, false},
      {{"data/../x"}, false},
      {{"data/./x"}, false},
      {{"data\\x"}, false},
      {{"data/a:b"}, false},
      {{"data/con.txt"}, false},
      {{"data/x."}, false},
      {{"data/Read.me", "data/READ.ME"}, false},
      {{"data/\xC3\x84pfel", "data/\xC3\xA4pfel"}, false},  // Ä and ä
      {{"data/\xCE\xA3igma", "data/\xCF\x83igma"}, false},  // Σ and σ
      {{"data/A\xCC\x88pfel"}, false},                      // not in NFC
      {{"data/a", "data/b", "data/A"}, false},
  };
  for (const Case& c : cases) {
    ZipLayout layout;
    // Each entry holds its own name as content, since this test looks at names alone.
    for (const std::string& name : c.names) layout.items.push_back(zip_item(name, name));
    const BuiltZip built = build_zip(layout);
    const auto entries = parse_strict_zip(ArchiveMemory(built.bytes));
    EXPECT_EQ(entries.has_value(), c.accepted) << c.names.back();
    // The extra look at `entries` keeps error() from being called on a value when the expectation
    // above has already failed; the block below guards the reverse case.
    if (!c.accepted && !entries) {
      EXPECT_EQ(entries.error(), UpdateError::unsafe_archive("unsafe or colliding entry name"));
    }
    if (c.accepted && entries) {
      ASSERT_EQ(entries->size(), c.names.size());
      for (std::size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ((*entries)[i].name, c.names[i]);
    }
  }
}

TEST(StrictZipReader, HoldsAtMost16384Entries) {
  // The limit is tried from both sides, at 16384 and at 16385. Both numbers fit the 16-bit count
  // fields, so the refusal comes from the limit and not from a wrapped count.
  for (const std::size_t count : {kMaxZipEntries, kMaxZipEntries + 1}) {
    ZipLayout layout;
    for (std::size_t i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "data/f%05zu", i);
      // `name + 5` skips "data/", so the entry "data/f00007" holds "f00007".
      layout.items.push_back(zip_item(name, name + 5));
    }
    const BuiltZip built = build_zip(layout);
    const auto entries = parse_strict_zip(ArchiveMemory(built.bytes));
    if (count == kMaxZipEntries) {
      ASSERT_TRUE(entries.has_value()) << update_error_message(entries.error());
      ASSERT_EQ(entries->size(), count);
      EXPECT_EQ(entries->back().name, "data/f16383");
      // The data follows the 30 fixed header bytes and the 11 bytes of "data/f16383".
      EXPECT_EQ(entries->back().data_offset, built.local.back() + 30 + 11);
      EXPECT_EQ(entries->back().crc32, crc_of("f16383"));
    } else {
      ASSERT_FALSE(entries.has_value());
      EXPECT_EQ(entries.error(), UpdateError::unsafe_archive("invalid ZIP entry count"));
    }
  }
}

TEST(SignedArchive, ProvesSizeAndHashOfTheWholeFile) {
  TempDir dir;
  const std::string content = varied_bytes(100'000);
  const std::string digest = sha256_hex(content);
  std::string other = content;
  // One flipped bit keeps the length, so the hash alone can tell this file from the signed one.
  other[70'000] ^= 1;
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string label;
    std::string file;
    std::uint64_t bytes;
    std::string sha256;
    std::optional<std::string> message;  // none: proved
  };
  // A surplus byte is reported as exceeding the signed size, while a missing one shows up at the
  // end as a mismatch. The hash is compared as text, so upper case does not match. The size over
  // the limit meets an otherwise good file and gets its own message instead of the mismatch. An
  // empty file is proved like any other.
  const std::vector<Case> cases = {
      {"exact", content, content.size(), digest, std::nullopt},
      {"one byte longer", content + "x", content.size(), digest, "archive exceeds signed size"},
      {"one byte shorter", content.substr(1), content.size(), digest, "archive size or hash mismatch"},
      {"same length, other content", other, content.size(), digest, "archive size or hash mismatch"},
      {"hash in upper case", content, content.size(), upper, "archive size or hash mismatch"},
      {"signed size over the limit", content, kMaxArchiveBytes + 1, digest, "archive exceeds signed limit"},
      {"empty file", "", 0, sha256_hex(""), std::nullopt},
  };
  const std::atomic<bool> cancel{false};
  for (const Case& c : cases) {
    const fs::path path = dir / "archive";
    write_file(path, c.file);
    const common::os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // The proof covers the whole file whatever the descriptor's offset.
    ::lseek(fd.get(), static_cast<off_t>(c.file.size() / 2), SEEK_SET);
    // The offset was moved to the middle of the file, so a proof that read on from there would see
    // half the bytes and fail the exact case.
    const auto proved = verify_signed_archive(fd.get(), c.bytes, c.sha256, cancel);
    if (!c.message) {
      EXPECT_TRUE(proved.has_value()) << c.label << ": " << update_error_message(proved.error());
    } else {
      ASSERT_FALSE(proved.has_value()) << c.label;
      EXPECT_EQ(proved.error(), UpdateError::unsafe_archive(*c.message)) << c.label;
    }
  }
}

TEST(SignedArchive, StopsWhenCancelledAndReportsReadErrors) {
  TempDir dir;
  const std::string content = varied_bytes(1000);
  write_file(dir / "archive", content);
  const common::os::UniqueFd fd(::open((dir / "archive").c_str(), O_RDONLY | O_CLOEXEC));
  // The flag is set before the call, and the size and hash are right, so the cancel is the one
  // reason to stop.
  const std::atomic<bool> cancelled{true};
  const auto stopped = verify_signed_archive(fd.get(), content.size(), sha256_hex(content), cancelled);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), UpdateError::cancelled());

  // A folder can be opened for reading, but read() on it fails with EISDIR, which gives a real
  // read error without a broken disk.
  const common::os::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::atomic<bool> running{false};
  // Size 0 and the hash of nothing would prove an empty file; a read error taken for the end of
  // the file would therefore pass, and this case rules that out.
  const auto failed = verify_signed_archive(folder.get(), 0, sha256_hex(""), running);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), UpdateError::io_errno(EISDIR));
}

// Entries from 4 MiB up are hashed beside the reading; both sizes are read.
class ZipEntryStreamSizes : public ::testing::TestWithParam<std::size_t> {};

// The first size stays below 4 MiB and the second, 5242883 bytes, lies above it. The odd 3 bytes
// make the last piece a short one for any even piece size.
INSTANTIATE_TEST_SUITE_P(SmallAndLarge, ZipEntryStreamSizes, ::testing::Values(100'000, 5 * 1024 * 1024 + 3));

TEST_P(ZipEntryStreamSizes, InflatesOrCopiesWithinTheHeaderSizes) {
  const std::string content = varied_bytes(GetParam());
  const std::string deflated = raw_deflate(content);
  const std::string longer = raw_deflate(content + "!");
  // ZIP size fields are 32 bits wide, and both test sizes fit in them.
  const auto u32 = [](std::size_t n) { return static_cast<std::uint32_t>(n); };
  struct Case {
    std::string label;
    std::string data;
    ZipEntry entry;
    std::optional<UpdateError> error;  // none: `content` comes out
  };
  const auto fault = [](EntryStreamFault kind) {
    return UpdateError::unsafe_archive("fault " + std::to_string(static_cast<int>(kind)));
  };
  // Entry fields are name, data offset, CRC, compressed size, uncompressed size and method. The
  // data stands alone without headers, so its offset is 0. The cases that must fail on a size or
  // method give a CRC of 0, as the fault has to be found without it. The five DeflateSize rows
  // disagree by a byte in output or input, or have no stream at all. The corrupt stream opens with
  // the reserved block type 3, which counts as an I/O error and not as a fault of the sizes.
  const std::vector<Case> cases = {
      {"stored", content, {"s", 0, crc_of(content), u32(content.size()), u32(content.size()), 0}, std::nullopt},
      {"deflate", deflated, {"d", 0, crc_of(content), u32(deflated.size()), u32(content.size()), 8}, std::nullopt},
      {"stored sizes differ",
       content,
       {"s", 0, 0, u32(content.size()), u32(content.size() + 1), 0},
       fault(EntryStreamFault::StoredSizes)},
      {"another method",
       content,
       {"m", 0, 0, u32(content.size()), u32(content.size()), 12},
       fault(EntryStreamFault::Method)},
      {"stream one byte longer",
       longer,
       {"l", 0, 0, u32(longer.size()), u32(content.size()), 8},
       fault(EntryStreamFault::DeflateSize)},
      {"stream one byte shorter",
       deflated,
       {"h", 0, 0, u32(deflated.size()), u32(content.size() + 1), 8},
       fault(EntryStreamFault::DeflateSize)},
      {"input left after the stream's end",
       deflated + "x",
       {"t", 0, 0, u32(deflated.size() + 1), u32(content.size()), 8},
       fault(EntryStreamFault::DeflateSize)},
      {"input ending inside the stream",
       deflated.substr(0, deflated.size() - 1),
       {"e", 0, 0, u32(deflated.size() - 1), u32(content.size()), 8},
       fault(EntryStreamFault::DeflateSize)},
      {"no stream at all", "", {"z", 0, 0, 0, 0, 8}, fault(EntryStreamFault::DeflateSize)},
      {"corrupt stream",
       "\xFF\xFF\xFF\xFF",
       {"c", 0, 0, 4, 10, 8},
       UpdateError::io(std::make_error_code(std::errc::bad_message))},
  };
  for (const Case& c : cases) {
    const ArchiveMemory archive(c.data);
    const std::atomic<bool> cancel{false};
    std::string out;
    std::size_t largest = 0;
    const auto digest = stream_zip_entry(archive, c.entry, cancel, fault,
                                         [&](std::span<const char> piece) -> std::expected<void, UpdateError> {
                                           largest = std::max(largest, piece.size());
                                           out.append(piece.data(), piece.size());
                                           return {};
                                         });
    if (!c.error) {
      ASSERT_TRUE(digest.has_value()) << c.label << ": " << update_error_message(digest.error());
      EXPECT_EQ(out, content) << c.label;
      EXPECT_EQ(digest->bytes, content.size());
      EXPECT_EQ(digest->crc32, crc_of(content));
      EXPECT_EQ(digest->sha256, sha256_hex(content));
      EXPECT_LE(largest, kArchivePieceBytes);
    } else {
      ASSERT_FALSE(digest.has_value()) << c.label;
      EXPECT_EQ(digest.error(), *c.error) << c.label;
      // Even when the stream would give more, the sink must not have received more than the header
      // promised; a caller writing to disk depends on that bound.
      EXPECT_LE(out.size(), c.entry.uncompressed_size) << c.label;
    }
  }
  // An empty deflate stream is an empty entry.
  const std::string empty = raw_deflate("");
  // Unlike the case with no stream at all, the compressed size here is above zero and a complete
  // stream is present, so zero bytes of output are correct.
  const auto digest = stream_all(ArchiveMemory(empty), {"0", 0, 0, u32(empty.size()), 0, 8});
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(digest->digest.bytes, 0u);
  EXPECT_EQ(digest->digest.sha256, sha256_hex(""));
}

TEST_P(ZipEntryStreamSizes, StopsOnCancelAndOnTheSinksError) {
  const std::string content = varied_bytes(GetParam());
  const std::string deflated = raw_deflate(content);
  const auto u32 = [](std::size_t n) { return static_cast<std::uint32_t>(n); };
  // Both entries are correct in every field, so the errors below can come from the flag or the
  // sink alone.
  const ZipEntry stored{"s", 0, crc_of(content), u32(content.size()), u32(content.size()), 0};
  const ZipEntry inflated{"d", 0, crc_of(content), u32(deflated.size()), u32(content.size()), 8};
  const auto fault = [](EntryStreamFault) { return UpdateError::unsafe_archive("fault"); };
  for (const auto& [entry, data] : {std::pair{stored, content}, std::pair{inflated, deflated}}) {
    const ArchiveMemory archive(data);
    const std::atomic<bool> cancelled{true};
    int pieces = 0;
    auto count = [&](std::span<const char>) -> std::expected<void, UpdateError> {
      ++pieces;
      return {};
    };
    const auto stopped = stream_zip_entry(archive, entry, cancelled, fault, count);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), UpdateError::cancelled());
    // A cancel set beforehand is noticed before the first piece is handed out.
    EXPECT_EQ(pieces, 0);

    const std::atomic<bool> running{false};
    auto refuse = [&](std::span<const char>) -> std::expected<void, UpdateError> {
      ++pieces;
      return std::unexpected(UpdateError::io_errno(ENOSPC));
    };
    const auto refused = stream_zip_entry(archive, entry, running, fault, refuse);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), UpdateError::io_errno(ENOSPC));
    // The count was still 0 after the cancelled run, so 1 means that the sink was not called again
    // after refusing. Its own error comes back unchanged.
    EXPECT_EQ(pieces, 1);

    // Refused halfway, once pieces have gone by; a stored entry's pieces are
    // its reads, so a cancel is heard before the read after the third.
    if (entry.method == 0) {
      // This flag is not const because the sink sets it during the stream. The sink itself reports
      // success, so the stop has to come from the flag; the entry must give at least three pieces
      // for it to be set.
      std::atomic<bool> later{false};
      pieces = 0;
      auto cancel_at_third = [&](std::span<const char>) -> std::expected<void, UpdateError> {
        if (++pieces == 3) later.store(true);
        return {};
      };
      const auto halted = stream_zip_entry(archive, entry, later, fault, cancel_at_third);
      ASSERT_FALSE(halted.has_value());
      EXPECT_EQ(halted.error(), UpdateError::cancelled());
      EXPECT_EQ(pieces, 3);
    }
    // The count starts over, since the runs before have left it above zero. This part runs for the
    // deflated entry too, as an error from the sink stops the stream at the very piece it refuses.
    pieces = 0;
    auto refuse_third = [&](std::span<const char>) -> std::expected<void, UpdateError> {
      if (++pieces == 3) return std::unexpected(UpdateError::io_errno(EIO));
      return {};
    };
    const auto failed = stream_zip_entry(archive, entry, running, fault, refuse_third);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), UpdateError::io_errno(EIO));
    EXPECT_EQ(pieces, 3);
  }
}

TEST(ZipCrc32, IsTheIeeeCrcAndContinues) {
  // These nine digits are the customary check input for CRC-32, with 0xCBF43926 as the known
  // result.
  const std::string check = "123456789";
  EXPECT_EQ(zip_crc32(0, check), 0xCBF43926u);
  // The finished CRC of "1234" is the starting value for "56789". Callers can thus pass one piece
  // after another and need no closing step.
  EXPECT_EQ(zip_crc32(zip_crc32(0, std::string_view(check).substr(0, 4)), std::string_view(check).substr(4)),
            0xCBF43926u);
  // No bytes leave the starting value as it is, so an empty entry has CRC 0.
  EXPECT_EQ(zip_crc32(0, {}), 0u);
}

}  // namespace
}  // namespace brackmoor::updates
