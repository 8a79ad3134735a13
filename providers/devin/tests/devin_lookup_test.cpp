// The Devin program's lookup on real folders: the configured path's checks,
// the search order, and what counts as an executable program.
#include "providers/devin/devin_lookup.h"

#include "common/testing/scoped_variable.h"
#include "providers/devin/tests/support/devin_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace brackmoor::providers {
namespace {

using testing::ScratchFolder;
using testing::write_file;
namespace fs = std::filesystem;

// Runs find_devin_cli against real files made under a scratch folder, with a configured path in
// one test and with the search that HOME and PATH steer in the others. program_in plants candidate
// programs and ScopedVariable sets the environment for a scope, so a test decides what the search
// can meet. Two tests also change the working folder, which the whole process shares, to show that
// relative entries are not resolved against it.
constexpr auto kExecutable = fs::perms::owner_all;


class DevinLookupTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so a machine with a real install
  // reports this precondition instead of puzzling lookup results.
  void SetUp() override {
    // The two fixed install folders must hold no devin, or they would win.
    ASSERT_FALSE(fs::exists("/opt/homebrew/bin/devin"));
    ASSERT_FALSE(fs::exists("/usr/local/bin/devin"));
  }

  // Creates missing parents and accepts an existing folder, so tests can name nested paths in any
  // order.
  fs::path folder(const std::string& relative) const {
    const fs::path path = scratch.path() / relative;
    fs::create_directories(path);
    return path;
  }
  // The file's name is fixed and nothing here runs it; tests vary only its place and its mode.
  fs::path program_in(const std::string& relative, fs::perms mode = kExecutable) const {
    const fs::path path = folder(relative) / "devin";
    write_file(path, "#!/bin/sh\n", mode);
    return path;
  }

  ScratchFolder scratch;
};

// 255 stands for success so that one comparison covers both outcomes; this holds as long as no
// error kind has that value.
std::uint8_t kind_of(const std::expected<std::string, ProviderError>& found) {
  return found ? 255 : found.error().kind;
}

// Two failures are told apart: Invalid for a path refused by its text alone, Launch for a
// well-formed path with no runnable program behind it. The link row expects the link's own path
// back, not its target.
TEST_F(DevinLookupTest, ConfiguredPathIsCheckedAsTyped) {
  const fs::path real = program_in("real");
  const fs::path link = scratch.path() / "link" / "devin";
  fs::create_directories(link.parent_path());
  fs::create_symlink(real, link);
  program_in("plain", fs::perms::owner_read | fs::perms::owner_write);
  folder("folder/devin");
  // 1 + 4089 + 6 characters make 4096, the longest text that passes the length check; it then
  // fails as Launch because nothing exists there. The row with one more 'a' has 4097 and is
  // Invalid.
  const std::string too_long = "/" + std::string(4096 - 7, 'a') + "/devin";
  ASSERT_EQ(too_long.size(), 4096u);
  struct Case {
    std::string configured;
    std::optional<std::string> found;  // none: the failure's kind below
    // Read only when found is empty, so the success rows carry a plain 0.
    std::uint8_t kind;
  };
  const std::string root = scratch.path().string();
  // Newline, carriage return and NUL are refused, while a tab passes the text check and merely
  // leads to no program. The NUL is added as a counted string because a literal would end at it.
  // "Devin" is refused by its spelling, so the result does not depend on a file system that
  // ignores case.
  const Case cases[] = {
      {real.string(), real.string(), 0},
      {link.string(), link.string(), 0},
      {" " + real.string(), std::nullopt, kProviderErrorInvalid},
      {too_long, std::nullopt, kProviderErrorLaunch},
      {"/" + std::string(4096 - 6, 'a') + "/devin", std::nullopt, kProviderErrorInvalid},
      {root + "/re\nal/devin", std::nullopt, kProviderErrorInvalid},
      {root + "/re\ral/devin", std::nullopt, kProviderErrorInvalid},
      {std::string(root + "/re") + std::string(1, '\0') + "al/devin", std::nullopt, kProviderErrorInvalid},
      {root + "/re\tal/devin", std::nullopt, kProviderErrorLaunch},
      {"devin", std::nullopt, kProviderErrorInvalid},
      {"real/devin", std::nullopt, kProviderErrorInvalid},
      {root + "/real/Devin", std::nullopt, kProviderErrorInvalid},
      {root + "/real/devin.exe", std::nullopt, kProviderErrorInvalid},
      {root + "/real/", std::nullopt, kProviderErrorInvalid},
      {root + "/plain/devin", std::nullopt, kProviderErrorLaunch},
      {root + "/folder/devin", std::nullopt, kProviderErrorLaunch},
      {root + "/missing/devin", std::nullopt, kProviderErrorLaunch},
  };
  // A configured path never falls back to the search, which would find this.
  common::testing::ScopedVariable path("PATH", folder("real").string());
  for (const Case& c : cases) {
    // Shortened so that the rows of 4096 characters and more do not flood the failure output.
    SCOPED_TRACE(c.configured.substr(0, 80));
    const auto found = find_devin_cli(c.configured);
    if (c.found) {
      ASSERT_TRUE(found) << found.error().message;
      EXPECT_EQ(*found, *c.found);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().kind, c.kind);
      EXPECT_EQ(found.error().message,
                c.kind == kProviderErrorInvalid ? kDevinPathRefusedText : kDevinNotFoundText);
    }
  }
}

TEST_F(DevinLookupTest, BlankConfigurationSearches) {
  const fs::path in_path = program_in("path-bin");
  common::testing::ScopedVariable home("HOME", std::nullopt);
  common::testing::ScopedVariable path("PATH", in_path.parent_path().string());
  // Unset, empty and all-blank count as not configured, whereas a real path with a leading space
  // is refused, not trimmed.
  for (const std::optional<std::string>& configured : {std::optional<std::string>(), std::optional<std::string>(""),
                                                      std::optional<std::string>("   ")}) {
    const auto found = find_devin_cli(configured);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, in_path.string());
  }
}

// Programs are added from the lowest rank to the highest and none is removed, so each new one must
// displace the last: PATH, then .devin/bin, then .local/bin.
TEST_F(DevinLookupTest, SearchOrderHomeFoldersThenPath) {
  const fs::path home = folder("home");
  const fs::path in_path = program_in("path-bin");
  common::testing::ScopedVariable home_variable("HOME", home.string());
  common::testing::ScopedVariable path("PATH", in_path.parent_path().string());

  // A failed lookup becomes an empty string, which cannot equal the expected path, so no separate
  // success check is needed.
  EXPECT_EQ(find_devin_cli(std::nullopt).value_or(""), in_path.string());
  const fs::path devin_bin = program_in("home/.devin/bin");
  EXPECT_EQ(find_devin_cli(std::nullopt).value_or(""), devin_bin.string());
  const fs::path local_bin = program_in("home/.local/bin");
  EXPECT_EQ(find_devin_cli(std::nullopt).value_or(""), local_bin.string());
}

TEST_F(DevinLookupTest, HomeWithoutAbsolutePathIsSkipped) {
  // The bait: it would be found if the relative HOME were resolved against the scratch folder.
  program_in("home/.local/bin");
  const fs::path in_path = program_in("path-bin");
  common::testing::ScopedVariable path("PATH", in_path.parent_path().string());
  // A relative HOME would resolve against the working folder: it is never used.
  const fs::path previous = fs::current_path();
  fs::current_path(scratch.path());
  {
    common::testing::ScopedVariable home("HOME", "home");
    EXPECT_EQ(find_devin_cli(std::nullopt).value_or(""), in_path.string());
  }
  {
    common::testing::ScopedVariable home("HOME", std::nullopt);
    EXPECT_EQ(find_devin_cli(std::nullopt).value_or(""), in_path.string());
  }
  fs::current_path(previous);
}

TEST_F(DevinLookupTest, PathEntriesThatAreNoProgramAreSkipped) {
  common::testing::ScopedVariable home("HOME", std::nullopt);
  program_in("relative-bin");
  program_in("not-executable", fs::perms::owner_read | fs::perms::owner_write);
  folder("folder-named/devin");
  const fs::path linked = scratch.path() / "linked";
  fs::create_directories(linked);
  const fs::path target = program_in("target");
  fs::create_symlink(target, linked / "devin");
  fs::create_directories(scratch.path() / "dangling");
  // The link itself exists but its target does not, so a check that does not follow links would
  // accept it.
  fs::create_symlink(scratch.path() / "nothing", scratch.path() / "dangling" / "devin");

  const std::string root = scratch.path().string();
  const fs::path previous = fs::current_path();
  fs::current_path(scratch.path());
  {
    // The first entry would resolve from the working folder but is relative, the empty one between
    // the colons is passed over, and the next three hold a devin that cannot run. The linked
    // folder then wins over the later target folder, and the link's path is returned unresolved.
    common::testing::ScopedVariable path("PATH", "relative-bin::" + root + "/not-executable:" + root + "/folder-named:" + root +
                                         "/dangling:" + root + "/linked:" + root + "/target");
    EXPECT_EQ(find_devin_cli(std::nullopt).value_or(""), (linked / "devin").string());
  }
  {
    common::testing::ScopedVariable path("PATH", "relative-bin:" + root + "/not-executable");
    const auto found = find_devin_cli(std::nullopt);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, kProviderErrorLaunch);
    EXPECT_EQ(found.error().message, kDevinNotFoundText);
  }
  {
    common::testing::ScopedVariable path("PATH", std::nullopt);
    EXPECT_EQ(kind_of(find_devin_cli(std::nullopt)), kProviderErrorLaunch);
  }
  fs::current_path(previous);
}

}  // namespace
}  // namespace brackmoor::providers
