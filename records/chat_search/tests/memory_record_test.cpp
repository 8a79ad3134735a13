/*
 * Reads memory rows and stored vectors back out of a real chat-search database, and checks which
 * kind and status words are accepted. The fixture opens a store in a temporary directory, and the
 * tests insert rows without creating tables, so opening the store must have set up the schema.
 * Rows go in through the sqlite command-line helper rather than the store, which lets a test plant
 * values of the wrong type or size. They come back through the store's `run`, where the reader
 * under test turns each row into a string that holds either its result or its error. Comparing
 * strings lets one expected list cover both outcomes.
 */
#include "records/chat_search/memory_record.h"

#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "common/sqlite/tests/support/sqlite_cli.h"
#include "records/chat_search/chat_search_store.h"
#include "records/chat_search/vector_blob.h"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

using common::sqlite::Connection;
using common::sqlite::testing::sqlite_cli_output;

// gtest builds a new fixture object for each test, so rows planted by one test are not seen by
// another and ids such as 'a' can be reused.
class MemoryRowTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = open_chat_search_store(dir_ / "data", std::nullopt);
    // A fatal failure here ends SetUp and makes gtest skip the test body, so no test goes on to
    // dereference a null `store_`.
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
  }

  // Must name the file that the store opens inside `data`; otherwise the command-line helper would
  // write to a different database from the one `read_rows` reads.
  std::filesystem::path database() const { return dir_ / "data" / "chat-search.sqlite"; }

  /// Each row a query selects, as the reader of `read` makes it, or its error.
  template <class Read>
  std::vector<std::string> read_rows(const std::string& sql, Read read) {
    // The return type is spelled out because the lambda returns both `std::unexpected` and a plain
    // vector, from which no single type could be deduced.
    auto rows = store_->run([&](Connection& connection) -> common::Result<std::vector<std::string>> {
      auto statement = connection.prepare(sql);
      if (!statement) return std::unexpected(common::CoreError::storage(statement.error().message));
      std::vector<std::string> out;
      while (true) {
        // Two levels to test: an empty result is an SQLite error, while a result holding false
        // means the rows have run out. Only the second ends the loop with success.
        auto row = statement->step();
        if (!row) return std::unexpected(common::CoreError::storage(row.error().message));
        if (!*row) return out;
        // The reader sees the statement itself, positioned on the current row, so it has to build
        // its own string before the next `step` moves on.
        out.push_back(read(*statement));
      }
    });
    // Throws instead of using ASSERT_TRUE, because gtest's fatal assertions only compile in
    // functions that return void. A database error thus fails the test, while a reader's error is
    // ordinary text in the list.
    if (!rows) throw std::runtime_error(rows.error().text());
    return *rows;
  }

  /// Every memory record by id, as its JSON text or the reader's error.
  std::vector<std::string> read_records() {
    // `memory_record_from_row` finds its values by column position, so the query has to use the
    // shared column list in its own order. Sorting by id fixes the order that the expected lists
    // rely on.
    const std::string select =
        "SELECT " + std::string(kMemoryRecordColumns) + " FROM project_memory_records ORDER BY id";
    return read_rows(select, [](const common::sqlite::Statement& row) {
      auto record = memory_record_from_row(row);
      return record ? common::json::to_string(*record) : record.error().text();
    });
  }

  // Declared before `store_` and therefore destroyed after it, so the fixture lets go of the store
  // before the directory object is torn down.
  common::os::testing::TempDir dir_;
  std::shared_ptr<ChatSearchStore> store_;
};

TEST_F(MemoryRowTest, ARowBecomesTheRecordWithItsSourceOnlyWhenBothIdsAreSet) {
  // Row a fills every column. Row b has both source ids but a NULL quote and title. Rows c and d
  // each lack one of the ids, though they do have a quote. All four share the content hash 'h', so
  // the table must accept duplicates of it.
  sqlite_cli_output(database(),
                    "INSERT INTO project_memory_records(id,project_id,text,topic,kind,status,source_chat_id,"
                    "source_message_id,source_quote,source_chat_title,created_at,updated_at,revision,origin,"
                    "supersedes_id,last_used_at,usage_count,content_hash) VALUES"
                    " ('a','p','Use Ninja','build','decision','active','c1','m1','use ninja','Build chat','t1','t2',"
                    "  3,'learned','z','t3',2,'h'),"
                    " ('b','p','No quote','','fact','superseded','c1','m1',NULL,NULL,'t1','t1',1,'user',NULL,NULL,0,"
                    "  'h'),"
                    " ('c','p','Chat only','','fact','active','c1',NULL,'q','Title','t1','t1',1,'user',NULL,NULL,0,"
                    "  'h'),"
                    " ('d','p','Message only','','fact','active',NULL,'m1','q',NULL,'t1','t1',1,'user',NULL,NULL,0,"
                    "  'h');");
  const std::vector<std::string> records = read_records();
  // For b the NULL quote becomes an empty string while the NULL title leaves `chatTitle` out
  // altogether. For c and d the whole source is null and the stored quote is dropped. The
  // comparison is on text, so key order counts too, and `content_hash` must not appear.
  const std::vector<std::string> expected = {
      R"({"id":"a","projectId":"p","text":"Use Ninja","topic":"build","kind":"decision","status":"active",)"
      R"("source":{"chatId":"c1","messageId":"m1","quote":"use ninja","chatTitle":"Build chat"},)"
      R"("createdAt":"t1","updatedAt":"t2","revision":3,"origin":"learned","supersedesId":"z",)"
      R"("lastUsedAt":"t3","usageCount":2})",
      R"({"id":"b","projectId":"p","text":"No quote","topic":"","kind":"fact","status":"superseded",)"
      R"("source":{"chatId":"c1","messageId":"m1","quote":""},"createdAt":"t1","updatedAt":"t1","revision":1,)"
      R"("origin":"user","supersedesId":null,"lastUsedAt":null,"usageCount":0})",
      R"({"id":"c","projectId":"p","text":"Chat only","topic":"","kind":"fact","status":"active","source":null,)"
      R"("createdAt":"t1","updatedAt":"t1","revision":1,"origin":"user","supersedesId":null,"lastUsedAt":null,)"
      R"("usageCount":0})",
      R"({"id":"d","projectId":"p","text":"Message only","topic":"","kind":"fact","status":"active","source":null,)"
      R"("createdAt":"t1","updatedAt":"t1","revision":1,"origin":"user","supersedesId":null,"lastUsedAt":null,)"
      R"("usageCount":0})",
  };
  EXPECT_EQ(records, expected);
}

TEST_F(MemoryRowTest, AColumnOfAnotherTypeFailsTheReadWithItsNameAndType) {
  // SQLite converts by column affinity where it can; these values it cannot.
  sqlite_cli_output(database(),
                    "INSERT INTO project_memory_records(id,project_id,text,topic,created_at,updated_at,revision,"
                    "usage_count,content_hash,source_quote) VALUES"
                    " ('a','p','t',x'00','t','t',1,0,'h',NULL),"
                    " ('b','p','t','','t','t','three',0,'h',NULL),"
                    " ('c','p','t','','t','t',1,2.5,'h',NULL),"
                    " ('d','p','t','','t','t',1,0,'h',x'01');");
  // Indexes count from zero in the selected column list. 'three' stays Text and 2.5 stays Real
  // because neither converts to an integer without loss. Row d has no source ids, yet its Blob
  // quote still fails the read: the column is type-checked even when the record would have no
  // source.
  const std::vector<std::string> errors = read_records();
  EXPECT_EQ(errors, (std::vector<std::string>{"Invalid column type Blob at index: 3, name: topic",
                                              "Invalid column type Text at index: 12, name: revision",
                                              "Invalid column type Real at index: 16, name: usage_count",
                                              "Invalid column type Blob at index: 8, name: source_quote"}));
}

TEST(MemoryValues, KindsAndStatusesAreTheFixedSets) {
  for (const char* kind : {"fact", "outcome", "handoff", "recommendation", "decision", "preference"}) {
    EXPECT_TRUE(is_memory_kind(kind)) << kind;
  }
  for (const char* status : {"active", "superseded", "disabled"}) EXPECT_TRUE(is_memory_status(status)) << status;
  // None of these belongs to either set. "Fact" shows that matching is case-sensitive, and the
  // empty string is refused rather than treated as a default.
  for (const char* other : {"", "Fact", "note", "deleted"}) {
    EXPECT_FALSE(is_memory_kind(other)) << other;
    EXPECT_FALSE(is_memory_status(other)) << other;
  }
}

// One stored vector and what decoding must make of it. An empty `first` means the decoder has to
// refuse the blob; otherwise all 64 values must equal `first`.
struct BlobCase {
  const char* name;
  std::string hex;             // the stored BLOB as SQLite hex
  std::optional<float> first;  // the first value when it decodes
};

// A 256-byte BLOB in hex: 64 copies of one little-endian float.
std::string repeated_hex(const std::string& four_bytes, std::size_t copies = 64) {
  // Four bytes are eight hex digits, so 64 copies give 512 digits. With 63 copies the result is
  // 252 bytes, which leaves room for one odd value or a short tail.
  std::string hex;
  for (std::size_t i = 0; i < copies; ++i) hex += four_bytes;
  return hex;
}

TEST_F(MemoryRowTest, AStoredVectorIsUsedOnlyWhen256BytesOfFiniteValues) {
  // The bytes are little-endian: 0000803F is 0x3F800000, or 1.0. The 255-byte case is 63 floats
  // plus three bytes. Bad values sit first, last and at position 10, so a decoder that checked
  // only the ends would be caught. The subnormal is finite and must survive without being flushed
  // to zero.
  const std::vector<BlobCase> cases = {
      {"one", repeated_hex("0000803F"), 1.0F},
      {"negative half", repeated_hex("000000BF"), -0.5F},
      {"smallest subnormal", repeated_hex("01000000"), std::numeric_limits<float>::denorm_min()},
      {"255 bytes", repeated_hex("0000803F", 63) + "00803F", std::nullopt},
      {"257 bytes", repeated_hex("0000803F") + "00", std::nullopt},
      {"empty", "", std::nullopt},
      {"NaN first", "0000C07F" + repeated_hex("0000803F", 63), std::nullopt},
      {"infinity last", repeated_hex("0000803F", 63) + "0000807F", std::nullopt},
      {"negative infinity", repeated_hex("0000803F", 10) + "000080FF" + repeated_hex("0000803F", 53), std::nullopt},
  };
  std::string insert = "INSERT INTO project_memory_vectors VALUES ";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The case index is stored as the content hash, which ties each row to its case. An empty
    // `hex` gives x'', a zero-length BLOB and not NULL. There is no column list, so the four
    // values must match the table's column order.
    insert += (i ? "," : "") + std::string("('") + std::to_string(i) + "','r',x'" + cases[i].hex + "','t')";
  }
  sqlite_cli_output(database(), insert);
  // The hash column holds text, so the cast is what gives numeric order; sorted as text, '10'
  // would come before '2' once the table of cases grew.
  const std::vector<std::string> decoded =
      read_rows("SELECT vector FROM project_memory_vectors ORDER BY CAST(content_hash AS INTEGER)",
                [](const common::sqlite::Statement& row) {
                  auto vector = decode_vector_blob(row.column_blob(0));
                  if (!vector) return std::string("none");
                  for (float value : *vector) {
                    // Comparing each value with the first lets the short string "64 of 1" vouch
                    // for the whole vector, not just its start.
                    if (value != (*vector)[0]) return std::string("uneven");
                  }
                  return fmt::format("{} of {}", vector->size(), (*vector)[0]);
                });
  // Fatal on purpose: the loop below indexes `decoded` by case number and would run past its end
  // if rows were missing.
  ASSERT_EQ(decoded.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(decoded[i], cases[i].first ? fmt::format("64 of {}", *cases[i].first) : "none");
  }
}

TEST(VectorBlob, EncodingIsLittleEndianAndDecodesBack) {
  std::array<float, kTextVectorWidth> values{};
  // Values start at -3.0 and rise by 0.125, so each position differs and a swap would show.
  // Multiples of an eighth are exact in a float, which is why the round trip can be compared with
  // plain equality.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) / 8.0F - 3.0F;
  const std::vector<std::uint8_t> blob = encode_vector_blob(values);
  ASSERT_EQ(blob.size(), kVectorBlobSize);
  // -3.0f is 0xC0400000.
  EXPECT_EQ((std::vector<std::uint8_t>(blob.begin(), blob.begin() + 4)), (std::vector<std::uint8_t>{0, 0, 0x40, 0xC0}));
  const auto back = decode_vector_blob(blob);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<float>(values.begin(), values.end()));
}

}  // namespace
}  // namespace brackmoor::records
