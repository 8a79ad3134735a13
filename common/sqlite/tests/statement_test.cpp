/*
 * Checks statements against a scratch database: values must survive binding, storage and reading
 * unchanged, and failures must carry SQLite's own text and extended code. Most tests insert
 * through one statement and read back through another, so both directions are covered together.
 * Where a statement is reused, the test resets it before binding again, as SQLite requires.
 */
#include "common/os/tests/temp_dir.h"
#include "common/sqlite/sqlite.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::common::sqlite {
namespace {

using common::os::testing::TempDir;

Connection open_scratch(const TempDir& dir) {
  auto connection = Connection::open(dir / "scratch.sqlite");
  if (!connection) throw std::runtime_error(connection.error().message);
  return std::move(*connection);
}

// Labels a value for the failure trace. The case numbers follow the order of the alternatives in
// Value and must change with it. Sizes are printed because an embedded NUL or an empty text is
// hard to see.
std::string describe(const Value& value) {
  switch (value.index()) {
    case 0:
      return "NULL";
    case 1:
      return "integer " + std::to_string(std::get<std::int64_t>(value));
    case 2:
      return "real " + std::to_string(std::get<double>(value));
    case 3:
      return "text '" + std::get<std::string>(value) + "' (" + std::to_string(std::get<std::string>(value).size()) +
             " bytes)";
    default:
      return "blob of " + std::to_string(std::get<std::vector<std::uint8_t>>(value).size()) + " bytes";
  }
}

TEST(Statement, EveryValueTypeComesBackAsItWasBound) {
  TempDir dir;
  Connection connection = open_scratch(dir);
  // No column type, so SQLite keeps each value's own type.
  ASSERT_TRUE(connection.execute("CREATE TABLE v(x)"));
  using namespace std::string_literals;
  // The values sit at the edges: both integer limits, the smallest positive double, empty text
  // beside empty BLOB, and multi-byte UTF-8. The `s` suffix keeps the bytes after the NUL, which a
  // plain C string would drop.
  const std::vector<Value> values = {
      std::monostate{},
      std::int64_t{0},
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(),
      0.25,
      -1.5e300,
      std::numeric_limits<double>::denorm_min(),
      ""s,
      "plain"s,
      "nul\0inside"s,
      "gr\xC3\xBC\xC3\x9F \xF0\x9F\x90\xA2"s,
      std::vector<std::uint8_t>{},
      std::vector<std::uint8_t>{0, 1, 0xFF, 0},
  };
  for (const Value& value : values) {
    SCOPED_TRACE(describe(value));
    // Leaves the table with one row per turn, so the second step below must report the end.
    ASSERT_TRUE(connection.execute("DELETE FROM v"));
    auto insert = connection.prepare("INSERT INTO v(x) VALUES (?1)");
    ASSERT_TRUE(insert) << insert.error().message;
    ASSERT_TRUE(insert->bind(1, value));
    ASSERT_TRUE(insert->run());
    auto select = connection.prepare("SELECT x, typeof(x) FROM v");
    ASSERT_TRUE(select);
    ASSERT_EQ(select->step(), true);
    // Variants are equal only when they hold the same alternative, so an integer 0 read back as a
    // real 0.0 would fail.
    EXPECT_EQ(select->column_value(0), value);
    EXPECT_EQ(select->column_is_null(0), value.index() == 0);
    // Indexed by the variant's position, so the names must stay in the order of Value's
    // alternatives.
    static constexpr const char* kTypes[] = {"null", "integer", "real", "text", "blob"};
    EXPECT_EQ(select->column_text(1), kTypes[value.index()]);
    EXPECT_EQ(select->step(), false);
  }
}

TEST(Statement, TypedBindsAndReadsAgree) {
  TempDir dir;
  Connection connection = open_scratch(dir);
  ASSERT_TRUE(connection.execute("CREATE TABLE t(a, b, c, d, e, f, g, h, i)"));
  auto insert = connection.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  ASSERT_TRUE(insert);
  const std::string text = "owned";
  const std::vector<std::uint8_t> bytes = {7, 0, 9};
  const char* no_text = nullptr;
  // The nine arguments go through different overloads: parameter 6 is an empty optional, 7 holds
  // 5, 8 is a null C string, and 9 is a view whose data pointer is null.
  ASSERT_TRUE(insert->bind_all(42, std::int64_t{-7}, 2.5, "literal", text, std::optional<std::string>(),
                               std::optional<std::int64_t>(5), no_text, std::string_view()));
  // Allowed without a reset because the statement has not been stepped yet. Parameter 3 held 2.5
  // until here, and the BLOB read below proves the replacement.
  ASSERT_TRUE(insert->bind_blob(3, bytes));  // a later bind replaces an earlier one
  ASSERT_TRUE(insert->run());
  EXPECT_EQ(connection.changes(), 1);

  auto select = connection.prepare("SELECT a, b, c, d, e, f, g, h, i FROM t");
  ASSERT_TRUE(select);
  ASSERT_EQ(select->step(), true);
  EXPECT_EQ(select->column_count(), 9);
  // Columns count from 0 and parameters from 1, so column 4 is the value bound to ?5.
  EXPECT_EQ(select->column_name(4), "e");
  EXPECT_EQ(select->column_int64(0), 42);
  EXPECT_EQ(select->column_int64(1), -7);
  EXPECT_EQ(select->column_blob(2), bytes);
  EXPECT_EQ(select->column_text(3), "literal");
  EXPECT_EQ(select->column_optional_text(4), "owned");
  EXPECT_EQ(select->column_optional_text(5), std::nullopt);
  EXPECT_EQ(select->column_optional_int64(6), 5);
  EXPECT_EQ(select->column_optional_int64(7), std::nullopt);
  // An empty view is an empty text, never NULL.
  EXPECT_FALSE(select->column_is_null(8));
  EXPECT_EQ(select->column_text(8), "");
}

TEST(Statement, NotANumberIsStoredAsNull) {
  // SQLite's own rule; callers that write doubles must know it.
  TempDir dir;
  Connection connection = open_scratch(dir);
  auto select = connection.prepare("SELECT ?1");
  ASSERT_TRUE(select);
  // The bind itself succeeds; the change to NULL shows up only when the value is read.
  ASSERT_TRUE(select->bind(1, std::nan("")));
  ASSERT_EQ(select->step(), true);
  EXPECT_TRUE(select->column_is_null(0));
}

TEST(Statement, FailuresCarrySqlitesTextAndCode) {
  TempDir dir;
  Connection connection = open_scratch(dir);
  ASSERT_TRUE(connection.execute("CREATE TABLE u(k TEXT PRIMARY KEY, n INTEGER CHECK(n > 0))"));

  auto syntax = connection.prepare("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().message, "near \"SELEC\": syntax error");
  EXPECT_EQ(syntax.error().code, SQLITE_ERROR);

  auto insert = connection.prepare("INSERT INTO u VALUES (?1, ?2)");
  ASSERT_TRUE(insert);
  // The statement has two parameters, so index 3 is refused. It can still be bound and run
  // afterwards.
  auto out_of_range = insert->bind(3, 1);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().message, "column index out of range");
  EXPECT_EQ(out_of_range.error().code, SQLITE_RANGE);

  ASSERT_TRUE(insert->bind_all("a", 1));
  ASSERT_TRUE(insert->run());
  // A finished statement must be reset before it is bound again, and so must a failed one, as
  // further down.
  insert->reset();
  // The key repeats while 2 passes the CHECK, so the primary key is the one constraint broken.
  ASSERT_TRUE(insert->bind_all("a", 2));
  auto duplicate = insert->run();
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message, "UNIQUE constraint failed: u.k");
  // The extended code tells a primary key from another unique column, although SQLite's text says
  // UNIQUE for both.
  EXPECT_EQ(duplicate.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  insert->reset();
  // Here the key is new and 0 fails `n > 0`, which isolates the CHECK.
  ASSERT_TRUE(insert->bind_all("b", 0));
  auto check = insert->run();
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message, "CHECK constraint failed: n > 0");
  EXPECT_EQ(check.error().code, SQLITE_CONSTRAINT_CHECK);
}

TEST(Statement, PrepareTakesExactlyOneStatement) {
  TempDir dir;
  Connection connection = open_scratch(dir);
  struct Case {
    const char* sql;
    std::optional<std::string_view> error;
  };
  // A closing semicolon and trailing white space still count as one statement, while a second
  // statement is refused. Empty text and a lone comment compile to nothing, which SQLite itself
  // does not treat as an error, so the wrapper's own text is expected.
  const Case cases[] = {
      {"SELECT 1", std::nullopt},     {"SELECT 1;", std::nullopt},
      {"SELECT 1; \n", std::nullopt}, {"SELECT 1; SELECT 2", kSeveralStatementsText},
      {"", kNoStatementText},         {"  -- only a comment", kNoStatementText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto statement = connection.prepare(c.sql);
    // prepare() and cached() must accept and refuse the same texts with the same messages.
    auto cached = connection.cached(c.sql);
    if (c.error) {
      ASSERT_FALSE(statement);
      EXPECT_EQ(statement.error().message, *c.error);
      ASSERT_FALSE(cached);
      EXPECT_EQ(cached.error().message, *c.error);
    } else {
      EXPECT_TRUE(statement);
      EXPECT_TRUE(cached);
    }
  }
}

}  // namespace
}  // namespace brackmoor::common::sqlite
