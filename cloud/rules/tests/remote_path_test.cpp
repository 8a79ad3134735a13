#include "cloud/rules/remote_path.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace brackmoor::cloud {
namespace {

using namespace std::string_literals;

// Outcomes as text, so that a failing row shows what it got.
const std::string kInvalid = "<Invalid remote path.>";
const std::string kOutside = "<Path is outside the configured cloud folder.>";

// The roots every path is tried under: the top given as "" and as "/", a
// root with a trailing "/", and one that only its normal form makes sense of.
const std::array<std::string, 4> kRpathRoots{"", "/", "/a/", "a//b/."};

// Expects `judge(root, path)` to give `wants[i]` under the i-th root.
template <class Want, class Judge>
void rpath_expect_by_root(const std::string& path, const std::array<Want, 4>& wants, Judge judge) {
  for (std::size_t at = 0; at < kRpathRoots.size(); ++at) {
    EXPECT_EQ(judge(kRpathRoots[at], path), wants[at]) << "root \"" << kRpathRoots[at] << "\", path \"" << path << "\"";
  }
}

std::string rpath_outcome(const std::expected<std::string, CloudError>& result) {
  if (result) return *result;
  if (result.error().kind() == CloudErrorKind::InvalidRemotePath) return kInvalid;
  if (result.error().kind() == CloudErrorKind::OutsideCloudFolder) return kOutside;
  return "<" + fmt_cloud_error(result.error()) + ">";
}

TEST(NormalizeRemotePath, DropsEmptyAndDotSegmentsAndRefusesDotDot) {
  struct Case {
    std::string path;
    std::string normal;
  };
  const Case cases[] = {
      {"a//b/./c/", "/a/b/c"},
      {"", "/"},
      {"/", "/"},
      {"///./.", "/"},
      {"/a", "/a"},
      {"/a/..b/b..", "/a/..b/b.."},
      {"/a/.../b", "/a/.../b"},
      {" /\t/d\xc3\xa9j\xc3\xa0", "/ /\t/d\xc3\xa9j\xc3\xa0"},
      // A backslash is no separator here: the segment stays whole.
      {"/a\\..\\b", "/a\\..\\b"},
      {"/a/../b", kInvalid},
      {"..", kInvalid},
      {"a/..", kInvalid},
      {"/a/b/../", kInvalid},
  };
  for (const Case& row : cases) EXPECT_EQ(rpath_outcome(normalize_remote_path(row.path)), row.normal) << row.path;
}

TEST(ValidateRemotePath, ConfinesEachPathToTheNormalisedRoot) {
  struct Case {
    std::string path;
    std::array<std::string, 4> by_root;
  };
  const Case cases[] = {
      {"", {"/", "/", "/a", "/a/b"}},
      {"/", {"/", "/", kOutside, kOutside}},
      {"x/y", {"/x/y", "/x/y", "/a/x/y", "/a/b/x/y"}},
      {"./x//y/", {"/x/y", "/x/y", "/a/x/y", "/a/b/x/y"}},
      {"..x/y..", {"/..x/y..", "/..x/y..", "/a/..x/y..", "/a/b/..x/y.."}},
      {"x\ty z", {"/x\ty z", "/x\ty z", "/a/x\ty z", "/a/b/x\ty z"}},
      {"d\xc3\xa9j\xc3\xa0",
       {"/d\xc3\xa9j\xc3\xa0", "/d\xc3\xa9j\xc3\xa0", "/a/d\xc3\xa9j\xc3\xa0", "/a/b/d\xc3\xa9j\xc3\xa0"}},
      // Absolute paths are never re-based: they must lie inside already.
      {"/a", {"/a", "/a", "/a", kOutside}},
      {"/a/b/c", {"/a/b/c", "/a/b/c", "/a/b/c", "/a/b/c"}},
      {"//a/./b/", {"/a/b", "/a/b", "/a/b", "/a/b"}},
      {"/ab/c", {"/ab/c", "/ab/c", kOutside, kOutside}},
      {"/x", {"/x", "/x", kOutside, kOutside}},
      // A ".." segment is refused even where it would stay inside.
      {"..", {kInvalid, kInvalid, kInvalid, kInvalid}},
      {"x/../y", {kInvalid, kInvalid, kInvalid, kInvalid}},
      {"/a/b/..", {kInvalid, kInvalid, kInvalid, kInvalid}},
      {"/a/../../etc", {kInvalid, kInvalid, kInvalid, kInvalid}},
      // Characters that could end a command line or act as a separator.
      {"x\\y", {kInvalid, kInvalid, kInvalid, kInvalid}},
      {"\\..\\etc", {kInvalid, kInvalid, kInvalid, kInvalid}},
      {"x\0y"s, {kInvalid, kInvalid, kInvalid, kInvalid}},
      {"/a/x\ny", {kInvalid, kInvalid, kInvalid, kInvalid}},
      {"x\r", {kInvalid, kInvalid, kInvalid, kInvalid}},
      // A remote path is text: bytes that are not UTF-8 are refused.
      {"x\xff", {kInvalid, kInvalid, kInvalid, kInvalid}},
      {"/a/\xc0\xaf", {kInvalid, kInvalid, kInvalid, kInvalid}},
  };
  for (const Case& row : cases) {
    rpath_expect_by_root(row.path, row.by_root, [](const std::string& root, const std::string& path) {
      return rpath_outcome(validate_remote_path(root, path));
    });
  }
}

TEST(ValidateRemotePath, ARootWithTrailingSlashGivesTheSameAndARootWithDotDotIsRefused) {
  struct Case {
    std::string path;
    std::string result;
  };
  const Case cases[] = {
      {"docs/a.txt", "/srv/docs/a.txt"},
      {"/srv/docs", "/srv/docs"},
      {"/etc/passwd", kOutside},
      {"docs/./x", "/srv/docs/x"},
      {"docs/../x", kInvalid},
      {"/srv", "/srv"},
      {"/srvx", kOutside},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(rpath_outcome(validate_remote_path("/srv", row.path)), row.result) << row.path;
    EXPECT_EQ(rpath_outcome(validate_remote_path("/srv/", row.path)), row.result) << row.path;
  }
  EXPECT_EQ(rpath_outcome(validate_remote_path("/data", "/database/x")), kOutside);
  EXPECT_EQ(rpath_outcome(validate_remote_path("/srv/../etc", "x")), kInvalid);
  EXPECT_EQ(rpath_outcome(validate_remote_path("/srv/..", "")), kInvalid);
}

TEST(IsWithinRoot, HoldsTheRootAndWhatLiesBelowItOnly) {
  struct Case {
    std::string path;
    std::array<bool, 4> by_root;
  };
  const Case cases[] = {
      {"/", {true, true, false, false}},
      {"/a", {true, true, true, false}},
      {"/a/x", {true, true, true, false}},
      {"/a/b", {true, true, true, true}},
      {"/a/b/c", {true, true, true, true}},
      {"/ab", {true, true, false, false}},
      {"/a/bc", {true, true, true, false}},
      // Relative paths and the empty path name no place under a root.
      {"", {false, false, false, false}},
      {"a/b/c", {false, false, false, false}},
      {"a//b/./c", {false, false, false, false}},
      // A ".." segment, between "/" or "\", cannot be placed by a prefix.
      {"/a/../etc", {false, false, false, false}},
      {"/a/b/..", {false, false, false, false}},
      {"/a/b\\..\\..\\etc", {false, false, false, false}},
      {"/a/b/..\\x", {false, false, false, false}},
      {"/a/b/..x", {true, true, true, true}},
      // Characters are validate_remote_path's concern; here only the place counts.
      {"/a/b/x\0y"s, {true, true, true, true}},
      {"/a/b/x\\y", {true, true, true, true}},
  };
  for (const Case& row : cases) {
    rpath_expect_by_root(row.path, row.by_root,
                         [](const std::string& root, const std::string& path) { return is_within_root(root, path); });
  }
  EXPECT_FALSE(is_within_root("/data", "/database"));
  EXPECT_TRUE(is_within_root("/data", "/data/base"));
  EXPECT_FALSE(is_within_root("/a/..", "/a/x"));
  EXPECT_FALSE(is_within_root("/a/..", "/"));
}

TEST(RemoteParent, IsTheTextBeforeTheLastSlashOrTheTop) {
  struct Case {
    std::string path;
    std::string parent;
  };
  const Case cases[] = {
      {"/a/b", "/a"}, {"/a", "/"}, {"a", "/"},        {"a/b", "a"},
      {"/", "/"},     {"", "/"},   {"/a/b/", "/a/b"}, {"/a/b/c.txt", "/a/b"},
  };
  for (const Case& row : cases) EXPECT_EQ(remote_parent(row.path), row.parent) << row.path;
}

TEST(RemotePathFromBytes, TurnsBackslashesIntoSlashesAndRefusesWhatIsNotUtf8) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"C:\\Users\\me\\notes.txt", "C:/Users/me/notes.txt"},
      {"/srv/d\xc3\xa9j\xc3\xa0\\x", "/srv/d\xc3\xa9j\xc3\xa0/x"},
      {"", ""},
      {"\\\\", "//"},
      {"/a/\xff", kInvalid},
      {"\xc0\xaf", kInvalid},
      {"\xed\xa0\x80", kInvalid},
      {"/a/\xe2\x82", kInvalid},
  };
  for (const Case& row : cases) EXPECT_EQ(rpath_outcome(remote_path_from_bytes(row.bytes)), row.text) << row.bytes;
}

}  // namespace
}  // namespace brackmoor::cloud
