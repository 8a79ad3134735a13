/*
 * Checks that reading the deferred notice hands out its message once and then deletes the file,
 * while a file that cannot be parsed gives an error and stays. One temporary folder serves all
 * cases, so each write replaces what the case before it left.
 */
#include "updates/deferred_notice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "release_tool.h"
#include "updates/update_runtime.h"

namespace brackmoor::updates {
namespace {

namespace fs = std::filesystem;

TEST(DeferredNotice, ReadOnceCutAtAThousandCharactersAndKeptWhenDamaged) {
  testing::TempDir dir;
  UpdateRuntime runtime;
  runtime.update_storage_folder = dir.path();
  const fs::path file = dir / "deferred-update.json";
  EXPECT_EQ(read_deferred_update_notice(runtime).value_or("?"), std::nullopt);
  EXPECT_FALSE(fs::exists(file));

  std::string long_message;
  // Each group is 3 characters in 7 bytes, so 500 groups make 1,500 characters.
  for (int i = 0; i < 500; ++i) long_message += "a\xF0\x9F\x98\x80\xC3\xA9";  // a, U+1F600, é
  std::string first_thousand;
  for (int i = 0; i < 333; ++i) first_thousand += "a\xF0\x9F\x98\x80\xC3\xA9";
  // 333 groups give 999 characters and this one makes 1,000, in 2,332 bytes. The cut therefore
  // counts code points, not bytes, and never splits one.
  first_thousand += "a";
  struct Row {
    const char* name;
    std::string content;
    std::optional<std::string> notice;
    std::string error;  // when the read fails and the file stays
  };
  // Valid JSON without a text message gives no notice, yet the file is still removed. In the
  // nested row the object and 127 arrays make 128 levels; 5 characters plus 127 brackets put the
  // error at column 132.
  const std::vector<Row> rows{
      {"a short message", "{\"message\":\"Backup failed.\",\"version\":\"1.2.0\"}", "Backup failed.", ""},
      {"a message that is a number", "{\"message\":5}", std::nullopt, ""},
      {"not an object", "[\"message\"]", std::nullopt, ""},
      {"a repeated key counts last", "{\"message\":\"one\",\"message\":\"two\"}", "two", ""},
      {"a repeated key ending in a number", "{\"message\":\"one\",\"message\":2}", std::nullopt, ""},
      {"1,500 characters", "{\"message\":\"" + long_message + "\"}", first_thousand, ""},
      {"a second value after the object", "{\"message\":\"x\"} {}", std::nullopt,
       "invalid update metadata: trailing characters at line 1 column 17"},
      {"nested 128 deep", "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}", std::nullopt,
       "invalid update metadata: recursion limit exceeded at line 1 column 132"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::write_file(file, row.content);
    auto notice = read_deferred_update_notice(runtime);
    if (!row.error.empty()) {
      ASSERT_FALSE(notice);
      EXPECT_EQ(update_error_message(notice.error()), row.error);
      EXPECT_TRUE(fs::exists(file));
      continue;
    }
    ASSERT_TRUE(notice) << update_error_message(notice.error());
    EXPECT_EQ(*notice, row.notice);
    EXPECT_FALSE(fs::exists(file));
  }

  // The last row keeps its file, which would stand in the way of the folder.
  fs::remove(file);
  fs::create_directory(file);
  auto folder = read_deferred_update_notice(runtime);
  ASSERT_FALSE(folder);
  EXPECT_EQ(update_error_message(folder.error()), "invalid update metadata: invalid pointer file");
  EXPECT_TRUE(fs::is_directory(file));
}

}  // namespace
}  // namespace brackmoor::updates
