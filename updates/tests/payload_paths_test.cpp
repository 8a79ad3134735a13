/*
 * Checks the rules for paths in an update, from single strings up to whole inventories.
 * is_safe_payload_path judges one path against a set of allowed top-level groups, and
 * check_inventory_path applies limits on count, paths, digests, name collisions and total size to
 * a file map. Its flag selects the runtime form, which admits the host and trust groups and a
 * larger total. The last two tests cover joining an archive name to a root folder and splitting a
 * path into text components.
 */
#include "updates/payload_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace brackmoor::updates {
namespace {

using testing::kDigest;

struct PathCase {
  std::string path;
  bool safe;
};

TEST(SafePayloadPath, RuntimeGroupsTable) {
  // Windows device names are refused in any letter case and with any extension, as in
  // "Aux.tar.gz", while near misses such as "com0", "lpt0" and "console" pass. Group names are
  // case-sensitive, and a bare group name is accepted. The row with a NUL passes its length, 12,
  // because a plain literal would end at the NUL and leave "frontend/a", which is accepted.
  const std::vector<PathCase> cases = {
      {"frontend/index.html", true},
      {"trust/update-public.pem", true},
      {"host/x", true},
      {"frontend", true},
      {"frontend/com0", true},
      {"frontend/.env", true},
      {"frontend/lpt0.txt", true},
      {"frontend/console", true},
      {"frontend/", false},
      {"/frontend/a", false},
      {"frontend//a", false},
      {"frontend/./a", false},
      {"frontend/../a", false},
      {"frontend/a.", false},
      {"frontend/a ", false},
      {"frontend/CON.txt", false},
      {"frontend/con", false},
      {"frontend/Aux.tar.gz", false},
      {"frontend/lpt9", false},
      {"frontend/COM1", false},
      {"frontend\\a", false},
      {"c:/a", false},
      {"frontend/a:b", false},
      {"Frontend/a", false},
      {"other/a", false},
      {"frontend/a\tb", false},
      {std::string("frontend/a\0b", 12), false},
      {"", false},
      {"frontend/e\xCC\x81", false},  // e + combining acute: not NFC
      {"frontend/\xC3\xA9", true},    // precomposed é
      {"frontend/\xC3", false},       // cut UTF-8
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(is_safe_payload_path(c.path, kRuntimeGroups), c.safe) << c.path;
  }
}

TEST(SafePayloadPath, LengthLimitIs240Bytes) {
  // "frontend/" takes 9 bytes, so 231 letters reach exactly 240.
  const std::string at_limit = "frontend/" + std::string(240 - 9, 'a');
  ASSERT_EQ(at_limit.size(), 240u);
  EXPECT_TRUE(is_safe_payload_path(at_limit, kRuntimeGroups));
  EXPECT_FALSE(is_safe_payload_path(at_limit + "a", kRuntimeGroups));
}

TEST(SafePayloadPath, ManifestGroupsRefuseHostAndTrust) {
  EXPECT_FALSE(is_safe_payload_path("host/x", kManifestGroups));
  EXPECT_FALSE(is_safe_payload_path("trust/x", kManifestGroups));
  for (const char* ok : {"frontend/x", "data/x", "skills/x", "agent/x"}) {
    EXPECT_TRUE(is_safe_payload_path(ok, kManifestGroups)) << ok;
  }
}

// The number keeps each key unique, so emplace drops nothing and the map has exactly count
// entries.
FileRecordMap numbered_files(std::size_t count, const std::string& prefix) {
  FileRecordMap files;
  for (std::size_t i = 0; i < count; ++i) {
    files.emplace(prefix + std::to_string(i), FileRecord{kDigest, 1, false});
  }
  return files;
}

TEST(InventoryCheck, CountLimitIsCheckedBeforeAnyPath) {
  // 4096 files of 1 byte each stay far below the byte limit, so the count is the only limit being
  // tested.
  EXPECT_TRUE(check_inventory_path(numbered_files(4'096, "frontend/f"), false).has_value());
  // Unsafe paths: the count must be what fails.
  const auto too_many = check_inventory_path(numbered_files(4'097, "bad/f"), false);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error(), UpdateError::invalid_metadata("too many files"));
}

TEST(InventoryCheck, ByteLimitsOfEachForm) {
  struct Case {
    bool runtime_form;
    std::uint64_t total;
    bool passes;
  };
  // The limits are inclusive: 2^30 bytes for the manifest form and 2^32 for the runtime form, with
  // one byte more refused.
  const std::vector<Case> cases = {
      {false, 1'073'741'824, true},
      {false, 1'073'741'825, false},
      {true, 4'294'967'296, true},
      {true, 4'294'967'297, false},
  };
  // Subtracting the rounded-down half keeps the odd byte: 1073741825 splits into 536870912 and
  // 536870913.
  for (const Case& c : cases) {
    // Split over two files so the running total is what is compared.
    FileRecordMap files{{"data/a", {kDigest, c.total / 2, false}},
                        {"data/b", {kDigest, c.total - c.total / 2, false}}};
    const auto result = check_inventory_path(files, c.runtime_form);
    EXPECT_EQ(result.has_value(), c.passes) << c.total;
    if (!c.passes) {
      EXPECT_EQ(result.error(), UpdateError::invalid_metadata("inventory exceeds byte limit"));
    }
  }
}

TEST(InventoryCheck, SumOverflowHasItsOwnText) {
  // The first entry keeps the total under the limit; the second overflows it.
  FileRecordMap files{{"data/a", {kDigest, 1, false}}, {"data/b", {kDigest, UINT64_MAX, false}}};
  // 1 + UINT64_MAX wraps to 0 in 64 bits, which would pass as a tiny total if the addition were
  // not checked.
  EXPECT_EQ(check_inventory_path(files, true).error(), err_inventory_size_overflow());
}

TEST(InventoryCheck, UnsafeBadDigestAndCollidingPathsNameThePath) {
  struct Case {
    FileRecordMap files;
    bool runtime_form;
    std::string named;
  };
  // Unsafe paths, malformed digests and collisions share one error text. For a collision the later
  // key in byte order is named: 'A' (41) comes before 'a' (61), so "frontend/app.js" is the one
  // reported. The second row does the same with Ä and ä, so case folding has to reach beyond
  // ASCII.
  const std::vector<Case> cases = {
      {{{"frontend/App.js", {kDigest, 1, false}}, {"frontend/app.js", {kDigest, 1, false}}},
       false,
       "frontend/app.js"},
      {{{"data/\xC3\x84", {kDigest, 1, false}}, {"data/\xC3\xA4", {kDigest, 1, false}}},
       false,
       "data/\xC3\xA4"},
      {{{"data/x", {std::string(64, 'A'), 1, false}}}, true, "data/x"},
      {{{"data/x", {std::string(63, 'a'), 1, false}}}, true, "data/x"},
      {{{"host/x", {kDigest, 1, false}}}, false, "host/x"},
      {{{"frontend/a/", {kDigest, 1, false}}}, true, "frontend/a/"},
  };
  for (const Case& c : cases) {
    const auto result = check_inventory_path(c.files, c.runtime_form);
    ASSERT_FALSE(result.has_value()) << c.named;
    EXPECT_EQ(result.error(),
              UpdateError::invalid_metadata("unsafe/colliding inventory path: " + c.named));
  }
  // The same "host/x" that the manifest form refused above is accepted in the runtime form.
  FileRecordMap host_and_trust{{"host/x", {kDigest, 1, false}}, {"trust/y", {kDigest, 1, false}}};
  EXPECT_TRUE(check_inventory_path(host_and_trust, true).has_value());
}

TEST(ExtractionPath, JoinsPlainNamesAndRefusesTheRest) {
  const fs::path root = "/srv/root";
  struct Case {
    std::string relative;
    std::string joined;  // empty: refused
    std::string error;
  };
  // A backslash separates components just like a slash, and doubled or trailing separators vanish.
  // A "." is dropped inside a path but refused at the front. ".." is refused even in "a/../b",
  // which would not leave the root. An empty name gives the root itself.
  const std::vector<Case> cases = {
      {"", "/srv/root", ""},
      {"a/b", "/srv/root/a/b", ""},
      {"a\\b", "/srv/root/a/b", ""},
      {"a//b/", "/srv/root/a/b", ""},
      {"a/./b", "/srv/root/a/b", ""},
      {"a/../b", "", "unsafe path component"},
      {"..", "", "unsafe path component"},
      {"./a", "", "unsafe path component"},
      {"/a", "", "unsafe path component"},
      {"\\a", "", "unsafe path component"},
  };
  for (const Case& c : cases) {
    const auto result = resolve_extraction_path(root, c.relative);
    if (c.joined.empty()) {
      ASSERT_FALSE(result.has_value()) << c.relative;
      EXPECT_EQ(result.error(), UpdateError::unsafe_archive(c.error));
    } else {
      ASSERT_TRUE(result.has_value()) << c.relative;
      // Compared as text because path equality ignores doubled separators and would hide them.
      EXPECT_EQ(result->string(), c.joined);
    }
  }
}

TEST(RelativePathText, ComponentsAndNonUtf8Names) {
  const auto texts = relative_path_text("/a/./../b", PathWalk::Payload);
  ASSERT_TRUE(texts.has_value());
  // Nothing is collapsed: "." and ".." stay visible to the caller, and the leading root comes out
  // as a single backslash.
  EXPECT_EQ(*texts, (std::vector<std::string>{"\\", "a", ".", "..", "b"}));

  // The byte FF never occurs in valid UTF-8. The same name is refused in both walks, and the walk
  // kind decides which message is given.
  const fs::path bad = std::string("frontend/\xFF.js");
  EXPECT_EQ(relative_path_text(bad, PathWalk::Payload).error(),
            UpdateError::invalid_metadata("non-UTF8 payload path"));
  EXPECT_EQ(relative_path_text(bad, PathWalk::Backup).error(),
            UpdateError::invalid_metadata("invalid backup path"));
}

}  // namespace
}  // namespace brackmoor::updates
