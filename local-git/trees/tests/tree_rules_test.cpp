/*
 * Pins the exact limits and error texts of the three checks that guard trees: parse_tree on raw
 * payloads, validate_relative_path on single paths and validate_tree_files on whole sets. Each
 * table pairs an input with the full message it must produce, so a changed order of checks shows
 * up as a different text. A store is used only to show that write_tree_files refuses the same sets
 * and leaves no objects behind.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "local-git/store/tests/support/git_oracle.h"
#include "local-git/trees/tree_files.h"
#include "local-git/trees/tree_object.h"
#include "local-git/trees/tree_paths.h"

namespace brackmoor::local_git {
namespace {

// Builds one entry with a made-up id of 20 equal bytes. parse_tree gets nothing but the payload,
// so no such object has to exist.
std::string tree_entry_bytes(std::string_view mode, std::string_view name, char id_byte = 'i') {
  return std::string(mode) + " " + std::string(name) + std::string(1, '\0') + std::string(20, id_byte);
}

TEST(TreeRules, ParseTreeChecksEachEntryInOrder) {
  const std::string file_a = tree_entry_bytes("100644", "a");
  std::string too_many;
  // Runs one past the limit. Zero padding keeps the names in byte order, 000009 before 000010;
  // unpadded, 10 would sort before 9 and could fail the order check instead.
  for (std::size_t i = 0; i <= kMaxTreeEntries; ++i) too_many += tree_entry_bytes("100644", fmt::format("{:06}", i));
  struct Case {
    const char* what;
    std::string payload;
    const char* display;
  };
  // A folder compares as if its name ended in a slash. So folder a belongs after file a, a/ being
  // longer, and before a0, since / is 0x2F and 0 is 0x30; both cases reverse that. In the last
  // case the second entry has no id at all, yet the order message must win over the truncated one.
  const Case cases[] = {
      {"50,001 entries", too_many, "local Git limit exceeded: tree entry count exceeds the limit"},
      {"no space", "100644", "corrupt local Git data: tree entry has no mode separator"},
      {"symbolic link", tree_entry_bytes("120000", "l"), "corrupt local Git data: tree contains an unsupported file mode"},
      {"submodule", tree_entry_bytes("160000", "m"), "corrupt local Git data: tree contains an unsupported file mode"},
      {"folder mode with a leading zero", tree_entry_bytes("040000", "d"),
       "corrupt local Git data: tree contains an unsupported file mode"},
      {"group-writable file", tree_entry_bytes("100664", "g"), "corrupt local Git data: tree contains an unsupported file mode"},
      {"no NUL", "100644 name", "corrupt local Git data: tree entry has no path terminator"},
      {"empty name", tree_entry_bytes("100644", ""), "corrupt local Git data: tree contains an invalid component name"},
      {"256-byte name", tree_entry_bytes("100644", std::string(256, 'n')),
       "corrupt local Git data: tree contains an invalid component name"},
      {"name with a slash", tree_entry_bytes("100644", "a/b"), "corrupt local Git data: tree contains an invalid component name"},
      {"b before a", tree_entry_bytes("100644", "b") + file_a,
       "corrupt local Git data: tree entries are duplicate or not in Git order"},
      {"same name twice", file_a + file_a, "corrupt local Git data: tree entries are duplicate or not in Git order"},
      {"folder a before file a", tree_entry_bytes("40000", "a") + file_a,
       "corrupt local Git data: tree entries are duplicate or not in Git order"},
      {"folder a after a0", tree_entry_bytes("100644", "a0") + tree_entry_bytes("40000", "a"),
       "corrupt local Git data: tree entries are duplicate or not in Git order"},
      {"truncated id", file_a.substr(0, file_a.size() - 1), "corrupt local Git data: tree entry has a truncated object ID"},
      {"order checked before the id", file_a + "100644 a" + std::string(1, '\0'),
       "corrupt local Git data: tree entries are duplicate or not in Git order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_tree(c.payload);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().display(), c.display);
  }
  // Git order: a.b, folder a, a0; a file and a folder of one name pass; "."
  // and ".." parse (reading them into a file set refuses them).
  const std::string ordered = tree_entry_bytes("100644", "a.b") + tree_entry_bytes("40000", "a") +
                              tree_entry_bytes("100755", "a0") + tree_entry_bytes("100644", "b") +
                              tree_entry_bytes("40000", "b") + tree_entry_bytes("100644", "\xff");
  auto parsed = parse_tree(ordered);
  ASSERT_TRUE(parsed) << parsed.error().display();
  ASSERT_EQ(parsed->size(), 6U);
  // The folder a sits between a.b and a0, because . is 0x2E, just below the slash.
  EXPECT_EQ((*parsed)[1].mode, EntryMode::Directory);
  EXPECT_EQ((*parsed)[2].mode, EntryMode::Executable);
  // A byte that isn't UTF-8 passes here too; TreeCollector refuses it later, while collecting
  // paths.
  EXPECT_EQ((*parsed)[5].name, "\xff");
  EXPECT_EQ((*parsed)[0].id.raw(), std::string(20, 'i'));
  EXPECT_TRUE(parse_tree(tree_entry_bytes("100644", ".") + tree_entry_bytes("100644", "..")));
  // A payload of zero bytes is a valid tree without entries.
  EXPECT_TRUE(parse_tree("")->empty());
}

TEST(TreeRules, RelativePathsAndComponents) {
  struct Case {
    std::string path;
    std::string display;  // empty: accepted
  };
  // A drive is one letter and a colon at the start, so 1:/x and dir/a:b pass. Whole-path rules run
  // before component rules: 4097 bytes without a slash also break the 255-byte component limit,
  // but the message names the path. An empty component, as in a//b or a/, leaves the message
  // ending in a blank.
  const Case cases[] = {
      {"src/main.cpp", ""},
      {".git/config", ""},
      {"dir/a:b", ""},
      {"\xc3\xbc/\xe2\x82\xac", ""},
      {std::string(255, 'n') + "/" + std::string(255, 'm'), ""},
      {"", "invalid local Git input: invalid relative Git path "},
      {"/abs", "invalid local Git input: invalid relative Git path /abs"},
      {"\\abs", "invalid local Git input: invalid relative Git path \\abs"},
      {"a\\b", "invalid local Git input: invalid relative Git path a\\b"},
      {std::string("a\0b", 3), "invalid local Git input: invalid relative Git path " + std::string("a\0b", 3)},
      {"a\tb", "invalid local Git input: invalid relative Git path a\tb"},
      {"a\xc2\x9f", "invalid local Git input: invalid relative Git path a\xc2\x9f"},
      {"a\x7f", "invalid local Git input: invalid relative Git path a\x7f"},
      {std::string(4097, 'p'), "invalid local Git input: invalid relative Git path " + std::string(4097, 'p')},
      {"C:", "invalid local Git input: drive-qualified paths are not supported"},
      {"c:/x", "invalid local Git input: drive-qualified paths are not supported"},
      {"1:/x", ""},
      {"a//b", "invalid local Git input: invalid Git path component "},
      {"a/", "invalid local Git input: invalid Git path component "},
      {"a/./b", "invalid local Git input: invalid Git path component ."},
      {"../b", "invalid local Git input: invalid Git path component .."},
      {"x/" + std::string(256, 'n'), "invalid local Git input: invalid Git path component " + std::string(256, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    auto valid = validate_relative_path(c.path);
    if (c.display.empty()) {
      EXPECT_TRUE(valid) << valid.error().display();
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().display(), c.display);
    }
  }
}

TEST(TreeRules, FileSetsAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    TreeFiles files;
    std::string display;
  };
  TreeFiles too_many;
  // Numbers 0 to the limit inclusive give one file too many; distinct keys matter, since the map
  // would merge equal ones.
  for (std::size_t i = 0; i <= kMaxTreeFiles; ++i) too_many[std::to_string(i)] = TreeFile{};
  const Case cases[] = {
      {"50,001 files", std::move(too_many), "local Git limit exceeded: snapshot file count exceeds the limit"},
      {"bad path", {{"ok", {}}, {"x//y", {}}}, "invalid local Git input: invalid Git path component "},
      {"file beside its own folder", {{"a", {}}, {"a/b", {}}},
       "invalid local Git input: file/directory path conflict between a and a/b"},
      {"file too large", {{"big", {std::string(kMaxTreeFileBytes + 1, 'b'), false}}},
       "local Git limit exceeded: file big exceeds the per-file size limit"},
  };
  testing::ScratchStore store;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto valid = validate_tree_files(c.files);
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().display(), c.display);
    // The same message is expected because write_tree_files validates the set before it adds a
    // blob.
    auto written = write_tree_files(store.objects(), c.files);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), c.display);
  }
  // Counts loose objects after all refusals: even the set with a good path ok beside a bad one
  // must leave nothing.
  EXPECT_EQ(testing::chomp(store.git({"count-objects"})), "0 objects, 0 kilobytes");

  // A file whose folder twin is no neighbour passes the set's check and is
  // refused while the tree is built.
  const TreeFiles apart = {{"a", {"1", false}}, {"a-x", {"2", false}}, {"a/b", {"3", false}}};
  // Validation compares neighbours in map order, and a-x stands between a and a/b because - is
  // below the slash. insert_tree_path then meets a as a file while it looks for a folder.
  EXPECT_TRUE(validate_tree_files(apart));
  auto built = write_tree_files(store.objects(), apart);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().display(), "invalid local Git input: file/directory path conflict at a/b");
}

TEST(TreeRules, SizeLimitsHoldAtTheirEdges) {
  const std::string full(kMaxTreeFileBytes, 'f');
  // Four files of the largest size add up to exactly the total limit and pass; the one byte of e
  // below goes over it.
  TreeFiles files = {{"a", {full, false}}, {"b", {full, false}}, {"c", {full, false}}, {"d", {full, false}}};
  EXPECT_TRUE(validate_tree_files(files));
  files["e"] = TreeFile{"1", false};
  auto over = validate_tree_files(files);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "local Git limit exceeded: snapshot exceeds the total byte limit");
}

}  // namespace
}  // namespace brackmoor::local_git
