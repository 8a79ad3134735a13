/*
 * Checks which names count as file tools and how run_file_tool decides between refusing a call and
 * running it. One table drives the refusals: most of its rows break a later check as well as the
 * one they name, so the error that comes back shows which check ran first. The other tests make
 * real calls through the fixture and compare the results and the files on disk. They share the
 * fixture's project folder, whose contents also decide the listing and search results.
 */
#include "files/engine/file_tool.h"
#include "files/engine/tests/support/file_tool_test.h"

#include <boost/json/serialize.hpp>

#include <filesystem>
#include <string>

namespace brackmoor::files {
namespace {

namespace bj = boost::json;
using testing::file_error;

TEST(FileToolNamesTest, ExactlyTheFiveToolsAreFileTools) {
  for (std::string_view name : {"read_file", "edit_file", "search_files", "list_files", "write_file"}) {
    EXPECT_TRUE(is_file_tool(name)) << name;
  }
  // Near misses: the lookup neither folds case nor trims, so "Read_file" and "read_file " with its
  // trailing space must both fail.
  for (std::string_view name : {"", "Read_file", "read_file ", "delete_file", "run_command", "readfile"}) {
    EXPECT_FALSE(is_file_tool(name)) << name;
  }
}

class DispatchFileToolTest : public testing::FileToolTest {};

// The first row breaks all the checks at once, with a stop, an unknown name, no project, read-only
// access and an array as arguments, and must still report only the cancellation. To add a check,
// give it a row that also breaks the one meant to follow it.
TEST_F(DispatchFileToolTest, ChecksStopNameProjectAccessAndArgumentsInThatOrder) {
  dir.file("notes.txt", "notes");
  const std::string write = R"({"path": "new.txt", "content": "x"})";
  const FileError cancelled = file_error(FileErrorKind::Cancelled, "Operation was cancelled.");
  const FileError unknown = file_error(FileErrorKind::UnknownTool, "Unknown tool.");
  const FileError no_project = file_error(FileErrorKind::NoProjectFolder, "Choose a project folder first.");
  const FileError read_only = file_error(FileErrorKind::NotPermitted, "This chat has read-only access.");
  const FileError needs_approval = file_error(FileErrorKind::ApprovalNeeded, "This change requires approval in the app.");
  const FileError not_object = file_error(FileErrorKind::InvalidArgument, "Tool arguments must be an object.");

  struct Case {
    std::string label;
    std::string project;  // "" for none, "gone" for a deleted folder, else the project
    std::string tool;
    std::string arguments;
    ToolAccess access;
    bool approved;
    bool stop;
    // With no error set, the call must succeed and report no change.
    std::optional<FileError> error;
  };
  const std::string project = dir.project().string();
  const std::string gone = (dir.outside() / "deleted-project").string();
  // Creating the folder and then removing it leaves a well-formed absolute path that names
  // nothing, which must give the same error as an empty project.
  std::filesystem::create_directory(gone);
  std::filesystem::remove(gone);
  // The read-only write row sets approved to true, since approval must not lift read-only access.
  // The edit rows pass "[]" and "7", which would fail the object check if access were not decided
  // first.
  const Case cases[] = {
      {"stop before anything", "", "no_such_tool", "[]", ToolAccess::ReadOnly, false, true, cancelled},
      {"unknown before project", "", "delete_file", write, ToolAccess::Free, false, false, unknown},
      {"no project folder", "", "read_file", R"({"path": "notes.txt"})", ToolAccess::Free, false, false, no_project},
      {"deleted project folder", gone, "list_files", "{}", ToolAccess::Free, false, false, no_project},
      {"project before access", "", "write_file", write, ToolAccess::ReadOnly, false, false, no_project},
      {"read-only write", project, "write_file", write, ToolAccess::ReadOnly, true, false, read_only},
      {"read-only edit", project, "edit_file", "[]", ToolAccess::ReadOnly, false, false, read_only},
      {"unapproved write", project, "write_file", write, ToolAccess::Approval, false, false, needs_approval},
      {"unapproved edit", project, "edit_file", "7", ToolAccess::Approval, false, false, needs_approval},
      {"arguments last", project, "read_file", R"(["notes.txt"])", ToolAccess::ReadOnly, false, false, not_object},
      {"string arguments", project, "write_file", R"("new.txt")", ToolAccess::Free, false, false, not_object},
      {"read in a read-only chat", project, "read_file", R"({"path": "notes.txt"})", ToolAccess::ReadOnly, false,
       false, std::nullopt},
      {"search in an ask chat", project, "search_files", R"({"query": "no"})", ToolAccess::Approval, false, false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The arguments are parsed before the call, so even the wrong ones are valid JSON and only
    // their type can be refused.
    auto output = run_file_tool(c.project, data_folder(), c.approved, c.access, c.tool,
                                common::testing::parse(c.arguments), [&c] { return c.stop; });
    if (c.error) {
      EXPECT_EQ(output, std::unexpected(*c.error)) << c.label;
    } else {
      // ASSERT leaves the test here on a failure, because the lines below reach into a value that
      // an error result does not have.
      ASSERT_TRUE(output.has_value()) << c.label << ": " << output.error().message;
      EXPECT_FALSE(output->change.has_value()) << c.label;
      EXPECT_FALSE(output->cancelled_after_commit) << c.label;
    }
  }
  // None of the refused writes left anything behind.
  EXPECT_FALSE(std::filesystem::exists(dir.at("new.txt")));
  EXPECT_FALSE(std::filesystem::exists(data_folder() / "saved-changes"));
}

TEST_F(DispatchFileToolTest, WritesNeedApprovalOnlyInAnAskChat) {
  struct Case {
    ToolAccess access;
    bool approved;
  };
  // Numbers the files file0.txt to file2.txt, so a write that did nothing cannot pass on the text
  // left by an earlier case.
  int written = 0;
  for (const Case& c : {Case{ToolAccess::Approval, true}, Case{ToolAccess::Free, false}, Case{ToolAccess::Free, true}}) {
    const std::string name = "file" + std::to_string(written) + ".txt";
    // The name is pasted into the JSON unescaped, which works because it holds only letters,
    // digits and a dot.
    auto output = call("write_file", R"({"path": ")" + name + R"(", "content": "ok"})", c.access, c.approved);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    EXPECT_EQ(dir.read(name), "ok");
    ++written;
  }
}

TEST_F(DispatchFileToolTest, ReadingToolsAnswerTheirResultUnchanged) {
  dir.file("a.txt", "alpha\n");
  auto read = call("read_file", R"({"path": "a.txt"})", ToolAccess::ReadOnly);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->result, bj::value("alpha\n"));
  auto listed = call("list_files", R"({})", ToolAccess::ReadOnly);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->result, common::testing::parse(R"([{"name": "a.txt", "type": "file"}])"));
  auto found = call("search_files", R"({"query": "alp"})", ToolAccess::ReadOnly);
  ASSERT_TRUE(found.has_value());
  // The match text comes without its line feed, and the count of 1 holds only while a.txt is the
  // sole file in the project.
  EXPECT_EQ(found->result, common::testing::parse(
                               R"({"matches": [{"path": "a.txt", "line": 1, "text": "alpha"}], "scanned": 1,
                                   "limited": false})"));
}

}  // namespace
}  // namespace brackmoor::files
