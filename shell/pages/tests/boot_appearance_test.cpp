/*
 * Checks which of two saved files decides the look at start-up, and how strictly their JSON is
 * read. The fixture's tests put settings.json, workspace.json and the save mark
 * persist-intent.json into a temporary folder and compare what read_boot_appearance makes of it.
 * The order they pin is settings.json, unless the mark is there or the file is unusable, then
 * workspace.json, then the defaults.
 */
#include "shell/pages/boot_appearance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/os/tests/temp_dir.h"

namespace brackmoor::shell {
namespace {

namespace fs = std::filesystem;
using common::os::testing::TempDir;
using common::os::testing::write_plain;

// Palette "brackmoor" with the other three values unset. The braced values below follow the field
// order: palette, animated stars, UI scale, chat scale.
const Appearance kDefaults;

// The values are pasted in as raw text, so a case can hold repeated keys or a non-object:
// settings("null") gives {"schemaVersion":3,"values":null}.
std::string settings(std::string_view values) { return R"({"schemaVersion":3,"values":)" + std::string(values) + "}"; }
std::string workspace(std::string_view appearance) {
  return R"({"version":1,"appearance":)" + std::string(appearance) + "}";
}

class BootAppearance : public ::testing::Test {
 protected:
  // std::nullopt leaves the file out, while "" writes one of zero bytes. The folder is made anew
  // on each call, so a case in a loop cannot see the files of the one before.
  Appearance read(std::optional<std::string_view> settings_text, std::optional<std::string_view> workspace_text,
                  bool save_under_way = false) {
    TempDir dir;
    if (settings_text) write_plain(dir / "settings.json", *settings_text);
    if (workspace_text) write_plain(dir / "workspace.json", *workspace_text);
    if (save_under_way) write_plain(dir / "persist-intent.json", "{}");
    return read_boot_appearance(dir.path());
  }
};

TEST_F(BootAppearance, SettingsWithAPaletteWinUnlessASaveIsUnderWay) {
  const std::string kin = settings(R"({"appearance.palette":"kin","appearance.uiScale":120})");
  const std::string zune = workspace(R"({"palette":"zune","uiScale":90,"chatScale":100,"animatedStars":true})");
  EXPECT_EQ(read(std::nullopt, std::nullopt), kDefaults);
  // The files are not merged: the stars and the chat scale of 100 from workspace.json stay unset
  // here.
  EXPECT_EQ(read(kin, zune), (Appearance{"kin", std::nullopt, 120, std::nullopt}));
  EXPECT_EQ(read(kin, zune, true), (Appearance{"zune", true, 90, 100}));
  // The mark rules settings.json out even when there is no workspace.json to fall back on.
  EXPECT_EQ(read(kin, std::nullopt, true), kDefaults);
  EXPECT_EQ(read(std::nullopt, zune), (Appearance{"zune", true, 90, 100}));
}

// Each settings.json below is passed over, and workspace.json gives the appearance.
TEST_F(BootAppearance, SettingsThatAreUnreadableOrNameNoPaletteArePassedOver) {
  const std::string zune = workspace(R"({"palette":"zune","chatScale":100})");
  const Appearance from_workspace{"zune", std::nullopt, std::nullopt, 100};
  // One bad known value discards the whole file, its good palette included. 100.0 and 1e2 are
  // whole in value but not written as integers, and 4294967296 is one more than 32 unsigned bits
  // hold.
  for (const std::string& text : {
           settings(R"({"appearance.uiScale":90})"),
           settings(R"({"appearance.palette":null,"appearance.uiScale":90})"),
           std::string(R"({"schemaVersion":3})"),
           std::string(R"({"values":{"appearance.palette":"kin"},"values":{"appearance.palette":"kin"}})"),
           settings(R"({"appearance.palette":"kin","appearance.palette":"kin"})"),
           settings("null"),
           settings(R"({"appearance.palette":"kin","appearance.uiScale":100.0})"),
           settings(R"({"appearance.palette":"kin","appearance.uiScale":1e2})"),
           settings(R"({"appearance.palette":"kin","appearance.uiScale":-1})"),
           settings(R"({"appearance.palette":"kin","appearance.chatScale":4294967296})"),
           settings(R"({"appearance.palette":"kin","appearance.animatedStars":"yes"})"),
           settings(R"({"appearance.palette":7})"),
           settings(R"({"appearance.palette":"kin"})") + " x",
           settings(R"({"appearance.palette":"kin"})") + "{}",
           std::string(R"([{"values":{"appearance.palette":"kin"}}])"),
           std::string(""),
           std::string("\xEF\xBB\xBF") + settings(R"({"appearance.palette":"kin"})"),
       }) {
    EXPECT_EQ(read(text, zune), from_workspace) << text;
  }
}

TEST_F(BootAppearance, ValuesAreNormalised) {
  struct Case {
    std::string_view values;
    Appearance expected;
  };
  // A whole number out of range is dropped alone and the palette stays: 70 and 140 are kept, 69
  // and 141 become unset. 4294967295 still fits 32 bits, so it is dropped this way, where
  // 4294967296 above costs the whole file.
  for (const Case& c : {
           Case{R"({"appearance.palette":"zune","appearance.unknown":[1]})", {"zune", {}, {}, {}}},
           Case{R"({"appearance.palette":"Zune"})", kDefaults},
           Case{R"({"appearance.palette":"brackmoor "})", kDefaults},
           Case{R"({"appearance.palette":""})", kDefaults},
           Case{R"({"appearance.palette":"kin","appearance.uiScale":70,"appearance.chatScale":140})", {"kin", {}, 70, 140}},
           Case{R"({"appearance.palette":"kin","appearance.uiScale":69,"appearance.chatScale":141})", {"kin", {}, {}, {}}},
           Case{R"({"appearance.palette":"kin","appearance.uiScale":0,"appearance.chatScale":4294967295})",
                {"kin", {}, {}, {}}},
           Case{R"({"appearance.palette":"kin","appearance.animatedStars":null,"appearance.uiScale":null})",
                {"kin", {}, {}, {}}},
           Case{R"({"appearance.palette":"kin","appearance.animatedStars":false})", {"kin", false, {}, {}}},
       }) {
    EXPECT_EQ(read(settings(c.values) + " \n", std::nullopt), c.expected) << c.values;
  }
}

TEST_F(BootAppearance, WorkspaceAppearanceIsStrictToo) {
  struct Case {
    std::string text;
    Appearance expected;
  };
  // Unlike settings.json, this file needs no palette: stars alone are kept beside the default one.
  // A null palette drops the whole appearance, as the lost uiScale of 100 shows.
  for (const Case& c : {
           Case{workspace(R"({"animatedStars":false})"), {"brackmoor", false, {}, {}}},
           Case{R"({"version":1})", kDefaults},
           Case{workspace(R"({"palette":"kin","extra":{"deep":[]}})"), {"kin", {}, {}, {}}},
           Case{workspace(R"({"palette":null,"uiScale":100})"), kDefaults},
           Case{workspace(R"({"palette":"kin","uiScale":100.5})"), kDefaults},
           Case{workspace("null"), kDefaults},
           Case{workspace(R"({"palette":"kin","palette":"zune"})"), kDefaults},
       }) {
    EXPECT_EQ(read(std::nullopt, c.text), c.expected) << c.text;
  }
}

// Only regular files are read, never through a link, and never one larger
// than the bound: each case below falls through to workspace.json.
TEST_F(BootAppearance, OnlyRegularFilesWithinTheBoundAreRead) {
  const std::string kin = settings(R"({"appearance.palette":"kin"})");
  const Appearance from_workspace{"zune", std::nullopt, std::nullopt, std::nullopt};
  TempDir dir;
  write_plain(dir / "workspace.json", workspace(R"({"palette":"zune"})"));
  write_plain(dir / "real-settings.json", kin);
  const fs::path target = dir / "settings.json";

  fs::create_directory(target);
  EXPECT_EQ(read_boot_appearance(dir.path()), from_workspace);
  fs::remove(target);

  // The link leads to a valid file in the same folder, so being a link is the one reason to pass
  // it over.
  fs::create_symlink("real-settings.json", target);
  EXPECT_EQ(read_boot_appearance(dir.path()), from_workspace);
  fs::remove(target);

  // Nobody writes into the pipe: a read that waited for a writer would hang here.
  ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
  EXPECT_EQ(read_boot_appearance(dir.path()), from_workspace);
  fs::remove(target);

  // Trailing spaces keep the JSON valid, so size alone decides: 4194304 bytes are read, one more
  // is not.
  std::string padded = kin;
  padded.resize(kAppearanceFileLimit, ' ');
  write_plain(target, padded);
  EXPECT_EQ(read_boot_appearance(dir.path()).palette, "kin");
  write_plain(target, padded + " ");
  EXPECT_EQ(fs::file_size(target), 4'194'305u);
  EXPECT_EQ(read_boot_appearance(dir.path()), from_workspace);
  fs::remove(target);

  fs::rename(dir / "workspace.json", dir / "real-workspace.json");
  fs::create_symlink("real-workspace.json", dir / "workspace.json");
  EXPECT_EQ(read_boot_appearance(dir.path()), kDefaults);

  // Any entry under the save mark's name counts as a save under way.
  write_plain(target, kin);
  // Read first without the mark, to show that the mark alone changes the next result.
  // workspace.json is still a link, so the defaults remain.
  EXPECT_EQ(read_boot_appearance(dir.path()).palette, "kin");
  fs::create_directory(dir / "persist-intent.json");
  EXPECT_EQ(read_boot_appearance(dir.path()), kDefaults);
}

// Keys come in name order, not field order: the 140 given third is printed last, as uiScale.
TEST(AppearanceJson, FourKeysInNameOrderWithNulls) {
  EXPECT_EQ(appearance_json(kDefaults),
            R"({"animatedStars":null,"chatScale":null,"palette":"brackmoor","uiScale":null})");
  EXPECT_EQ(appearance_json(Appearance{"zune", true, 140, 70}),
            R"({"animatedStars":true,"chatScale":70,"palette":"zune","uiScale":140})");
}

}  // namespace
}  // namespace brackmoor::shell
