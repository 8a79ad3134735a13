/*
 * Checks the path rules with tables of text, and the resolution of folders against a real scratch
 * tree. Working paths, comparison and splitting are tested on names that need not exist, so links
 * play no part there and dot components are refused or compared as they stand. Only the last test
 * needs objects on disk, since canonical_folder must follow links and tell a folder from anything
 * else.
 */
#include "cloud/local/local_paths.h"

#include "cloud/local/tests/local_test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brackmoor::cloud::local {
namespace {

using namespace testing;

TEST(IsCloudWorkingPath, OnlyPlainNamesBelowTheWorkingFolder) {
  struct Case {
    // A std::string because one case holds a NUL: its explicit size of 20 keeps the NUL and the
    // "b" after it. Read as a C string it would end at ".brackmoor-cloud/a" and look like a
    // permitted path.
    std::string text;
    bool working;
  };
  // A backslash is an ordinary character in a name but never a separator, so "a\b" below the
  // folder is accepted while ".brackmoor-cloud\x" is a different first component.
  const Case cases[] = {
      {".brackmoor-cloud/3f2a/notes.txt", true},
      {".brackmoor-cloud/x", true},
      {".brackmoor-cloud/a\\b", true},
      {".brackmoor-cloud/a:b", true},
      {".brackmoor-cloud", false},
      {".brackmoor-cloud/", false},
      {".brackmoor-cloud\\x", false},
      {".brackmoor-cloudx/y", false},
      {".brackmoor-clou/x", false},
      {"./.brackmoor-cloud/x", false},
      {".brackmoor-cloud/./x", false},
      {".brackmoor-cloud/../x", false},
      {".brackmoor-cloud/x/..", false},
      {".brackmoor-cloud//x", false},
      {".brackmoor-cloud/x/", false},
      {"/.brackmoor-cloud/x", false},
      {"/project/.brackmoor-cloud/x", false},
      {"docs/.brackmoor-cloud/x", false},
      {std::string(".brackmoor-cloud/a\0b", 20), false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_cloud_working_path(c.text), c.working) << c.text;
}

TEST(PathComparison, GoesComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool differ;
    bool a_below_b;
  };
  // Repeated and trailing slashes do not count, but dot components are not resolved:
  // "/data/a/../x" differs from "/data/x" and still lies below "/data". Whole components must
  // match, so "/data/cloud-storagex/y" is not below "/data/cloud-storage" despite the shared text.
  const Case cases[] = {
      {"/data/cloud-storage/temporary/x", "/data/cloud-storage/temporary/x", false, false},
      {"/data//cloud-storage/x", "/data/cloud-storage/x", false, false},
      {"/data/cloud-storage/", "/data/cloud-storage", false, false},
      {"/data/cloud-storage/x", "/data/cloud-storage/y", true, false},
      {"/data/cloud-storage/x/y", "/data/cloud-storage/x", true, true},
      {"/data/cloud-storage/x/y", "/data/cloud-storage/x/", true, true},
      {"/data/cloud-storagex/y", "/data/cloud-storage", true, false},
      {"/data/./x", "/data/x", true, false},
      {"/data/a/../x", "/data/x", true, false},
      {"/data/a/../x", "/data", true, true},
      {"data/x", "/data/x", true, false},
      {"data/x", "/data", true, false},
      {"/Data/x", "/data/x", true, false},
      {"/data/a\\b", "/data/a/b", true, false},
      {"/x", "/", true, true},
      {"/", "/", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paths_differ(c.a, c.b), c.differ) << c.a << " vs " << c.b;
    EXPECT_EQ(paths_differ(c.b, c.a), c.differ) << c.b << " vs " << c.a;
    EXPECT_EQ(lies_below(c.a, c.b), c.a_below_b) << c.a << " in " << c.b;
    // Holds for every row: b is never below a, and for equal paths this shows that a path does not
    // lie below itself.
    EXPECT_FALSE(lies_below(c.b, c.a)) << c.b << " in " << c.a;
  }
}

TEST(SplitLocalPath, TakesOnlyPlainAbsolutePathsWithAFinalName) {
  struct Case {
    const char* path;
    std::optional<std::pair<std::string, std::string>> parts;
  };
  // Extra slashes are dropped from the parent, so "//data//a b" gives "/data" and "a b". A
  // trailing slash leaves no final name and is refused.
  const Case cases[] = {
      {"/data/links.json", std::pair<std::string, std::string>{"/data", "links.json"}},
      {"/links.json", std::pair<std::string, std::string>{"/", "links.json"}},
      {"//data//a b", std::pair<std::string, std::string>{"/data", "a b"}},
      {"/data/a\\b", std::pair<std::string, std::string>{"/data", "a\\b"}},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"data/links.json", std::nullopt},
      {"/data/", std::nullopt},
      {"/data/.", std::nullopt},
      {"/data/..", std::nullopt},
      {"/data/../links.json", std::nullopt},
      {"/./links.json", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parts = split_local_path(c.path);
    // Must stop the test on a mismatch, because the expected parts are dereferenced below.
    ASSERT_EQ(parts.has_value(), c.parts.has_value()) << c.path;
    if (!parts) continue;
    EXPECT_EQ(parts->parent.native(), c.parts->first) << c.path;
    EXPECT_EQ(parts->name, c.parts->second) << c.path;
  }
}

TEST(CanonicalFolder, ResolvesLinksAndRefusesWhatIsNoFolder) {
  TempDir dir;
  make_folder(dir / "project" / "inner");
  make_link(dir / "project", dir / "through");
  write_plain(dir / "file", "x");
  make_link(dir / "gone", dir / "dangling");
  // The scratch folder may itself be reached through a link, so expected paths are built from its
  // resolved form.
  const fs::path real = *canonical_path(dir.path());

  auto resolved = canonical_folder(dir / "through" / "inner");
  ASSERT_TRUE(resolved) << outcome_of(resolved);
  EXPECT_EQ(resolved->native(), (real / "project" / "inner").native());
  // Here ".." is resolved, unlike in split_local_path, which refuses it.
  EXPECT_EQ(canonical_folder(dir / "project" / ".." / "project")->native(), (real / "project").native());

  const std::string foreign = "This working copy belongs to another project or folder.";
  for (const fs::path& refused : {dir / "file", dir / "missing", dir / "dangling", dir / "file" / "x"}) {
    EXPECT_EQ(outcome_of(canonical_folder(refused)), foreign) << refused;
  }
  // The size of 7 keeps the bytes after the NUL. A system call would see only "/tmp", so the path
  // has to be refused before it is cut short there.
  EXPECT_EQ(outcome_of(canonical_folder(fs::path(std::string("/tmp\0/x", 7)))), foreign);
}

}  // namespace
}  // namespace brackmoor::cloud::local
