/*
 * Checks the numbered references, the per-project sequence rows and the parsing of item kinds. The
 * reference and kind tests run tables of inputs through plain functions. The sequence test opens a
 * store in a temporary directory, changes it inside one write, and reads the table back with the
 * sqlite3 command line, so the stored rows are compared and not the store's own view of them.
 */
#include "records/project_work/references.h"

#include "common/os/tests/temp_dir.h"
#include "common/sqlite/tests/support/sqlite_cli.h"
#include "records/project_work/item_kind.h"
#include "records/project_work/project_work_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace brackmoor::records {
namespace {

using common::os::testing::TempDir;
using common::sqlite::Connection;
using common::sqlite::testing::sqlite_cli_output;

TEST(References, AreUpperCaseWithAtLeastFourDigits) {
  struct Case {
    std::int64_t number;
    const char* item;
    const char* report;
  };
  // Four digits is a minimum width, not a limit: 42 is padded to 0042, while 10000 keeps its five
  // digits.
  const Case cases[] = {
      {1, "ACT-0001", "RPT-0001"},       {42, "ACT-0042", "RPT-0042"},      {9999, "ACT-9999", "RPT-9999"},
      {10000, "ACT-10000", "RPT-10000"}, {12345, "ACT-12345", "RPT-12345"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(action_item_ref(c.number), c.item);
    EXPECT_EQ(review_report_ref(c.number), c.report);
  }
}

TEST(References, EachProjectGetsOneSequenceRowStartingAtOneThatIsNeverReset) {
  TempDir dir;
  auto store = open_project_work_store(dir.path());
  ASSERT_TRUE(store) << store.error().text();
  auto written = (*store)->write([](Connection& c) -> common::Status {
    for (const char* project : {"p1", "p2", "p1"}) {
      if (auto ensured = ensure_sequence_row(c, project); !ensured) return ensured;
    }
    // Moving the counter to 7 is what makes a reset visible: a row still at 1 would look the same
    // whether it was kept or written again.
    if (auto advanced = c.execute("UPDATE sequences SET next_item = 7 WHERE project_id = 'p1'"); !advanced) {
      return common::sqlite::storage_error(advanced.error());
    }
    return ensure_sequence_row(c, "p1");
  });
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(sqlite_cli_output((*store)->database_path(), "SELECT * FROM sequences ORDER BY project_id"),
            "p1|7|1\np2|1|1\n");
}

TEST(ParseItemKind, TakesOnlyTheThreeKindsExactly) {
  // Matching neither trims nor folds case, and a longer word such as "features" is no match for
  // "feature".
  const std::pair<const char*, std::optional<ItemKind>> cases[] = {
      {"task", ItemKind::Task}, {"bug", ItemKind::Bug}, {"feature", ItemKind::Feature},
      {"Task", std::nullopt},   {"BUG", std::nullopt},  {" bug", std::nullopt},
      {"bug ", std::nullopt},   {"", std::nullopt},     {"features", std::nullopt},
  };
  for (const auto& [text, kind] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_item_kind(text), kind);
    if (kind) {
      EXPECT_EQ(item_kind_text(*kind), text);
    }
  }
}

}  // namespace
}  // namespace brackmoor::records
