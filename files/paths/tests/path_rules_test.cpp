/*
 * Checks the path rules in the order a request meets them: text is split into components, the
 * project root is made canonical, components are resolved below it, and the result is opened. The
 * resolving and opening tests build real folders, links and FIFOs in a ProjectDir, while the
 * parsing and containment tests work on text alone. The last test changes the tree between
 * resolving and opening, to show that the open does not rely on the earlier answer.
 */
#include "files/paths/project_root.h"
#include "files/paths/relative_path.h"
#include "files/paths/tests/support/project_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace brackmoor::files {
namespace {

namespace fs = std::filesystem;
using testing::ProjectDir;

// The texts are written out here and not taken from the header's constants, so a changed message
// fails these tests.
const FileError kRelativeRefusal{"Use a relative project path.", FileErrorKind::PathRefused};
const FileError kTraversalRefusal{"Path traversal ('..') is not allowed.", FileErrorKind::PathRefused};
const FileError kEscapeRefusal{"Symlink escapes the project directory.", FileErrorKind::PathRefused};
const FileError kNotRegular{"Not a regular file.", FileErrorKind::NotRegularFile};
const FileError kNotFound{"No such file or directory.", FileErrorKind::NotFound};
const FileError kNoProject{"Choose a project folder first.", FileErrorKind::NoProjectFolder};

// Each row compares the whole result, so a refusal must match in text and kind. The last two rows
// hold the same two faults in opposite order and show that parts are judged from left to right.
TEST(ParseRelativePathTest, RefusesEveryWayOutAndSplitsTheRest) {
  struct Case {
    std::string text;
    std::expected<RelativePath, FileError> expected;
  };
  const Case cases[] = {
      // Separators: both kinds, doubled, leading "." and trailing ones.
      {"docs/guide.md", RelativePath{"docs", "guide.md"}},
      {"docs//guide.md", RelativePath{"docs", "guide.md"}},
      {"./docs/guide.md", RelativePath{"docs", "guide.md"}},
      {"docs\\guide.md", RelativePath{"docs", "guide.md"}},
      {"docs/./guide.md/", RelativePath{"docs", "guide.md"}},
      {"", RelativePath{}},
      {".", RelativePath{}},
      {"./.", RelativePath{}},
      // Names that only look special are names.
      {"...", RelativePath{"..."}},
      {".env", RelativePath{".env"}},
      {"~/notes", RelativePath{"~", "notes"}},
      {"caf\xc3\xa9.txt", RelativePath{"caf\xc3\xa9.txt"}},
      // Parent components, even ones that come back inside.
      {"..", std::unexpected(kTraversalRefusal)},
      {"notes/../secret.txt", std::unexpected(kTraversalRefusal)},
      {"a\\..\\b", std::unexpected(kTraversalRefusal)},
      // Absolute forms of both platforms, drives, streams, NUL, bad UTF-8.
      {"/etc/passwd", std::unexpected(kRelativeRefusal)},
      {"\\Windows\\win.ini", std::unexpected(kRelativeRefusal)},
      {"\\\\server\\share\\x", std::unexpected(kRelativeRefusal)},
      {"\\\\?\\C:\\x", std::unexpected(kRelativeRefusal)},
      {"C:\\Windows\\win.ini", std::unexpected(kRelativeRefusal)},
      {"C:win.ini", std::unexpected(kRelativeRefusal)},
      {"a.txt:stream", std::unexpected(kRelativeRefusal)},
      {std::string("a\0b", 3), std::unexpected(kRelativeRefusal)},
      {"ok/bad\xff", std::unexpected(kRelativeRefusal)},
      {"ok/\xc3", std::unexpected(kRelativeRefusal)},
      // The first refusal met on the way is the answer.
      {"a:b/../c", std::unexpected(kRelativeRefusal)},
      {"../a:b", std::unexpected(kTraversalRefusal)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_relative_path(c.text), c.expected) << c.text;
  }
}

// Texts that parse to the project root are fine as a folder but not as a file.
TEST(ParseRelativePathTest, AFileToolNeedsAtLeastOneComponent) {
  const FileError provide{"Provide a file path.", FileErrorKind::InvalidArgument};
  for (std::string_view text : {"", ".", "./", ".//."}) {
    EXPECT_EQ(parse_file_path(text), std::unexpected(provide)) << text;
  }
  // The parser's own refusal wins over the missing file name: "/" has no components either, but is
  // reported as absolute.
  EXPECT_EQ(parse_file_path("/"), std::unexpected(kRelativeRefusal));
  EXPECT_EQ(parse_file_path("a/b"), (RelativePath{"a", "b"}));
}

// A root chosen through a link comes back as the real folder's path, which later containment
// checks compare against.
TEST(ProjectRootTest, IsTheCanonicalRealFolderOrNothing) {
  ProjectDir dir;
  dir.file("file.txt", "x");
  const fs::path via_link = dir.outside() / "link-to-project";
  fs::create_symlink(dir.project(), via_link);

  EXPECT_EQ(open_project_root(dir.project().string()), dir.project());
  EXPECT_EQ(open_project_root(via_link.string()), dir.project());
  // No "sub" folder exists here. Collapsing "sub/.." as text would give the project folder, yet
  // the answer must be a refusal.
  EXPECT_EQ(open_project_root(dir.project().string() + "/sub/.."), std::unexpected(kNoProject));
  // The folder must be given as an absolute path to an existing directory: a bare relative name, a
  // regular file and a missing path all get the same answer.
  for (const std::string& folder : {std::string(), std::string("project"), dir.at("file.txt").string(),
                                   (dir.outside() / "missing").string()}) {
    EXPECT_EQ(open_project_root(folder), std::unexpected(kNoProject)) << folder;
  }

  // A project folder deleted after it was chosen.
  fs::remove_all(dir.project());
  EXPECT_EQ(open_project_root(dir.project().string()), std::unexpected(kNoProject));
}

// What counts is where the path ends up after links are followed, so links as such are allowed
// here, unlike in the write functions.
TEST(ResolveInsideRootTest, FollowsLinksThatStayInsideAndRefusesThoseThatLeave) {
  ProjectDir dir;
  dir.file("docs/guide.md", "guide");
  dir.file("odd\xff/inner.txt", "odd");
  common::os::testing::write_plain(dir.outside() / "secret.txt", "secret");
  dir.link("inside-relative", "docs/guide.md");
  dir.link("inside-absolute", dir.at("docs"));
  // The link has a plain name but leads to a folder whose name is not UTF-8. The parser's name
  // rule covers the text asked for, not the real path found.
  dir.link("to-odd-name", "odd\xff");
  dir.link("docs/up", "..");
  // From docs, ".." is the project and "../.." is the folder above it, so this link leaves the
  // project although it sits inside.
  dir.link("docs/up-two", "../..");
  dir.link("out-file", dir.outside() / "secret.txt");
  dir.link("out-folder", "../outside");
  dir.link("out-root", "/");
  // The target would lie inside the project but does not exist, so the answer is "not found" and
  // not an escape.
  dir.link("dangling", "nowhere.txt");
  const fs::path root = dir.project();

  struct Case {
    RelativePath components;
    std::expected<fs::path, FileError> expected;
  };
  const Case cases[] = {
      {{}, root},
      {{"docs", "guide.md"}, dir.at("docs/guide.md")},
      {{"inside-relative"}, dir.at("docs/guide.md")},
      {{"inside-absolute", "guide.md"}, dir.at("docs/guide.md")},
      {{"to-odd-name", "inner.txt"}, dir.at("odd\xff/inner.txt")},
      {{"docs", "up", "docs"}, dir.at("docs")},
      {{"out-file"}, std::unexpected(kEscapeRefusal)},
      {{"out-folder", "secret.txt"}, std::unexpected(kEscapeRefusal)},
      {{"out-root"}, std::unexpected(kEscapeRefusal)},
      {{"docs", "up", "docs", "up-two"}, std::unexpected(kEscapeRefusal)},
      {{"missing.txt"}, std::unexpected(kNotFound)},
      {{"dangling"}, std::unexpected(kNotFound)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_inside_root(root, c.components), c.expected) << join_components(c.components);
  }
}

// A comparison of plain text prefixes would wrongly accept "/p/project-old/a" for the root
// "/p/project".
TEST(ResolveInsideRootTest, ContainmentComparesWholeComponents) {
  EXPECT_TRUE(is_within_root("/p/project", "/p/project"));
  EXPECT_TRUE(is_within_root("/p/project", "/p/project/a"));
  EXPECT_FALSE(is_within_root("/p/project", "/p/project-old/a"));
  EXPECT_FALSE(is_within_root("/p/project", "/p"));
  // This root already ends in the separator. A check that added another would look for "//" and
  // miss "/anything".
  EXPECT_TRUE(is_within_root("/", "/anything"));
}

// Opening a FIFO for reading normally waits for a writer, and none exists here, so an opener that
// blocked would hang this test instead of failing it.
TEST(OpenRegularFileTest, OpensOnlyRegularFilesAndNeverBlocksOnAFifo) {
  ProjectDir dir;
  dir.file("plain.txt", "plain");
  dir.folder("folder");
  dir.fifo("pipe");
  dir.link("link", "plain.txt");
  const fs::path root = dir.project();

  struct Case {
    std::string name;
    bool opens;
  };
  // The link leads to a regular file inside the project and is still refused: a link at the last
  // name is not followed, so paths have to be resolved before they are opened.
  for (const Case& c : {Case{"plain.txt", true}, Case{"folder", false}, Case{"pipe", false}, Case{"link", false}}) {
    auto direct = open_regular_file(dir.at(c.name));
    auto inside = open_regular_file_inside(root, dir.at(c.name));
    EXPECT_EQ(direct.has_value(), c.opens) << c.name;
    EXPECT_EQ(inside.has_value(), c.opens) << c.name;
    if (!c.opens) {
      EXPECT_EQ(direct.error(), kNotRegular) << c.name;
      EXPECT_EQ(inside.error(), kNotRegular) << c.name;
    }
  }
  EXPECT_EQ(open_regular_file(dir.at("missing")).error(), kNotFound);
  // The outside folder is not a regular file either. Getting the escape refusal shows that
  // containment is judged before the kind of file.
  EXPECT_EQ(open_regular_file_inside(root, dir.outside()).error(), kEscapeRefusal);

  const FileError not_directory{"Not a directory.", FileErrorKind::InvalidArgument};
  // The root counts as inside itself, so listing the project's top folder works.
  EXPECT_TRUE(open_directory_inside(root, root).has_value());
  EXPECT_TRUE(open_directory_inside(root, dir.at("folder")).has_value());
  EXPECT_EQ(open_directory_inside(root, dir.at("plain.txt")).error(), not_directory);
  EXPECT_EQ(open_directory_inside(root, dir.at("pipe")).error(), not_directory);
}

// A resolved path is only text and holds nothing open, so the folders it names can change before
// it is used.
TEST(OpenRegularFileTest, AFolderSwappedForALinkAfterResolvingCannotLeadOutside) {
  ProjectDir dir;
  dir.file("sub/data.txt", "inside");
  // The outside file has the same name as the inside one, so following the swapped link would find
  // a regular file and open it.
  common::os::testing::write_plain(dir.outside() / "data.txt", "outside");
  auto resolved = resolve_inside_root(dir.project(), {"sub", "data.txt"});
  ASSERT_TRUE(resolved.has_value());

  // Between the resolution and the open, "sub" becomes a link out of the project.
  fs::rename(dir.at("sub"), dir.at("sub-moved"));
  dir.link("sub", dir.outside());

  // The link is met as a component and not followed, hence the "not regular" answer rather than
  // the escape refusal.
  EXPECT_EQ(open_regular_file_inside(dir.project(), *resolved), std::unexpected(kNotRegular));
}

}  // namespace
}  // namespace brackmoor::files
