/*
 * Compares the store's tree code with the git program in both directions and feeds it damaged
 * trees. One test writes file sets through write_tree_files, has git build the same set in a
 * second store, and expects equal ids, a matching listing and equal sets when either tree is read
 * back. The others cover the nesting limit on both paths and trees assembled byte by byte that
 * read_tree_files must refuse. The git side runs on a scratch work tree and index that git_tree_of
 * clears at each call.
 */
#include "local-git/trees/tree_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "local-git/store/loose_object.h"
#include "local-git/store/tests/support/git_oracle.h"
#include "local-git/trees/tree_object.h"

namespace brackmoor::local_git {
namespace {

namespace fs = std::filesystem;
using common::os::testing::write_plain;
using testing::chomp;
using testing::ScratchStore;

// git's own tree of the same files: written into a work tree and added
// through a scratch index.
std::string git_tree_of(const ScratchStore& store, const TreeFiles& files) {
  const fs::path work = store.scratch() / "work";
  // The same store serves several cases, and add -A takes whatever lies in the folder, so files of
  // the previous case must be gone first.
  fs::remove_all(work);
  fs::create_directories(work);
  for (const auto& [path, file] : files) {
    const fs::path target = work / path;
    fs::create_directories(target.parent_path());
    write_plain(target, file.content);
    ::chmod(target.c_str(), file.executable ? 0755 : 0644);
  }
  const std::string index = "GIT_INDEX_FILE=" + (store.scratch() / "index").string();
  // A fresh index keeps entries of an earlier call out; add and write-tree must then share this
  // one, which is why both get the variable.
  fs::remove(store.scratch() / "index");
  store.git({"--work-tree=" + work.string(), "add", "-A"}, std::nullopt, {index});
  return chomp(store.git({"write-tree"}, std::nullopt, {index}));
}

// Puts the given number of folders above one file: nested_path(3) is d0/d1/d2/leaf, so its leaf
// stands in a tree at depth 3 when the root is 0.
std::string nested_path(int folders) {
  std::string path;
  for (int i = 0; i < folders; ++i) path += "d" + std::to_string(i % 10) + "/";
  return path + "leaf";
}

// The fixed seed makes the engine repeat its sequence, so a failing set can be built again.
// Several names differ right where folder order matters: a- and a.b sort before the folder a,
// which counts as a/, and a0 sorts after it.
TreeFiles random_files(unsigned seed) {
  std::mt19937 engine(seed);
  const std::vector<std::string> names = {"a", "a.b", "a0", "a-", "B", "z z", "colon:ok", "\xc3\xbc", "x.y.z", "_"};
  TreeFiles files;
  std::set<std::string> folders;
  for (int i = 0; i < 150; ++i) {
    std::string path;
    const int depth = static_cast<int>(engine() % 4);
    for (int level = 0; level <= depth; ++level) {
      if (level > 0) path += "/";
      path += names[engine() % names.size()];
    }
    // Skip a path that would turn a file into a folder or the reverse.
    bool conflict = folders.contains(path);
    // Looks at each folder above the path: for a/b/c that is a and a/b. Neither may already be a
    // file, and the check above keeps the path itself from being a folder.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      conflict = conflict || files.contains(path.substr(0, slash));
    }
    if (conflict || files.contains(path)) continue;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      folders.insert(path.substr(0, slash));
    }
    std::string content(engine() % 300, '\0');
    for (char& c : content) c = static_cast<char>(engine() & 0xFF);
    files[path] = TreeFile{content, engine() % 3 == 0};
  }
  return files;
}

TEST(TreeFiles, WrittenTreesEqualGitsAndReadBack) {
  struct Case {
    const char* what;
    TreeFiles files;
  };
  const Case cases[] = {
      {"empty set", {}},
      {"git order around a folder", {{"a.b", {"1", false}}, {"a/x", {"2", false}}, {"a0", {"3", false}}}},
      {"empty and executable files", {{"empty", {"", false}}, {"run.sh", {"#!/bin/sh\n", true}}, {"d/e", {"", true}}}},
      {"64 folders deep", {{nested_path(64), {"deep", false}}, {"top", {"t", false}}}},
      {"random set 1", random_files(1)},
      {"random set 2", random_files(2)},
  };
  ScratchStore store;
  // git gets its own store; in a shared one, objects written by git could stand in for ones
  // write_tree_files failed to store.
  ScratchStore git_store;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto root = write_tree_files(store.objects(), c.files);
    ASSERT_TRUE(root) << root.error().display();
    const std::string git_root = git_tree_of(git_store, c.files);
    EXPECT_EQ(object_id_hex(*root), git_root);
    // git's listing of the store's tree names every file with its mode.
    std::string expected;
    // The map's byte order of whole paths is also the order of a recursive git listing, since git
    // sorts a folder as if its name ended in a slash.
    for (const auto& [path, file] : c.files) {
      // Without -w, hash-object only computes the id and adds nothing to the store under test.
      const std::string blob = chomp(store.git({"hash-object", "--stdin"}, file.content));
      expected += std::string(file.executable ? "100755" : "100644") + " blob " + blob + "\t" + path + '\0';
    }
    EXPECT_EQ(store.git({"ls-tree", "-r", "-z", "--full-tree", object_id_hex(*root)}), expected);
    // The store reads its own tree and the one git wrote.
    auto read_own = read_tree_files(store.objects(), *root);
    ASSERT_TRUE(read_own) << read_own.error().display();
    EXPECT_EQ(*read_own, c.files);
    auto read_git = read_tree_files(git_store.objects(), *parse_object_id(git_root));
    ASSERT_TRUE(read_git) << read_git.error().display();
    EXPECT_EQ(*read_git, c.files);
  }
  EXPECT_EQ(object_id_hex(*write_tree_files(store.objects(), {})), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  store.git({"fsck", "--full", "--strict", "--no-dangling"});
  EXPECT_TRUE(store.stray_files().empty());
}

TEST(TreeFiles, NestingBeyondSixtyFourLevelsIsRefusedBothWays) {
  ScratchStore store;
  const TreeFiles too_deep = {{nested_path(65), {"x", false}}};
  auto written = write_tree_files(store.objects(), too_deep);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "local Git limit exceeded: tree nesting limit exceeded");
  // git writes the tree here because write_tree_files refuses it; reading needs a stored one.
  auto read = read_tree_files(store.objects(), *parse_object_id(git_tree_of(store, too_deep)));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "local Git limit exceeded: tree nesting limit exceeded");
}

TEST(TreeFiles, StoredTreesAreCheckedWhileRead) {
  ScratchStore store;
  const int objects = store.objects();
  const ObjectId blob = *write_object(objects, "blob", "content");
  const ObjectId empty_tree = *write_object(objects, "tree", "");
  // Builds one raw tree entry: mode, space, name, NUL and the 20 id bytes. write_object takes the
  // payload as it is, which lets broken trees reach the reader.
  auto entry = [](std::string_view mode, std::string_view name, const ObjectId& id) {
    return std::string(mode) + " " + std::string(name) + std::string(1, '\0') + std::string(id.raw());
  };
  auto tree = [&](const std::string& payload) { return *write_object(objects, "tree", payload); };
  const std::string blob_hex = object_id_hex(blob);
  const ObjectId inner = tree(entry("100644", "x", blob));
  // A blob whose fan-out folder exists but whose file does not.
  const ObjectId missing = *parse_object_id(blob_hex.substr(0, 2) + std::string(38, '0'));
  struct Case {
    const char* what;
    ObjectId root;
    std::string display;
  };
  // Errors come from different stages. For a file and a folder both named a, parse_tree accepts
  // the payload, collect gathers a and a/x, and only the closing validate_tree_files finds the
  // conflict.
  const Case cases[] = {
      {"root is a blob", blob, "corrupt local Git data: tree reference " + blob_hex + " names a non-tree object"},
      {"folder entry names a blob", tree(entry("40000", "d", blob)),
       "corrupt local Git data: tree reference " + blob_hex + " names a non-tree object"},
      {"file entry names a tree", tree(entry("100644", "f", empty_tree)),
       "corrupt local Git data: tree entry f names a non-blob object"},
      {"entry named .", tree(entry("100644", ".", blob)), "invalid local Git input: invalid Git path component ."},
      {"entry named ..", tree(entry("40000", "..", inner)), "invalid local Git input: invalid Git path component .."},
      {"entry with a backslash", tree(entry("100644", "a\\b", blob)),
       "invalid local Git input: invalid Git path component a\\b"},
      {"non-UTF-8 name", tree(entry("100644", "\xff", blob)),
       "unsupported local Git data: non-UTF-8 Git paths are not supported by the string path API"},
      {"file and folder of one name", tree(entry("100644", "a", blob) + entry("40000", "a", inner)),
       "invalid local Git input: file/directory path conflict between a and a/x"},
      {"missing blob", tree(entry("100644", "gone", missing)),
       "local Git item not found: object " + object_id_hex(missing)},
      {"symbolic link", tree(entry("120000", "l", blob)), "corrupt local Git data: tree contains an unsupported file mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_tree_files(objects, c.root);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), c.display);
  }
  // Folders without files read as an empty set; one subtree may stand twice.
  auto hollow = read_tree_files(objects, tree(entry("40000", "e", empty_tree) + entry("40000", "f", empty_tree)));
  ASSERT_TRUE(hollow) << hollow.error().display();
  EXPECT_TRUE(hollow->empty());
  auto twice = read_tree_files(objects, tree(entry("40000", "p", inner) + entry("40000", "q", inner)));
  ASSERT_TRUE(twice) << twice.error().display();
  EXPECT_EQ(*twice, (TreeFiles{{"p/x", {"content", false}}, {"q/x", {"content", false}}}));

  // One byte above the limit; storing such a blob succeeds, so the refusal has to come from the
  // read.
  const std::string big(kMaxTreeFileBytes + 1, 'b');
  auto too_big = read_tree_files(objects, tree(entry("100644", "big", *write_object(objects, "blob", big))));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().display(), "local Git limit exceeded: blob for big exceeds the file size limit");
}

}  // namespace
}  // namespace brackmoor::local_git
