/*
 * Checks both directions of the FileChange JSON form: serialize_file_change against exact text,
 * and parse_file_change against its own output and hand-written objects. A change that cannot be
 * read comes back as an empty optional, without an error text.
 */
#include "files/saved_changes/file_change.h"

#include "common/json/json.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace brackmoor::files {
namespace {

// Compares text instead of parsed values, which makes the order of the members part of the check.
std::string written(const FileChange& change) { return common::json::to_string(boost::json::value(serialize_file_change(change))); }

TEST(FileChangeTest, WrittenWithItsMembersInOrderAndAbsentReferencesAsNull) {
  const FileChange added{"src/a.txt", {std::nullopt, "af", "pa"}, 2, 0, ChangeStatus::Added};
  EXPECT_EQ(written(added),
            R"({"path":"src/a.txt","status":"added","additions":2,"deletions":0,"beforeRef":null,"afterRef":"af","patchRef":"pa"})");
  const FileChange deleted{"b", {"be", std::nullopt, std::nullopt}, 0, 3, ChangeStatus::Deleted};
  EXPECT_EQ(written(deleted),
            R"({"path":"b","status":"deleted","additions":0,"deletions":3,"beforeRef":"be","afterRef":null,"patchRef":null})");
}

TEST(FileChangeTest, ReadsWhatItWritesAndTreatsMissingReferencesAsAbsent) {
  const FileChange modified{"dir/c.md", {"be", "af", "pa"}, 5, 4, ChangeStatus::Modified};
  EXPECT_EQ(parse_file_change(serialize_file_change(modified)), modified);

  // Only afterRef is given, so the other two references must come out absent, and the unknown
  // member extra must not prevent reading.
  auto value = common::json::parse(R"({"path":"x","status":"added","additions":1,"deletions":0,"afterRef":"af","extra":1})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(parse_file_change(*value), (FileChange{"x", {std::nullopt, "af", std::nullopt}, 1, 0, ChangeStatus::Added}));

  // Every text is valid JSON, so the refusal comes from parse_file_change. The causes are, in
  // turn, no path, an unknown status, a negative count, no deletions, a numeric reference and an
  // array instead of an object.
  const char* unreadable[] = {
      R"({"status":"added","additions":1,"deletions":0})",
      R"({"path":"x","status":"renamed","additions":1,"deletions":0})",
      R"({"path":"x","status":"added","additions":-1,"deletions":0})",
      R"({"path":"x","status":"added","additions":1})",
      R"({"path":"x","status":"added","additions":1,"deletions":0,"patchRef":5})",
      R"(["path"])",
  };
  for (const char* text : unreadable) {
    auto parsed = common::json::parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parse_file_change(*parsed), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace brackmoor::files
