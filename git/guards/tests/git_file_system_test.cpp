/*
 * Runs the project path checks and the local GitFileSystem against a real folder tree made for
 * each test. The fixture builds a project with one ordinary folder and one link that leads out of
 * it, and walk turns an asynchronous check into "ok" or its sentence. The path key tests at the
 * end compare text and touch no files.
 */
#include "git/guards/git_file_system.h"

#include "common/async/tests/support/async_test_support.h"

#include <unistd.h>

#include <fstream>

namespace brackmoor::git {
namespace {

namespace fs = std::filesystem;

class ProjectPathWalk : public common::async::testing::AsyncTest {
 protected:
  ProjectPathWalk() {
    // The process id keeps test programs running side by side apart; the remove_all clears what a
    // crashed run with the same id left behind.
    root = fs::temp_directory_path() / ("git-walk-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "project" / "src");
    fs::create_directories(root / "elsewhere");
    std::ofstream(root / "project" / "src" / "a.c") << "x";
    fs::create_directory_symlink(root / "elsewhere", root / "project" / "docs");
    file_system = local_git_file_system(runtime.blocking_pool());
  }
  ~ProjectPathWalk() override { fs::remove_all(root); }

  std::string walk(fs::path project, std::vector<std::string> paths) {
    auto checked = run(check_project_paths(*file_system, std::move(project), std::move(paths)));
    return checked ? "ok" : checked.error().display();
  }

  fs::path root;
  std::shared_ptr<GitFileSystem> file_system;
};

TEST_F(ProjectPathWalk, LinksAreRefusedAndNewPathsPass) {
  const fs::path project = root / "project";
  // "new/dir/file.txt" does not exist: a missing part is no failure, so files still to be created
  // can be named.
  EXPECT_EQ(walk(project, {"src/a.c", "new/dir/file.txt", "src/./a.c"}), "ok");
  EXPECT_EQ(walk(project, {"docs/readme.md"}), kSymbolicLinkText);
  EXPECT_EQ(walk(project, {"docs"}), kSymbolicLinkText);
  // This check has no ".git" rule; check_file_paths is the one that refuses such names.
  EXPECT_EQ(walk(project, {"src/.git/config"}), "ok");
  EXPECT_EQ(walk(project, {"../elsewhere"}), "Use explicit paths inside the project.");
  // The project folder is resolved even when there are no paths to walk.
  EXPECT_EQ(walk(root / "gone", {}), kResolvePathText);
  EXPECT_EQ(walk(root / "gone", {"a"}), kResolvePathText);
  EXPECT_EQ(walk(project, {}), "ok");
}

TEST_F(ProjectPathWalk, InspectionAndSupportFolders) {
  EXPECT_EQ(*run(file_system->inspect_path(root / "project" / "docs")), PathKind::Link);
  EXPECT_EQ(*run(file_system->inspect_path(root / "project" / "src")), PathKind::Directory);
  EXPECT_EQ(*run(file_system->inspect_path(root / "project" / "src" / "a.c")), PathKind::File);
  EXPECT_EQ(*run(file_system->inspect_path(root / "missing")), std::nullopt);
  // A path below a regular file counts as missing, not as an error.
  EXPECT_EQ(*run(file_system->inspect_path(root / "project" / "src" / "a.c" / "x")), std::nullopt);
  const fs::path hooks = root / "data" / "git" / "empty-hooks";
  ASSERT_TRUE(run(file_system->create_support_dir(hooks)));
  EXPECT_EQ(fs::status(hooks).permissions() & fs::perms::all, fs::perms::owner_all);
  // A second call on an existing folder succeeds.
  EXPECT_TRUE(run(file_system->create_support_dir(hooks)));
  EXPECT_EQ(run(file_system->create_support_dir(root / "project" / "src" / "a.c" / "x")).error().display(),
            kSupportDirText);
  EXPECT_EQ(run(file_system->canonicalize_path(root / "missing")).error().display(), kResolvePathText);
}

TEST(PathKeys, OneFolderOneKey) {
  EXPECT_EQ(path_key("/a/b"), path_key("/a/b/"));
  EXPECT_EQ(path_key("/a/b"), "/a/b");
  EXPECT_NE(path_key("/a/b"), path_key("/a/bc"));
  EXPECT_TRUE(same_path("/a/b/", "/a//b"));
  EXPECT_TRUE(path_within("/a/b", "/a/b/c"));
  // The shared prefix must end at a component boundary, so "/a/bc" is not inside "/a/b".
  EXPECT_FALSE(path_within("/a/b", "/a/bc"));
}

}  // namespace
}  // namespace brackmoor::git
