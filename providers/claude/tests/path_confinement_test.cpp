// Confinement of Claude Code's file tools on real folder trees: links that
// point out, files that do not exist yet, absolute and relative names, the
// length bound, and a project folder that is gone.
#include "providers/claude/path_confinement.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

namespace fs = std::filesystem;

/// A scratch tree: <base>/project (with a.txt, sub/b.txt and links), a
/// sibling <base>/project-other and <base>/outside.
class ConfinementTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "confinement-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base = fs::canonical(pattern);
    project = base / "project";
    fs::create_directories(project / "sub");
    fs::create_directories(base / "project-other");
    fs::create_directories(base / "outside");
    write(project / "a.txt");
    write(project / "sub" / "b.txt");
    write(base / "project-other" / "c.txt");
    write(base / "outside" / "secret.txt");
    fs::create_directory_symlink(base / "outside", project / "out-link");
    fs::create_directory_symlink(project / "sub", project / "in-link");
    fs::create_symlink(base / "outside" / "secret.txt", project / "secret-link");
    fs::create_symlink(base / "outside" / "planted.txt", project / "dangling");
    fs::create_symlink(base / "outside" / "missing" / "dir", project / "dangling-dir");
    fs::create_symlink("loop-b", project / "loop-a");
    fs::create_symlink("loop-a", project / "loop-b");
  }
  void TearDown() override { fs::remove_all(base); }

  static void write(const fs::path& path) { std::ofstream(path) << "x"; }

  fs::path base;
  fs::path project;
};

TEST_F(ConfinementTree, RelativePathsAreJudgedByWhatTheyResolveTo) {
  struct Case {
    std::string path;
    bool must_exist;
    bool escapes;
  };
  const std::vector<Case> cases = {
      {".", true, false},
      {".", false, false},
      {"", false, false},
      {"a.txt", true, false},
      {"sub/b.txt", true, false},
      {"./sub/./b.txt", true, false},
      {"sub/", true, false},
      // New files: decided by the nearest folder that exists.
      {"new.txt", false, false},
      {"sub/new.txt", false, false},
      {"missing/deeper/new.txt", false, false},
      {"missing/new.txt", true, false},
      // Climbing out, directly or after descending first.
      {"..", true, true},
      {"../outside/secret.txt", true, true},
      {"sub/../../outside/secret.txt", false, true},
      {"sub/../a.txt", true, false},
      {"../project/a.txt", true, false},
      {"../project-other/c.txt", true, true},
      // Links inside the project that point out, and what lies below them.
      {"out-link", true, true},
      {"out-link", false, true},
      {"out-link/secret.txt", true, true},
      {"out-link/secret.txt", false, true},
      {"out-link/new.txt", false, true},
      {"out-link/missing/new.txt", false, true},
      {"secret-link", true, true},
      {"secret-link", false, true},
      {"in-link/b.txt", true, false},
      {"in-link/new.txt", false, false},
      // A link whose target does not exist yet would let a write create it
      // outside; a looping link resolves nowhere.
      {"dangling", false, true},
      {"dangling", true, true},
      {"dangling-dir/new.txt", false, true},
      {"loop-a", false, true},
      {"loop-a/new.txt", false, true},
      // A backslash is an ordinary character of a file name here.
      {"..\\outside", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_escapes_project(project, c.path, c.must_exist), c.escapes)
        << "path " << c.path << " must_exist " << c.must_exist;
  }
}

TEST_F(ConfinementTree, AbsolutePathsOfReadToolsMustExist) {
  struct Case {
    fs::path path;
    bool must_exist;
    bool escapes;
  };
  const std::vector<Case> cases = {
      {project / "a.txt", true, false},
      {project / "a.txt", false, false},
      {project, true, false},
      // A read of a file that does not exist is refused even inside; a
      // write creates it.
      {project / "new.txt", true, true},
      {project / "new.txt", false, false},
      {project / "missing" / "new.txt", false, false},
      {project / "sub" / ".." / ".." / "outside" / "secret.txt", false, true},
      {base / "outside" / "secret.txt", true, true},
      {base / "outside" / "new.txt", false, true},
      // A sibling whose name merely begins with the project's name.
      {base / "project-other" / "c.txt", true, true},
      {base / "project-other" / "new.txt", false, true},
      {project / "out-link" / "secret.txt", true, true},
      {project / "out-link" / "new.txt", false, true},
      {project / "dangling", false, true},
      {"/", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_escapes_project(project, c.path.string(), c.must_exist), c.escapes)
        << "path " << c.path << " must_exist " << c.must_exist;
  }
  // A linked folder above the project spells the same places another way:
  // writes are judged by where they land, reads by their resolved form.
  fs::create_directory_symlink(base, base / "base-link");
  const fs::path spelled = base / "base-link" / "project";
  for (const bool must_exist : {false, true}) {
    EXPECT_FALSE(path_escapes_project(project, (spelled / "a.txt").string(), must_exist)) << must_exist;
    EXPECT_TRUE(path_escapes_project(project, (base / "base-link" / "outside" / "secret.txt").string(), must_exist))
        << must_exist;
    EXPECT_TRUE(path_escapes_project(project, (spelled / "out-link" / "secret.txt").string(), must_exist))
        << must_exist;
  }
  EXPECT_FALSE(path_escapes_project(project, (spelled / "missing" / "new.txt").string(), false));
  EXPECT_TRUE(path_escapes_project(project, (base / "base-link" / "outside" / "new.txt").string(), false));
  EXPECT_TRUE(path_escapes_project(project, (spelled / ".." / "outside" / "new.txt").string(), false));
  // The same new file named relatively by a read tool is confined.
  EXPECT_FALSE(path_escapes_project(project, "new.txt", true));
}

TEST_F(ConfinementTree, PathTextsAreBoundedAndWhole) {
  // "./" folds away, so both name a new file in the project.
  std::string at_limit;
  while (at_limit.size() < kMaxConfinedPathBytes - 2) at_limit += "./";
  at_limit += "ab";
  ASSERT_EQ(at_limit.size(), 4096u);
  EXPECT_FALSE(path_escapes_project(project, at_limit, false));
  EXPECT_TRUE(path_escapes_project(project, at_limit + "c", false));
  // The file system would stop at the NUL and see the project's own file.
  EXPECT_TRUE(path_escapes_project(project, std::string("a.txt\0/../../outside", 20), false));
}

TEST_F(ConfinementTree, TheRootIsResolvedOnEveryCall) {
  // A root named through a link is compared in its resolved form.
  fs::create_directory_symlink(project, base / "project-link");
  EXPECT_FALSE(path_escapes_project(base / "project-link", "a.txt", true));
  EXPECT_FALSE(path_escapes_project(base / "project-link", (project / "a.txt").string(), true));
  EXPECT_TRUE(path_escapes_project(base / "project-link", "out-link/secret.txt", true));

  // A root that no longer exists refuses everything, "." included.
  fs::remove_all(project);
  for (const char* path : {".", "a.txt", "new.txt", "sub/new.txt"}) {
    EXPECT_TRUE(path_escapes_project(project, path, false)) << path;
    EXPECT_TRUE(path_escapes_project(project, path, true)) << path;
  }
  EXPECT_TRUE(path_escapes_project(base / "project-link", ".", false));
}

TEST(GlobPatterns, OnlyAbsolutePatternsAndParentSegmentsEscape) {
  struct Case {
    std::string pattern;
    bool escapes;
  };
  const std::vector<Case> cases = {
      {"", false},           {"**/*.cpp", false},     {"src/*", false},         {"*.txt", false},
      {"a/.../b", false},    {"...", false},          {"a..b/*", false},        {"..a/*", false},
      {"..", true},          {"../*", true},          {"src/../../*", true},    {"src/..", true},
      {"..\\*", true},       {"src\\..\\..\\*", true}, {"/etc/*", true},        {"//server/share/*", true},
  };
  for (const Case& c : cases) EXPECT_EQ(glob_pattern_escapes(c.pattern), c.escapes) << c.pattern;
}

TEST(PathText, LexicalNormalFormAndParentSegments) {
  struct Normal {
    std::string path;
    std::string normal;
  };
  const std::vector<Normal> normals = {
      {"/a/b/../c", "/a/c"}, {"/a/./b/", "/a/b"}, {"/../..", "/"},   {"/a/../../b", "/b"},
      {"a/b/..", "a"},       {"./a", "a"},        {"../a", "a"},     {"a//b", "a/b"},
      {"/", "/"},            {"", ""},            {"a/.../b", "a/.../b"},
  };
  for (const Normal& c : normals) {
    EXPECT_EQ(normalize_path_lexically(c.path).string(), c.normal) << c.path;
  }

  struct Segments {
    std::string text;
    bool parent;
  };
  const std::vector<Segments> segments = {
      {"..", true},   {"a/..", true},  {"../a", true},  {"a/../b", true}, {"//..//", true},
      {"...", false}, {"a..", false},  {"..a", false},  {"", false},      {"a\\..\\b", false},
  };
  for (const Segments& c : segments) EXPECT_EQ(has_parent_segment(c.text), c.parent) << c.text;
}

}  // namespace
}  // namespace brackmoor::providers
