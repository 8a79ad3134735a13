/*
 * Table tests for the rules on version strings, release folder names, release pointers and ZIP
 * names. Each row pairs an input with its expected outcome, and rows sit on both sides of a limit
 * where there is one. The checks that return a result are also compared by their exact error,
 * while version_at_least and is_zip_descriptor_name just answer yes or no.
 */
#include "updates/versions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace brackmoor::updates {
namespace {

// Each part must fit in 64 bits: 18446744073709551615 is the largest such number, and one more is
// refused.
TEST(StrictVersion, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.0.0", true},
      {"1.2.3", true},
      {"18446744073709551615.0.0", true},
      {"18446744073709551616.0.0", false},
      {"0.00.1", false},
      {"01.0.0", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"1..3", false},
      {"1.2.3-beta", false},
      {"+1.2.3", false},
      {"-1.2.3", false},
      {" 1.2.3", false},
      {"", false},
  };
  for (const auto& [version, ok] : cases) {
    const auto result = check_strict_version(version);
    EXPECT_EQ(result.has_value(), ok) << version;
    if (!ok) {
      EXPECT_EQ(result.error(),
                UpdateError::invalid_metadata("version must be strict numeric semver"));
    }
  }
}

// Unlike the strict check, this one drops parts that are not numbers: 0.x.7.2 counts as 0.7.2 and
// passes, while 0.7.2-beta shrinks to 0.7 and falls below the threshold 0.7.2. A part too large
// for 64 bits is dropped the same way.
TEST(VersionAtLeast, ComparesNumericPartsWithTheStorageThreshold) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.7.2", true},
      {"0.7.10", true},
      {"0.8", true},
      {"1", true},
      {"0.x.7.2", true},
      {"00.07.02", true},
      {"+0.+7.+3", true},
      {"0.10.0", true},
      {"0.7", false},
      {"0.7.1.9", false},
      {"0.6.99", false},
      {"", false},
      {"abc", false},
      {"0.7.2-beta", false},
      {"0.7.1", false},
      {"0.7.-3", false},
      {"0.7.99999999999999999999", false},
  };
  for (const auto& [version, expected] : cases) {
    EXPECT_EQ(version_at_least(version), expected) << version;
  }
}

TEST(ReleaseName, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1.2.3-abc_DEF", true},
      {std::string(160, 'a'), true},
      {std::string(161, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a b", false},
      {"\xC3\xA9", false},
  };
  for (const auto& [name, ok] : cases) {
    const auto result = check_release_name(name);
    EXPECT_EQ(result.has_value(), ok) << name;
    if (!ok) {
      EXPECT_EQ(result.error(), UpdateError::invalid_metadata("invalid release pointer"));
    }
  }
}

// The folder must start with the version and a dash. 1.2.30-a begins with 1.2.3, but a 0 follows
// instead of the dash. Agreement is not enough either: 1.2 matches throughout and still fails the
// strict version rule.
TEST(ReleasePointer, FolderAndVersionMustMatchTheSignedVersion) {
  struct Case {
    std::string version;
    std::string directory;
    std::string manifest_version;
    std::string error;  // empty: passes
  };
  const std::string mismatch = "release pointer does not match signed version";
  const std::vector<Case> cases = {
      {"1.2.3", "1.2.3-a", "1.2.3", ""},
      {"1.2.3", "1.2.3", "1.2.3", mismatch},
      {"1.2.3", "1.2.30-a", "1.2.3", mismatch},
      {"1.2.3", "1.2.3-a", "1.2.4", mismatch},
      {"1.2.3", "x-1.2.3-a", "1.2.3", mismatch},
      {"1.2", "1.2-a", "1.2", "version must be strict numeric semver"},
      {"1.2.3", "1.2.3-a/b", "1.2.3", "invalid release pointer"},
  };
  for (const Case& c : cases) {
    const auto result = check_release_pointer(c.version, c.directory, c.manifest_version);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.directory;
    } else {
      ASSERT_FALSE(result.has_value()) << c.directory;
      EXPECT_EQ(result.error(), UpdateError::invalid_metadata(c.error)) << c.directory;
    }
  }
}

// The limit of 160 characters includes the suffix: 156 + 4 passes, 157 + 4 does not. The suffix
// must be lower case and come last.
TEST(ZipDescriptorName, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {".zip", true},
      {"payload-1.2.3.zip", true},
      {std::string(156, 'a') + ".zip", true},
      {std::string(157, 'a') + ".zip", false},
      {"a b.zip", false},
      {"payload.Zip", false},
      {"payload.ZIP", false},
      {"payload.zip.sig", false},
      {"zip", false},
      {"dir/a.zip", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_zip_descriptor_name(name), ok) << name;
}

}  // namespace
}  // namespace brackmoor::updates
