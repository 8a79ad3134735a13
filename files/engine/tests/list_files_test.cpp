/*
 * Runs list_files_tool directly on a temporary project and compares whole listings, so an extra,
 * missing or misplaced entry fails. The tests cover which names are left out, how each kind of
 * entry is typed, which paths are refused, and how a very large folder is cut and cancelled. Calls
 * go past run_file_tool, so project, access and approval checks play no part here.
 */
#include "files/engine/reading_tools.h"
#include "files/engine/tests/support/file_tool_test.h"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <cstdio>
#include <string>

namespace brackmoor::files {
namespace {

namespace bj = boost::json;
using testing::file_error;

class ListFilesTest : public testing::FileToolTest {
 protected:
  std::expected<bj::value, FileError> list(std::string_view json, const CancelCheck& cancel = {}) {
    return list_files_tool(root(), args(json), cancel);
  }
};

TEST_F(ListFilesTest, ListsOneFolderByOwnTypeWithoutDependenciesAndSecrets) {
  // These names are left out by exact match. The entries .env.local and .vscode, made below, must
  // still be listed, so neither a leading dot nor the prefix ".env" is enough to hide one.
  for (const char* skipped : {".env", ".git", "dist", ".ssh", ".aws", "build", ".codex", ".claude", "node_modules"}) {
    dir.folder(skipped);
  }
  dir.file(".env.local", "x");
  dir.folder(".vscode");
  dir.file("src/main.cpp", "int main() {}");
  dir.file("README.md", "# readme");
  // A link is typed as itself and not by its target, so this link to a folder and the dangling one
  // both read "symlink". The pipe has no type of its own and counts as a file.
  dir.link("docs", "src");
  dir.link("dangling", "nowhere");
  dir.fifo("pipe");
  // The byte 0xff is not valid UTF-8 and comes back as U+FFFD in the listing.
  dir.file("odd\xff.txt", "x");

  // The order is by byte value: '.' comes before capitals, and capitals before small letters, so
  // README.md precedes dangling.
  const auto expected = common::testing::parse(R"([
    {"name": ".env.local", "type": "file"},
    {"name": ".vscode", "type": "directory"},
    {"name": "README.md", "type": "file"},
    {"name": "dangling", "type": "symlink"},
    {"name": "docs", "type": "symlink"},
    {"name": "odd\ufffd.txt", "type": "file"},
    {"name": "pipe", "type": "file"},
    {"name": "src", "type": "directory"}
  ])");
  // A missing, null, false or empty path means the project root. The value true does not, as the
  // refusals in the next test show.
  for (std::string_view root_path : {R"({})", R"({"path": null})", R"({"path": false})", R"({"path": ""})",
                                     R"({"path": "."})", R"({"path": "./"})"}) {
    auto listed = list(root_path);
    ASSERT_TRUE(listed.has_value()) << root_path << ": " << listed.error().message;
    EXPECT_EQ(*listed, expected) << root_path << " gave " << bj::serialize(*listed);
  }
  // A link to a folder inside the project lists that folder.
  EXPECT_EQ(list(R"({"path": "docs"})"), common::testing::parse(R"([{"name": "main.cpp", "type": "file"}])"));
}

TEST_F(ListFilesTest, RefusesPathsThatAreNotFoldersInsideTheProject) {
  dir.file("file.txt", "x");
  dir.fifo("pipe");
  dir.link("out", dir.outside());
  struct Case {
    std::string arguments;
    FileError error;
  };
  const Case cases[] = {
      {R"({"path": true})", file_error(FileErrorKind::PathRefused, "Use a relative project path.")},
      {R"({"path": 3})", file_error(FileErrorKind::PathRefused, "Use a relative project path.")},
      {R"({"path": ["src"]})", file_error(FileErrorKind::PathRefused, "Use a relative project path.")},
      {R"({"path": "/"})", file_error(FileErrorKind::PathRefused, "Use a relative project path.")},
      {R"({"path": ".."})", file_error(FileErrorKind::PathRefused, "Path traversal ('..') is not allowed.")},
      {R"({"path": "out"})", file_error(FileErrorKind::PathRefused, "Symlink escapes the project directory.")},
      {R"({"path": "file.txt"})", file_error(FileErrorKind::InvalidArgument, "Not a directory.")},
      {R"({"path": "pipe"})", file_error(FileErrorKind::InvalidArgument, "Not a directory.")},
      {R"({"path": "missing"})", file_error(FileErrorKind::NotFound, "No such file or directory.")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list(c.arguments), std::unexpected(c.error)) << c.arguments;
  }
}

TEST_F(ListFilesTest, AHugeFolderGivesItsFirst400NamesInByteOrder) {
  dir.folder("many");
  // 5,000 names, created in an order unlike the sorted one, upper and lower case mixed.
  for (int i = 4'999; i >= 0; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "%c%04d", i % 2 == 0 ? 'a' : 'B', i);
    dir.file(std::string("many/") + name, "");
  }
  auto listed = list(R"({"path": "many"})");
  ASSERT_TRUE(listed.has_value());
  const auto& entries = listed->as_array();
  ASSERT_EQ(entries.size(), 400u);
  EXPECT_EQ(entries.front().at("name"), "B0001");
  EXPECT_EQ(entries.back().at("name"), "B0799");
  for (std::size_t i = 1; i < entries.size(); ++i) {
    // Strictly less, so a repeated name fails as well as a wrong order.
    EXPECT_LT(entries[i - 1].at("name").as_string(), entries[i].at("name").as_string());
  }

  // The check answers false 100 times and true on the 101st call. The final count shows that the
  // tool asks repeatedly while it works and never again once told to stop.
  int asked = 0;
  EXPECT_EQ(list(R"({"path": "many"})", [&asked] { return ++asked > 100; }),
            std::unexpected(file_error(FileErrorKind::Cancelled, "Operation was cancelled.")));
  EXPECT_EQ(asked, 101);
}

}  // namespace
}  // namespace brackmoor::files
