/*
 * Lists real scratch folders through an open descriptor, compares names, inodes and types with
 * what lstat reports, and feeds hand-built getdents64 bytes straight to the record parser. The
 * folder tests make their objects first, open the folder and pass its descriptor on, while the
 * record tests need no folder. Building the bytes by hand lets a record carry a wrong length or a
 * broken name. Folder listings are compared through a map or a set, so their order does not
 * matter, but parsed records are compared as a vector because their order must be kept.
 */
#include "cloud/local/directory_listing.h"

#include "cloud/local/real_directory.h"
#include "cloud/local/tests/local_test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace brackmoor::cloud::local {
namespace {

using namespace testing;

std::map<std::string, DirectoryEntry> listing_by_name(const std::vector<DirectoryEntry>& entries) {
  std::map<std::string, DirectoryEntry> by_name;
  // A map alone would hide a name listed twice, so the emplace result is checked and the duplicate
  // is reported by name.
  for (const DirectoryEntry& entry : entries) EXPECT_TRUE(by_name.emplace(entry.name, entry).second) << entry.name;
  return by_name;
}

TEST(DirectoryListing, GivesEveryNameExactlyWithItsInodeAndType) {
  TempDir dir;
  make_folder(dir / "folder");
  write_plain(dir / "file", "x");
  write_plain(dir / "back\\slash", "x");
  // The byte 0xff occurs in no UTF-8 text, so this name matches only if the listing passes the
  // bytes through unconverted.
  const std::string not_utf8 = "caf\xe9\xff";
  write_plain(dir / not_utf8, "x");
  make_link(dir / "nowhere", dir / "link");
  make_fifo(dir / "fifo");
  auto folder = open_real_directory(dir.path());
  ASSERT_TRUE(folder);

  auto entries = list_directory_entries(folder->get());
  ASSERT_TRUE(entries) << outcome_of(entries);
  const auto by_name = listing_by_name(*entries);
  struct Case {
    std::string name;
    std::uint8_t type;
  };
  const Case cases[] = {{".", DT_DIR},           {"..", DT_DIR},     {"folder", DT_DIR}, {"file", DT_REG},
                        {"back\\slash", DT_REG}, {not_utf8, DT_REG}, {"link", DT_LNK},   {"fifo", DT_FIFO}};
  // The count catches extra names and the loop catches missing ones; together they prove the
  // listing holds exactly these eight.
  ASSERT_EQ(by_name.size(), std::size(cases));
  for (const Case& c : cases) {
    const auto found = by_name.find(c.name);
    ASSERT_NE(found, by_name.end()) << c.name;
    EXPECT_EQ(found->second.type, c.type) << c.name;
    // identity_at uses lstat, so the inode expected for "link" is the link's own, which exists
    // although its target "nowhere" does not.
    EXPECT_EQ(found->second.file_id, *identity_at(dir / c.name).file_index) << c.name;
  }
  EXPECT_TRUE(listed_as_directory(by_name.at("folder")));
  EXPECT_FALSE(listed_as_directory(by_name.at("link")));
  // The caller's descriptor is not moved: a second listing sees the same.
  EXPECT_EQ(listing_by_name(*list_directory_entries(folder->get())), by_name);
}

TEST(DirectoryListing, AFolderLargerThanOneAnswerIsListedWhole) {
  TempDir dir;
  std::set<std::string> made;
  for (int i = 0; i < 3000; ++i) {
    // Names of 81 to 84 bytes each need a 104-byte record: for "0", 19 + 81 + 1 = 101, rounded up
    // to a multiple of 8. The 3000 files therefore give 312,000 bytes of records.
    std::string name = std::to_string(i) + std::string(80, 'n');
    write_plain(dir / name, "");
    made.insert(std::move(name));
  }
  auto folder = open_real_directory(dir.path());
  ASSERT_TRUE(folder);
  auto entries = list_directory_entries(folder->get());
  ASSERT_TRUE(entries);
  std::set<std::string> listed;
  for (const DirectoryEntry& entry : *entries) {
    if (entry.name == "." || entry.name == "..") continue;
    // An entry repeated where one answer ends and the next begins would vanish in the set, so each
    // insert must report a new name.
    EXPECT_TRUE(listed.insert(entry.name).second) << entry.name;
  }
  EXPECT_EQ(listed, made);
}

TEST(DirectoryListing, AFolderIsEmptyWithNothingButItsTwoDotEntries) {
  TempDir dir;
  make_folder(dir / "empty");
  make_folder(dir / "hidden");
  // Only the exact names "." and ".." are discounted; another name with a leading dot counts as
  // content.
  write_plain(dir / "hidden" / ".x", "");
  make_folder(dir / "linked");
  make_link(dir / "gone", dir / "linked" / "dangling");
  for (const auto& [name, empty] : std::map<std::string, bool>{{"empty", true}, {"hidden", false}, {"linked", false}}) {
    auto folder = open_real_directory(dir / name);
    ASSERT_TRUE(folder);
    auto answer = directory_is_empty(folder->get());
    ASSERT_TRUE(answer) << name;
    EXPECT_EQ(*answer, empty) << name;
  }
  EXPECT_EQ(outcome_of(directory_is_empty(-1)), kStorageFailed);
}

// One getdents64 record as the kernel writes it. A length below the
// record's own header still gets the whole header, saying that length.
std::vector<std::byte> listing_record(std::uint64_t inode, std::uint8_t type, std::string_view name,
                                      std::size_t length = 0) {
  // Zero asks for the natural length: header, name and NUL, rounded up to a multiple of 8. For
  // "ok" that is (19 + 2 + 1 + 7) / 8 * 8 = 24.
  if (length == 0) length = (19 + name.size() + 1 + 7) / 8 * 8;
  // The vector starts zeroed, which supplies the NUL after the name and leaves bytes 8 to 15,
  // which are not set below, at zero.
  std::vector<std::byte> record(std::max<std::size_t>(length, 24));
  const auto reclen = static_cast<std::uint16_t>(length);
  std::memcpy(record.data(), &inode, sizeof inode);
  std::memcpy(record.data() + 16, &reclen, sizeof reclen);
  record[18] = static_cast<std::byte>(type);
  // For a length of 19 or less nothing is copied; without that test, length - 19 would wrap around
  // to a huge unsigned count.
  std::memcpy(record.data() + 19, name.data(), std::min(name.size(), length > 19 ? length - 19 : 0));
  return record;
}

std::vector<std::byte> listing_joined(std::initializer_list<std::vector<std::byte>> records) {
  std::vector<std::byte> answer;
  for (const auto& record : records) answer.insert(answer.end(), record.begin(), record.end());
  return answer;
}

TEST(DirectoryRecords, WellFormedRecordsAreTakenInOrder) {
  const auto answer =
      listing_joined({listing_record(7, DT_DIR, "."), listing_record(9, DT_REG, "a name\\ with bytes")});
  // The parser has to append: an entry already in the vector must still be there, in front of the
  // new ones.
  std::vector<DirectoryEntry> into{{"before", 1, DT_REG}};
  ASSERT_TRUE(detail::parse_directory_records(answer, into));
  const std::vector<DirectoryEntry> expected{
      {"before", 1, DT_REG}, {".", 7, DT_DIR}, {"a name\\ with bytes", 9, DT_REG}};
  EXPECT_EQ(into, expected);
}

TEST(DirectoryRecords, AMalformedRecordFailsTheWholeAnswer) {
  auto no_terminator = listing_record(3, DT_REG, "abcde");
  // The record is 32 bytes long, so all 13 bytes after the header become 'z', padding included,
  // and no NUL is left to end the name.
  std::fill(no_terminator.begin() + 19, no_terminator.end(), std::byte{'z'});
  auto past_the_answer = listing_record(3, DT_REG, "abcdefghij");
  // The length field still says 32, but only 24 bytes remain.
  past_the_answer.resize(past_the_answer.size() - 8);
  struct Case {
    const char* what;
    std::vector<std::byte> answer;
  };
  const Case cases[] = {
      {"shorter than a record", std::vector<std::byte>(16)},
      {"length below the smallest record", listing_record(3, DT_REG, "a", 16)},
      {"length not a multiple of 8", listing_record(3, DT_REG, "a", 25)},
      {"length past the answer", past_the_answer},
      {"name without its NUL", no_terminator},
      {"empty name", listing_record(3, DT_REG, "")},
      {"name with a slash", listing_record(3, DT_REG, "a/b")},
      {"good then bad", listing_joined({listing_record(3, DT_REG, "ok"), listing_record(4, DT_REG, "", 8)})},
      {"good then a tail", listing_joined({listing_record(3, DT_REG, "ok"), std::vector<std::byte>(5)})},
  };
  for (const Case& c : cases) {
    std::vector<DirectoryEntry> into;
    EXPECT_FALSE(detail::parse_directory_records(c.answer, into)) << c.what;
    // Two cases begin with a good record, "ok"; here they prove that it is not left in the output
    // once a later record fails.
    EXPECT_TRUE(into.empty()) << c.what;
  }
}

}  // namespace
}  // namespace brackmoor::cloud::local
