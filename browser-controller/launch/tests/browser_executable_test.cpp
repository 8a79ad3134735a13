/*
 * Checks how find_browser_executable picks between a configured path and a list of candidates,
 * using real entries in a scratch folder. The first test varies the configured string against one
 * fixed list; the second offers nothing usable and pins the error.
 */
#include "browser-controller/launch/browser_executable.h"

#include "common/os/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brackmoor::browser {
namespace {

namespace fs = std::filesystem;
using common::os::testing::TempDir;
using common::os::testing::write_plain;

// A scratch folder with an executable script, a second browser, a folder
// and links, so each case names real entries.
class BrowserExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    write_plain(dir / "browser.sh", "#!/bin/sh\nexit 0\n");
    // The execute bit is set explicitly, because the tests need these two files to count as
    // runnable.
    ASSERT_EQ(::chmod((dir / "browser.sh").c_str(), 0755), 0);
    write_plain(dir / "installed", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(::chmod((dir / "installed").c_str(), 0755), 0);
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "browser.sh", dir / "link-to-browser");
    // "gone" is never created, so this link points at nothing.
    fs::create_symlink(dir / "gone", dir / "dangling");
  }
  std::string at(const std::string& name) const { return (dir / name).string(); }

  // A new folder for each test, since the framework builds a fresh fixture object every time.
  TempDir dir;
};

TEST_F(BrowserExecutable, TakesAUsableConfiguredPathAsStoredElseTheFirstInstalledCandidate) {
  const std::string installed = at("installed");
  struct Case {
    std::string name;
    std::string configured;
    std::string chosen;
  };
  // Accepted rows expect the configured string back unchanged, and rejected ones expect
  // "installed", so the result shows which source won. In the NUL row the part before the NUL
  // names a runnable script; a check that stopped there would wrongly accept it.
  const std::vector<Case> cases = {
      {"absolute", at("browser.sh"), at("browser.sh")},
      {"kept as written, not made canonical", dir.path().string() + "/./folder/../browser.sh",
       dir.path().string() + "/./folder/../browser.sh"},
      {"a link to an executable script, not resolved", at("link-to-browser"), at("link-to-browser")},
      {"relative", "browser.sh", installed},
      {"relative, as a bare program name", "chromium", installed},
      {"not trimmed, so relative", " " + at("browser.sh"), installed},
      {"missing", at("missing"), installed},
      {"a folder", at("folder"), installed},
      {"a dangling link", at("dangling"), installed},
      {"a NUL inside", at("browser.sh") + std::string(1, '\0') + "x", installed},
      {"not set", "", installed},
  };
  // The views below point into these, which live through the loop.
  const std::string folder = at("folder"), script = at("browser.sh");
  // A missing path and a folder come first and must be skipped. Both "installed" and the script
  // are usable, so getting "installed" proves that list order decides.
  const std::vector<std::string_view> candidates = {"/nonexistent/chromium", folder, installed, script};
  for (const auto& [name, configured, chosen] : cases) {
    SCOPED_TRACE(name);
    auto found = find_browser_executable(configured, candidates);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->string(), chosen);
  }
}

TEST_F(BrowserExecutable, WithNothingUsableNamesTheSettingToChoose) {
  const std::string folder = at("folder"), dangling = at("dangling");
  // One candidate for each way to fail: missing, relative, a folder and a dangling link. The loop
  // also tries an empty list, which must give the same error.
  const std::vector<std::string_view> missing = {"/nonexistent/chromium", "relative/chromium", folder, dangling};
  for (const auto& candidates : {std::vector<std::string_view>{}, missing}) {
    auto found = find_browser_executable("chromium", candidates);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind(), common::CoreErrorKind::Invalid);
    EXPECT_EQ(found.error().text(),
              "Zidedu Vada needs Chrome, Edge, Brave, or a Chromium runtime. Choose its executable in Configure "
              "\u2192 Browser.");
    // Counted in bytes: 106 ASCII characters and three for the arrow in UTF-8 make 109.
    EXPECT_EQ(found.error().text().size(), 109u);
  }
}

}  // namespace
}  // namespace brackmoor::browser
