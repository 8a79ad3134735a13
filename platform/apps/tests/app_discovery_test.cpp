// Scans of desktop entries in scratch XDG folders: which entries are
// listed, how programs and icons are found, and the scan's bounds.
#include "platform/apps/app_discovery.h"

#include "platform/apps/desktop_entry.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>

namespace brackmoor::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder tree: a home, a data home, two system data folders and a bin
// folder with four small programs. Entries name those programs by bare name and the scan finds
// them through PATH.
class DesktopScan : public ::testing::Test {
 protected:
  DesktopScan() {
    // The process id and a random number keep test processes that run side by side, and tests
    // within one process, out of each other's folders.
    root_ = fs::temp_directory_path() /
            ("platform-scan-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    for (const char* folder : {"home", "data/applications", "sys1/applications", "sys2/applications", "bin"}) {
      fs::create_directories(root_ / folder);
    }
    for (const char* program : {"zed", "gedit", "firefox", "code"}) program_file(root_ / "bin" / program);
  }
  ~DesktopScan() override { fs::remove_all(root_); }

  static void program_file(const fs::path& path) {
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // mode is changed.
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    ::chmod(path.c_str(), 0755);
  }

  static void write(const fs::path& path, const std::string& content) {
    // Lets tests pass nested names such as "a/b/zed-two.desktop", and brings back the applications
    // folder after a test has removed it.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  /// A desktop file named `file` below the data home's applications folder.
  void entry(const std::string& file, const std::string& name, const std::string& exec, const std::string& extra = "") {
    // The extra text comes after the Exec line inside the same group, so each line in it must
    // bring its own newline.
    write(apps() / file, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra);
  }

  fs::path apps() const { return root_ / "data/applications"; }

  AppDiscovery discovery(bool browsers = false) const {
    // All variables are given explicitly and point into the scratch tree, so applications
    // installed on the machine cannot change a result.
    return app_discovery_from(browsers,
                              {{"HOME", (root_ / "home").string()},
                               {"PATH", (root_ / "bin").string() + ":relative/bin"},
                               {"XDG_DATA_HOME", (root_ / "data").string()},
                               {"XDG_DATA_DIRS", (root_ / "sys1").string() + ":" + (root_ / "sys2").string()}});
  }

  std::vector<InstalledApplication> scan(bool browsers = false) const {
    auto found = scan_installed_applications(discovery(browsers), CancelFlag());
    EXPECT_TRUE(found);
    // A failed scan is recorded as a test failure and then read as an empty list, which lets the
    // caller go on without touching a missing value.
    return found ? *found : std::vector<InstalledApplication>{};
  }

  // A set drops order and repeats; tests that care about order compare the result of scan instead.
  std::set<std::string> names(bool browsers = false) const {
    std::set<std::string> out;
    for (const auto& app : scan(browsers)) out.insert(app.name);
    return out;
  }

  fs::path root_;
};

// One entry per folder, with the program given once as an absolute path and twice as a bare name.
// The Firefox entry is valid but of the other kind, so it must be absent from the editors and
// alone among the browsers.
TEST_F(DesktopScan, ListsEntriesOfTheKindFromEachFolderInOrder) {
  entry("zed.desktop", "Zed", "zed --new-window %F", "Icon=zed\n");
  write(root_ / "data/icons/48x48/apps/zed.png", "png");
  write(root_ / "sys1/applications/gedit.desktop",
        "[Desktop Entry]\nType=Application\nName=gedit\nExec=" + (root_ / "bin/gedit").string() +
            " %U\nIcon=" + (root_ / "gedit.png").string() + "\n");
  write(root_ / "gedit.png", "png");
  write(root_ / "sys2/applications/firefox.desktop",
        "[Desktop Entry]\nType=Application\nName=Firefox Web Browser\nExec=firefox %u\nIcon=missing-icon\n");

  // The field codes stay in the arguments as written, because they are expanded only when a file
  // or link is opened.
  const std::vector<InstalledApplication> editors{
      {"Zed",
       root_ / "bin/zed",
       {"--new-window", "%F"},
       apps() / "zed.desktop",
       root_ / "data/icons/48x48/apps/zed.png",
       false},
      {"gedit", root_ / "bin/gedit", {"%U"}, root_ / "sys1/applications/gedit.desktop", root_ / "gedit.png", false},
  };
  EXPECT_EQ(scan(false), editors);
  // An icon that cannot be found leaves the field empty; the entry itself is still listed.
  const std::vector<InstalledApplication> browsers{
      {"Firefox Web Browser",
       root_ / "bin/firefox",
       {"%u"},
       root_ / "sys2/applications/firefox.desktop",
       std::nullopt,
       false},
  };
  EXPECT_EQ(scan(true), browsers);
}

TEST_F(DesktopScan, FindsIconsBySizeThenFolder) {
  // Two sizes in one folder: the 32 pixel file is the expected one. For "flat" the 48 pixel file
  // in the data home is expected over the 32 pixel one in the flatpak folder.
  write(root_ / "data/icons/64x64/apps/zed.png", "png");
  write(root_ / "data/icons/32x32/apps/zed.png", "png");
  write(root_ / "home/.local/share/flatpak/exports/share/icons/hicolor/32x32/apps/flat.png", "png");
  write(root_ / "data/icons/48x48/apps/flat.png", "png");
  write(root_ / "abs.svg", "svg");
  write(root_ / "abs.xpm", "xpm");
  struct Case {
    const char* icon;
    std::optional<fs::path> found;
  };
  // The order of a double extension matters: "zed.svg.png" leads to zed.png, "zed.png.svg" to
  // nothing. An absolute path that does not exist is still looked up by its file name.
  const std::vector<Case> cases{
      {"zed", root_ / "data/icons/32x32/apps/zed.png"},
      {"zed.png.svg", std::nullopt},
      {"zed.svg.png", root_ / "data/icons/32x32/apps/zed.png"},
      {"/somewhere/else/zed.png", root_ / "data/icons/32x32/apps/zed.png"},
      {"flat", root_ / "data/icons/48x48/apps/flat.png"},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears the entry of the round before, so the scan can find exactly one application.
    fs::remove_all(apps());
    entry("zed.desktop", "Zed", "zed", std::string("Icon=") + c.icon + "\n");
    const auto found = scan();
    ASSERT_EQ(found.size(), 1u) << c.icon;
    EXPECT_EQ(found[0].icon, c.found) << c.icon;
  }
  // An absolute path to an existing file is used as it stands for SVG, while an XPM file gives no
  // icon although it exists.
  for (const auto& [icon, found] : std::vector<std::pair<fs::path, std::optional<fs::path>>>{
           {root_ / "abs.svg", root_ / "abs.svg"}, {root_ / "abs.xpm", std::nullopt}}) {
    fs::remove_all(apps());
    entry("zed.desktop", "Zed", "zed", "Icon=" + icon.string() + "\n");
    EXPECT_EQ(scan().at(0).icon, found) << icon;
  }
}

TEST_F(DesktopScan, SkipsEntriesThatCannotBeListed) {
  entry("listed.desktop", "Zed Listed", "zed %F");
  // TryExec names a different program than Exec; it only has to be found, not to match.
  entry("tryexec-present.desktop", "Zed TryExec Present", "zed %F", "TryExec=gedit\n");
  entry("tryexec-missing.desktop", "Zed TryExec Missing", "zed %F", "TryExec=no-such-program\n");
  entry("tryexec-absolute-missing.desktop", "Zed TryExec Gone", "zed", "TryExec=/no/such/zed\n");
  entry("nodisplay.desktop", "Zed NoDisplay", "zed", "NoDisplay=true\n");
  entry("hidden.desktop", "Zed Hidden", "zed", "Hidden=true\n");
  entry("shell.desktop", "Zed Shell", "sh -c zed");
  entry("env-shell.desktop", "Zed Env Shell", "env bash -c zed");
  entry("unresolved.desktop", "Zed Unresolved", "no-such-program %F");
  entry("relative-path.desktop", "Zed Relative Path", "zed-relative");
  program_file(root_ / "relative/bin/zed-relative");
  entry("not-executable.desktop", "Zed Not Executable", (root_ / "bin/plain").string());
  // Written without program_file, so it exists but has no execute bit.
  write(root_ / "bin/plain", "text");
  entry("field-code.desktop", "Zed Field Code", "zed %z");
  entry("wrong.desktop.bak", "Zed Wrong Extension", "zed");
  // The byte 0xFF never occurs in valid UTF-8.
  entry("non-utf8.desktop", "Zed \xFF", "zed");
  const std::string head = "[Desktop Entry]\nType=Application\nName=Zed Too Large\nExec=zed\n#";
  // The head ends in "#", so the padding is one long comment and changes nothing but the size:
  // 100,001 bytes, one over the limit.
  write(apps() / "large.desktop", head + std::string(kDesktopFileLimit + 1 - head.size(), 'x'));
  const std::string at_limit = "[Desktop Entry]\nType=Application\nName=Zed At Limit\nExec=zed\n#";
  // Exactly 100,000 bytes, which is still read.
  write(apps() / "at-limit.desktop", at_limit + std::string(kDesktopFileLimit - at_limit.size(), 'x'));
  // The target holds a valid entry under a wrong extension, so the name "Zed Linked" could reach
  // the list only through the link.
  entry("target.desktop.txt", "Zed Linked", "zed");
  fs::create_symlink(apps() / "target.desktop.txt", apps() / "linked.desktop");
  fs::create_directories(apps() / "folder.desktop");

  EXPECT_EQ(names(), (std::set<std::string>{"Zed Listed", "Zed TryExec Present", "Zed At Limit"}));
}

TEST_F(DesktopScan, DescendsTwoFoldersBelowARoot) {
  entry("zed-top.desktop", "Zed Top", "zed");
  entry("a/zed-one.desktop", "Zed One", "zed");
  entry("a/b/zed-two.desktop", "Zed Two", "zed");
  // The folder c lies three levels below the root, one more than the scan enters.
  entry("a/b/c/zed-three.desktop", "Zed Three", "zed");
  entry(".hidden/zed-dot.desktop", "Zed Dot", "zed");
  fs::create_directories(root_ / "elsewhere");
  write(root_ / "elsewhere/zed-link.desktop", "[Desktop Entry]\nType=Application\nName=Zed Link\nExec=zed\n");
  // The linked folder contains a valid entry, so its absence from the result shows that links to
  // folders are not followed.
  fs::create_directory_symlink(root_ / "elsewhere", apps() / "linked-folder");

  EXPECT_EQ(names(), (std::set<std::string>{"Zed Top", "Zed One", "Zed Two"}));
}

/// The names of a folder's entries in the order the system lists them.
std::vector<std::string> listing_order(const fs::path& folder) {
  std::vector<std::string> order;
  DIR* dir = ::opendir(folder.c_str());
  // The order of readdir is up to the file system, neither sorted nor by creation, so a test has
  // to read it rather than write it down.
  while (const dirent* item = ::readdir(dir)) {
    const std::string name = item->d_name;
    if (name != "." && name != "..") order.push_back(name);
  }
  ::closedir(dir);
  return order;
}

TEST_F(DesktopScan, StopsAt48EntriesInListingOrder) {
  for (int i = 0; i < 60; ++i) entry("zed-" + std::to_string(i) + ".desktop", "Zed " + std::to_string(i), "zed");
  entry("gedit.desktop", "gedit", "gedit");
  // Moves the entry to the second root. The first root alone fills the limit, so this one must not
  // appear.
  fs::rename(apps() / "gedit.desktop", root_ / "sys1/applications/gedit.desktop");

  std::vector<std::string> expected;
  for (const auto& file : listing_order(apps())) {
    // The 12 is the 4 characters of "zed-" plus the 8 of ".desktop": "zed-37.desktop" has 14
    // characters, which leaves the 2 of "37".
    if (expected.size() < kMaxDiscoveredApplications) expected.push_back("Zed " + file.substr(4, file.size() - 12));
  }
  std::vector<std::string> got;
  for (const auto& app : scan()) got.push_back(app.name);
  EXPECT_EQ(got, expected);
}

TEST_F(DesktopScan, SharesOneBudgetOfFolderEntries) {
  write(root_ / "sys1/applications/zed.desktop", "[Desktop Entry]\nType=Application\nName=Zed\nExec=zed\n");
  // Writes one file fewer than the budget. Files that are no desktop entries use it up all the
  // same.
  for (std::size_t i = 0; i + 1 < kDiscoveryBudget; ++i) write(apps() / ("junk-" + std::to_string(i)), "");
  // One entry of the budget is left for the second folder.
  EXPECT_EQ(names(), std::set<std::string>{"Zed"});
  // Takes the last place in the budget, so the scan ends before it reaches the entry in the second
  // folder.
  write(apps() / "junk-last", "");
  EXPECT_EQ(names(), std::set<std::string>{});
}

TEST_F(DesktopScan, AnAlreadySetFlagCancelsTheScan) {
  entry("zed.desktop", "Zed", "zed");
  CancelFlag cancel;
  cancel.set();
  // Cancelling gives an error, not an empty or partial list.
  EXPECT_EQ(scan_installed_applications(discovery(), cancel), std::unexpected(OperationError::cancelled()));
}

TEST(DesktopEntryRoots, FollowTheBaseDirectoryRules) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<fs::path> roots;
  };
  // Empty and relative items in XDG_DATA_DIRS are skipped, and "/b/" gives no doubled slash. A
  // relative XDG_DATA_HOME counts as unset, and an empty XDG_DATA_DIRS brings the two default
  // folders back.
  const std::vector<Case> cases{
      {{{"HOME", "/home/u"}},
       {"/home/u/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications"}},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}, {"XDG_DATA_DIRS", "/a::relative:/b/"}},
       {"/data/applications", "/a/applications", "/b/applications"}},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "relative"}, {"XDG_DATA_DIRS", ""}},
       {"/home/u/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications"}},
      {{}, {".local/share/applications", "/usr/local/share/applications", "/usr/share/applications"}},
  };
  for (const auto& c : cases) {
    const auto roots = desktop_entry_roots(app_discovery_from(false, c.environment));
    EXPECT_EQ(roots, c.roots) << (c.roots.empty() ? "" : c.roots.front().string());
  }
}

TEST(AppDiscovery, SnapshotsOnlyItsVariablesInTheirOrder) {
  const auto discovery = app_discovery_from(
      true, {{"PATH", "/bin"}, {"OTHER", "x"}, {"USERPROFILE", "/profile"}, {"XDG_DATA_HOME", "\xFF"}});
  // USERPROFILE supplies the home when HOME is not set.
  EXPECT_EQ(discovery.home, "/profile");
  EXPECT_TRUE(discovery.browsers);
  EXPECT_EQ(discovery.platform, DiscoveryPlatform::Linux);
  // OTHER is not among the kept variables, and the value that is not UTF-8 is dropped. USERPROFILE
  // comes first although PATH was given first, so the order is the snapshot's own.
  EXPECT_EQ(discovery.environment,
            (std::vector<std::pair<std::string, std::string>>{{"USERPROFILE", "/profile"}, {"PATH", "/bin"}}));
  // On Linux variable names are matched with their case: "path" does not find PATH.
  EXPECT_EQ(discovery.variable("path"), std::nullopt);
}

}  // namespace
}  // namespace brackmoor::platform
