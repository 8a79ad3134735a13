/*
 * Exercises change blobs against real folders: saving a text under its SHA-256, reading it back,
 * refusing bad references and damaged files, the size limits, and loading the texts of one change.
 * The fixture gives each test a fresh temporary folder in which the store does not exist yet, so
 * the first save has to create it. Tests plant files straight into the store to imitate damage,
 * and use sha256sum and gzip as outside judges of names and contents.
 */
#include "files/saved_changes/change_blob.h"

#include "common/crypto/crypto.h"
#include "common/os/tests/temp_dir.h"
#include "files/diff/tests/support/external_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brackmoor::files {
namespace {

namespace fs = std::filesystem;
using common::os::testing::mode_of;
using common::os::testing::read_plain;
using common::os::testing::TempDir;
using common::os::testing::write_plain;
using testing::program_output;

const FileError kIntegrity{"Saved change integrity check failed.", FileErrorKind::StoredDataDamaged};
const FileError kStorageLimit{"Saved change exceeds the storage limit.", FileErrorKind::SizeLimit};
const FileError kInvalidReference{"Invalid saved change reference.", FileErrorKind::InvalidArgument};
const FileError kInvalidFile{"Invalid saved change file.", FileErrorKind::StoredDataDamaged};
const FileError kNotPrivate{"Saved change storage is not a private directory.", FileErrorKind::StoredDataDamaged};

class ChangeBlobTest : public ::testing::Test {
 protected:
  fs::path store() const { return data.path() / "saved-changes"; }
  fs::path blob(const std::string& reference) const { return store() / (reference + ".gz"); }

  // A failed save is recorded as a test failure, but the test goes on with an empty reference, so
  // later checks may fail as a consequence.
  std::string save(std::string_view text) const {
    auto reference = save_change_blob(store(), text);
    EXPECT_TRUE(reference.has_value()) << reference.error().message;
    return reference.value_or("");
  }

  std::vector<std::string> store_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(store())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Tells a kept blob from a rewritten one: a new file renamed into place has another inode even
  // if its bytes are equal. lstat looks at the entry itself, not through a link.
  ino_t inode_of(const fs::path& path) const {
    struct stat attributes {};
    ::lstat(path.c_str(), &attributes);
    return attributes.st_ino;
  }

  TempDir data;
};

TEST_F(ChangeBlobTest, BlobsAreGzipMembersNamedByTheTextsSha256AndReadBack) {
  // The empty text, a missing final newline, CRLF and multi-byte characters must all come back
  // byte for byte; the 200,000 equal letters pack to far less than their length.
  const std::string texts[] = {"", "one line\n", "Grüße, 世界 🌍\r\nsecond line without end", std::string(200'000, 'z')};
  for (const std::string& text : texts) {
    const std::string reference = save(text);
    // sha256sum and gzip, independent of our code, agree with the name and the content.
    EXPECT_EQ(reference, program_output({"sha256sum"}, text).substr(0, 64));
    EXPECT_EQ(program_output({"gzip", "-dc", blob(reference).string()}), text);
    auto read = read_change_blob(store(), reference);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, text);
  }
  EXPECT_EQ(save(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // A fixed header: no optional fields, time 0, extra flags 0, system 255.
  const std::string header = read_plain(blob(save("a\n"))).substr(0, 10);
  // The length is given because the header holds zero bytes; without it the string would end after
  // its first three.
  EXPECT_EQ(header, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_EQ(mode_of(store()), 0700u);
  EXPECT_EQ(mode_of(blob(save("a\n"))), 0600u);
}

TEST_F(ChangeBlobTest, SavingTheSameTextAgainWritesNothingAndLeavesOneBlob) {
  const std::string reference = save("the same text\n");
  const ino_t first = inode_of(blob(reference));
  EXPECT_EQ(save("the same text\n"), reference);
  EXPECT_EQ(inode_of(blob(reference)), first);
  // The whole listing is compared, so a leftover temporary file would fail the test too.
  EXPECT_EQ(store_entries(), std::vector<std::string>{reference + ".gz"});
}

TEST_F(ChangeBlobTest, DamagedBlobsFailTheIntegrityCheckAndSavingAgainRepairsThem) {
  const std::string text = "line one\nline two\nline three\n";
  const std::string good = [&] {
    const std::string reference = save(text);
    return read_plain(blob(reference));
  }();
  auto flipped = [&good](std::size_t at) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  // A valid member of a different text: only comparing the hash with the name can reject it.
  const std::string other_text_packed = program_output({"gzip", "-c"}, std::string("other text\n"));
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The header fills bytes 0 to 9, so byte 12 lies in the deflate data. The last eight bytes are
  // the CRC and then the size, four each with the lowest byte first, so size() - 8 hits the CRC
  // and size() - 1 the top byte of the size. Header and trailer alone take 18 bytes, which is why
  // 17 can never be a member.
  const Case cases[] = {
      {"a flipped byte in the deflate data", flipped(12)},
      {"a flipped byte of the CRC", flipped(good.size() - 8)},
      {"a flipped byte of the size", flipped(good.size() - 1)},
      {"cut short", good.substr(0, good.size() - 3)},
      {"bytes after the member", good + "x"},
      {"a second member", good + good},
      {"17 bytes", good.substr(0, 17)},
      {"no gzip magic", "PK" + good.substr(2)},
      {"another text's member", other_text_packed},
  };
  const std::string reference = common::crypto::sha256_hex(text);
  for (const Case& c : cases) {
    // Each damaged file sits under the right name. Saving the same text must notice that the
    // stored copy is bad instead of relying on the name, and the read after it proves the repair.
    write_plain(blob(reference), c.bytes);
    auto read = read_change_blob(store(), reference);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error(), kIntegrity) << c.name;
    EXPECT_EQ(save(text), reference) << c.name;
    EXPECT_EQ(read_change_blob(store(), reference), text) << c.name;
  }

  // Content that hashes to its name but is not UTF-8.
  const std::string latin1 = "caf\xe9\n";
  const std::string latin1_reference = common::crypto::sha256_hex(latin1);
  write_plain(blob(latin1_reference), program_output({"gzip", "-c"}, latin1));
  auto not_utf8 = read_change_blob(store(), latin1_reference);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error(), kIntegrity);
}

TEST_F(ChangeBlobTest, MalformedReferencesAreRefusedWithoutTouchingTheDisk) {
  const std::string reference = save("stored\n");
  std::string upper = reference;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper case, 63 and 65 digits, a letter beyond f, a path that leads back into the store, a
  // separator in the last place, the empty text, and a name that already has the suffix.
  const std::string refused[] = {
      upper, reference.substr(1), reference + "0", "g" + reference.substr(1), "../saved-changes/" + reference,
      reference.substr(0, 63) + "/", "", reference + ".gz"};
  // Files that the refused names would find if they were looked up.
  fs::create_directories(store() / "sub");
  write_plain(store() / (upper + ".gz"), read_plain(blob(reference)));
  for (const std::string& bad : refused) {
    EXPECT_EQ(read_change_blob(store(), bad), std::unexpected(kInvalidReference)) << bad;
    EXPECT_FALSE(is_change_reference(bad)) << bad;
  }
  // No folder at all: still the reference error, not a missing file.
  EXPECT_EQ(read_change_blob(data.path() / "nowhere", upper), std::unexpected(kInvalidReference));
  // With the same missing folder, a well-formed reference gets as far as the disk and fails there
  // instead.
  EXPECT_EQ(read_change_blob(data.path() / "nowhere", reference),
            std::unexpected(FileError{"No such file or directory.", FileErrorKind::NotFound}));
}

TEST_F(ChangeBlobTest, SixtyFourMebibytesAreStoredAndReadAndOneByteMoreIsRefused) {
  std::string largest(kChangeBlobTextLimit, 'a');
  const std::string reference = save(largest);
  EXPECT_EQ(read_change_blob(store(), reference)->size(), kChangeBlobTextLimit);

  largest.push_back('a');
  EXPECT_EQ(save_change_blob(store(), largest), std::unexpected(kStorageLimit));

  // A blob that unpacks to one byte over the limit, made by gzip itself.
  const std::string over_reference = common::crypto::sha256_hex(largest);
  // Saving refuses this text, so the blob has to be planted. The member is whole and its hash
  // matches the name, which leaves the limit on the unpacked size as the only reason to refuse it.
  write_plain(blob(over_reference), program_output({"gzip", "-1", "-c"}, largest));
  EXPECT_EQ(read_change_blob(store(), over_reference), std::unexpected(kStorageLimit));

  // A blob file over 65 MiB is refused by its size, before it is read.
  const std::string huge_reference = common::crypto::sha256_hex(std::string_view("huge"));
  write_plain(blob(huge_reference), "");
  // Growing the empty file sets its size without writing 65 MiB. Its bytes are no gzip member, so
  // a storage-limit answer instead of an integrity error shows that the size was checked first.
  fs::resize_file(blob(huge_reference), kChangeBlobFileLimit + 1);
  EXPECT_EQ(read_change_blob(store(), huge_reference), std::unexpected(kStorageLimit));
}

TEST_F(ChangeBlobTest, TheStoreFolderMustBeARealDirectoryAndIsCreatedWithItsParents) {
  // Missing with a missing parent: both are made.
  const fs::path nested = data.path() / "deeper" / "saved-changes";
  const std::string reference = save_change_blob(nested, "text\n").value_or("");
  EXPECT_TRUE(fs::is_regular_file(nested / (reference + ".gz")));

  fs::create_directory(data.path() / "elsewhere");
  fs::create_directory_symlink(data.path() / "elsewhere", store());
  // The link leads to a real folder, yet it is refused, and the empty target afterwards shows that
  // nothing was written through it.
  EXPECT_EQ(save_change_blob(store(), "text\n"), std::unexpected(kNotPrivate));
  EXPECT_TRUE(fs::is_empty(data.path() / "elsewhere"));
  fs::remove(store());
  write_plain(store(), "a file");
  EXPECT_EQ(save_change_blob(store(), "text\n"), std::unexpected(kNotPrivate));
}

TEST_F(ChangeBlobTest, BlobNamesThatAreNotRegularFilesAreInvalidFiles) {
  const std::string text = "linked\n";
  const std::string reference = save(text);
  // The moved blob is intact, so being reached through a link is the only thing wrong with it.
  fs::rename(blob(reference), data.path() / "outside.gz");
  fs::create_symlink(data.path() / "outside.gz", blob(reference));
  EXPECT_EQ(read_change_blob(store(), reference), std::unexpected(kInvalidFile));

  const std::string folder = common::crypto::sha256_hex(std::string_view("folder"));
  fs::create_directory(blob(folder));
  EXPECT_EQ(read_change_blob(store(), folder), std::unexpected(kInvalidFile));
  // Saving over a link replaces the link with a real blob; the file it pointed to stays as it was.
  EXPECT_EQ(save(text), reference);
  EXPECT_FALSE(fs::is_symlink(blob(reference)));
  EXPECT_EQ(read_change_blob(store(), reference), text);
}

TEST_F(ChangeBlobTest, ChangeTextsAreReadInOrderAndAPreviewIsCutAtUtf16Units) {
  const ChangeRefs refs{save("before\n"), save("after\n"), save("patch\n")};
  auto texts = load_change_texts(store(), refs);
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(texts->before, "before\n");
  EXPECT_EQ(texts->after, "after\n");
  EXPECT_EQ(texts->patch, "patch\n");
  // An absent reference gives an absent text and no error, as for a change that created the file.
  auto added = load_change_texts(store(), ChangeRefs{std::nullopt, refs.after, std::nullopt});
  EXPECT_FALSE(added->before.has_value());
  EXPECT_FALSE(added->patch.has_value());

  // The first failure is the answer: a damaged before text fails the preview too.
  const std::string missing = common::crypto::sha256_hex(std::string_view("never saved"));
  EXPECT_EQ(load_change_preview(store(), ChangeRefs{missing, refs.after, "BAD"}).error().kind,
            FileErrorKind::NotFound);
  // Here before loads, after is malformed and patch was never saved. The answer is the one for
  // after, so after is tried ahead of patch.
  EXPECT_EQ(load_change_texts(store(), ChangeRefs{refs.before, "BAD", missing}), std::unexpected(kInvalidReference));

  const std::string astral = "\xF0\x9F\x8C\x8D";  // two UTF-16 units
  struct Case {
    const char* name;
    std::string patch;
    std::optional<std::string> after;
    std::string kept_patch;
    std::optional<std::string> kept_after;
    bool truncated;
  };
  // One "p" is one UTF-16 unit, so this text is exactly as long as a preview may be.
  const std::string limit_text(kChangePreviewUnits, 'p');
  // In the last case the patch is one unit over: the limit less one, plus a character of two
  // units. Cutting at the limit would split that character, so it is dropped whole and one unit
  // stays unused. The truncated flag covers both texts: an overlong patch sets it while the short
  // after stays whole.
  const Case cases[] = {
      {"patch one unit over", limit_text + "q", "short", limit_text, "short", true},
      {"after of exactly the limit", "p", limit_text, "p", limit_text, false},
      {"after one over", "p", limit_text + "x", "p", limit_text, true},
      {"astral straddling the cut", limit_text.substr(1) + astral, std::nullopt, limit_text.substr(1), std::nullopt,
       true},
  };
  for (const Case& c : cases) {
    ChangeRefs case_refs{refs.before, std::nullopt, save(c.patch)};
    if (c.after) case_refs.after = save(*c.after);
    auto preview = load_change_preview(store(), case_refs);
    ASSERT_TRUE(preview.has_value()) << c.name;
    EXPECT_EQ(preview->patch, c.kept_patch) << c.name;
    EXPECT_EQ(preview->after, c.kept_after) << c.name;
    EXPECT_EQ(preview->truncated, c.truncated) << c.name;
  }
  // A missing patch is previewed as an empty text, unlike a missing after, which stays absent.
  auto without_patch = load_change_preview(store(), ChangeRefs{refs.before, std::nullopt, std::nullopt});
  EXPECT_EQ(without_patch->patch, "");
  EXPECT_FALSE(without_patch->truncated);
}

// An absent text matches only an absent reference; a present one is compared by digest, so one
// extra newline is a mismatch.
TEST(TextMatchesRefTest, BothAbsentOrTheTextsDigest) {
  const std::string reference = common::crypto::sha256_hex(std::string_view("text"));
  EXPECT_TRUE(text_matches_ref(std::nullopt, std::nullopt));
  EXPECT_TRUE(text_matches_ref(reference, "text"));
  EXPECT_FALSE(text_matches_ref(reference, "text\n"));
  EXPECT_FALSE(text_matches_ref(reference, std::nullopt));
  EXPECT_FALSE(text_matches_ref(std::nullopt, "text"));
}

}  // namespace
}  // namespace brackmoor::files
