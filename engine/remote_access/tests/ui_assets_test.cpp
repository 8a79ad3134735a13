/*
 * Checks the asset table against a scratch runtime folder that is made afresh for each test and
 * removed after it. A test writes source files, loads the table once, then compares what lookup
 * gives with what was written. Together the cases fix which paths are served, with which type and
 * bytes, and which files are passed over silently.
 */
#include "engine/remote_access/ui_assets.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace brackmoor::engine::remote_access_unit {
namespace {

namespace fs = std::filesystem;

class RemoteUiAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "remote-ui-assets-XXXXXX").string();
    // mkdtemp replaces the X's inside `pattern` itself, so the string names the real folder only
    // after this call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no scratch folder");
    runtime_ = pattern;
  }
  // Removes a symbolic link as a link; what it points to is not followed.
  void TearDown() override { fs::remove_all(runtime_); }

  void write(const std::string& relative, const std::string& bytes) {
    const fs::path path = runtime_ / relative;
    // An ofstream makes no folders, so the parents have to exist first. The stream is a temporary
    // and closes at the end of its statement, which puts the bytes on disk before a load.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  fs::path runtime_;
};

// An empty runtime folder and one that does not exist both give an empty table, not an error.
TEST_F(RemoteUiAssetsTest, WithoutTheFrontendFolderNothingIsServed) {
  const RemoteUiAssets assets = load_remote_ui_asset_table(runtime_);
  EXPECT_EQ(assets.size(), 0u);
  EXPECT_FALSE(assets.lookup("/"));
  EXPECT_FALSE(load_remote_ui_asset_table(runtime_ / "missing").lookup("/assets/remote.js"));
}

TEST_F(RemoteUiAssetsTest, EachFileIsServedAtItsPathWithItsType) {
  struct Entry {
    const char* file;
    const char* served;
    const char* type;
  };
  const Entry entries[] = {
      {"frontend/src/remote-ui/index.html", "/", "text/html; charset=utf-8"},
      {"frontend/src/remote-ui/script.js", "/assets/remote.js", "text/javascript"},
      {"frontend/src/remote-ui/styles.css", "/assets/remote.css", "text/css"},
      {"frontend/lib/quen-ui/script.js", "/assets/quen.js", "text/javascript"},
      {"frontend/lib/quen-ui/styles.css", "/assets/quen.css", "text/css"},
      {"frontend/src/pet-format.mjs", "/assets/pet-format.mjs", "text/javascript"},
      {"frontend/lib/quen-ui/fonts/dm-serif-display-italic-latin.woff2",
       "/assets/fonts/dm-serif-display-italic-latin.woff2", "font/woff2"},
      {"frontend/lib/quen-ui/fonts/dm-serif-display-italic-latin-ext.woff2",
       "/assets/fonts/dm-serif-display-italic-latin-ext.woff2", "font/woff2"},
  };
  // The content names its source file, so two assets swapped in the table would show up as wrong
  // bytes.
  for (const Entry& entry : entries) write(entry.file, std::string("bytes of ") + entry.file);
  // Lies beside listed files; a size of 8 below shows that folders are not scanned.
  write("frontend/src/remote-ui/other.js", "not listed");
  const RemoteUiAssets assets = load_remote_ui_asset_table(runtime_);
  EXPECT_EQ(assets.size(), 8u);
  for (const Entry& entry : entries) {
    const auto asset = assets.lookup(entry.served);
    // Stops the test here, since the next lines dereference the asset.
    ASSERT_TRUE(asset) << entry.served;
    EXPECT_EQ(asset->content_type, entry.type) << entry.served;
    EXPECT_EQ(asset->bytes, std::string("bytes of ") + entry.file) << entry.served;
  }
  // Near misses of served paths: a source name, a folder, another case, a trailing slash, the
  // unlisted file and the empty path.
  for (const char* absent : {"/index.html", "/assets/", "/assets/REMOTE.js", "/assets/remote.js/", "/assets/other.js",
                             "/assets/fonts/", ""}) {
    EXPECT_FALSE(assets.lookup(absent)) << absent;
  }
}

TEST_F(RemoteUiAssetsTest, AFileOverItsLimitALinkOrAFolderIsLeftOut) {
  // Limits are inclusive: a script of 4'194'304 bytes is kept and a style sheet of 4'194'305 is
  // not; the fonts try the same at 256'000.
  write("frontend/src/remote-ui/script.js", std::string(kRemoteUiFileLimit, 's'));
  write("frontend/src/remote-ui/styles.css", std::string(kRemoteUiFileLimit + 1, 'c'));
  write("frontend/lib/quen-ui/fonts/dm-serif-display-italic-latin.woff2", std::string(kRemoteUiFontLimit, 'f'));
  write("frontend/lib/quen-ui/fonts/dm-serif-display-italic-latin-ext.woff2",
        std::string(kRemoteUiFontLimit + 1, 'f'));
  write("elsewhere/page.html", "<p>linked</p>");
  // The target is small and readable, so being a link is the one reason for the page to be
  // missing. The link's folder exists already because the script was written there.
  fs::create_symlink(runtime_ / "elsewhere/page.html", runtime_ / "frontend/src/remote-ui/index.html");
  fs::create_directories(runtime_ / "frontend/src/pet-format.mjs");
  const RemoteUiAssets assets = load_remote_ui_asset_table(runtime_);
  // The script and the first font, each exactly at its limit.
  EXPECT_EQ(assets.size(), 2u);
  ASSERT_TRUE(assets.lookup("/assets/remote.js"));
  EXPECT_EQ(assets.lookup("/assets/remote.js")->bytes.size(), kRemoteUiFileLimit);
  EXPECT_FALSE(assets.lookup("/assets/remote.css"));
  EXPECT_TRUE(assets.lookup("/assets/fonts/dm-serif-display-italic-latin.woff2"));
  EXPECT_FALSE(assets.lookup("/assets/fonts/dm-serif-display-italic-latin-ext.woff2"));
  EXPECT_FALSE(assets.lookup("/"));
  EXPECT_FALSE(assets.lookup("/assets/pet-format.mjs"));
}

}  // namespace
}  // namespace brackmoor::engine::remote_access_unit
