/*
 * Checks how message text is cut into overlapping pieces, and how the index status of a chat is
 * written and read back. Offsets count UTF-16 units although the text is UTF-8, so they equal byte
 * positions only for ASCII. A piece holds up to 1,200 units and the next one starts 120 units
 * before its end, with either cut moved earlier when it would split a surrogate pair. The status
 * tests write through the store and inspect the raw row with the sqlite command-line helper, or
 * plant a row that way and read it through the store.
 */
#include "records/chat_search/transcript_chunks.h"

#include "common/os/tests/temp_dir.h"
#include "common/sqlite/tests/support/sqlite_cli.h"
#include "records/chat_search/chat_search_store.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brackmoor::records {
namespace {

using common::os::testing::TempDir;
using common::sqlite::Connection;
using common::sqlite::testing::sqlite_cli_output;

const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

using Span = std::pair<std::size_t, std::size_t>;

// Keeps the offsets only, so a case can be stated as pairs of numbers; the text of the pieces is
// compared in the tests further down.
std::vector<Span> spans(const std::vector<TranscriptChunk>& chunks) {
  std::vector<Span> out;
  for (const auto& chunk : chunks) out.emplace_back(chunk.start_offset, chunk.end_offset);
  return out;
}

struct ChunkCase {
  const char* why;
  std::string text;
  // Start and end in UTF-16 units, with the end exclusive.
  std::vector<Span> expected;
};

TEST(ChunkMessageText, CutsOverlappingPiecesOnCharacterBoundaries) {
  // For 2,500 units the second piece starts at 1200 - 120 = 1080 and ends at 2280, and the third
  // runs from 2160 to the end. One unit over the limit already gives a second piece, of 121 units.
  // In the last case 700 + 600 characters are 1,300 units but 3,200 bytes, so cutting by bytes
  // would give different offsets.
  const std::vector<ChunkCase> cases = {
      {"empty text", "", {}},
      {"one character", "x", {{0, 1}}},
      {"exactly the longest piece", std::string(1200, 'a'), {{0, 1200}}},
      {"one unit more", std::string(1201, 'a'), {{0, 1200}, {1080, 1201}}},
      {"three pieces", std::string(2500, 'a'), {{0, 1200}, {1080, 2280}, {2160, 2500}}},
      // The overlap grows to 121 units rather than start inside the pair.
      {"a pair straddling the overlap's start", std::string(1079, 'a') + kEmoji + std::string(500, 'b'),
       {{0, 1200}, {1079, 1581}}},
      // The piece stops before a pair that would end past 1,200.
      {"a pair straddling the piece's end", std::string(1199, 'a') + kEmoji + "b", {{0, 1199}, {1079, 1202}}},
      {"two-byte and three-byte characters count one unit",
       repeat("\xC3\xA9", 700) + repeat("\xE4\xB8\xAD", 600),
       {{0, 1200}, {1080, 1300}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(spans(chunk_message_text(c.text)), c.expected);
  }
}

TEST(ChunkMessageText, EachPieceIsTheExactTextBetweenItsOffsets) {
  std::string text;
  // Gives 2,290 bytes of numbered words, enough for several pieces. As the words differ, a piece
  // taken from the wrong place would not match, which a run of one letter could not show.
  for (int i = 0; i < 300; ++i) text += "word" + std::to_string(i) + " ";
  const auto chunks = chunk_message_text(text);
  // Without this, an empty or single-piece result could let the loop below pass while proving
  // little.
  ASSERT_GE(chunks.size(), 2U);
  for (const auto& chunk : chunks) {
    // ASCII: offsets are byte positions.
    EXPECT_EQ(chunk.content, text.substr(chunk.start_offset, chunk.end_offset - chunk.start_offset));
  }
  // The last piece has to reach the end of the text, so no tail is lost.
  EXPECT_EQ(chunks.back().end_offset, text.size());
}

TEST(ChunkMessageText, NeverSplitsAnEmoji) {
  const std::string text = repeat(kEmoji, 1500);  // 3,000 units
  const auto chunks = chunk_message_text(text);
  // The usual cuts at 1200, 1080, 2280 and 2160 are all even and fall between pairs, so none of
  // them has to move here.
  ASSERT_EQ(spans(chunks), (std::vector<Span>{{0, 1200}, {1080, 2280}, {2160, 3000}}));
  for (const auto& chunk : chunks) {
    // The text is nothing but two-unit characters, so an odd offset would lie inside a pair. For
    // the same reason the span is halved below to get the number of emoji.
    EXPECT_EQ(chunk.start_offset % 2, 0U);
    EXPECT_EQ(chunk.end_offset % 2, 0U);
    EXPECT_EQ(chunk.content, repeat(kEmoji, (chunk.end_offset - chunk.start_offset) / 2));
  }
}

class ChatIndexStatusTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = open_chat_search_store(dir_.path() / "data", std::nullopt);
    // gtest reports an exception from SetUp as a failure and does not run the test body, so
    // `store_` is set whenever a test starts.
    if (!opened) throw std::runtime_error(opened.error().text());
    store_ = *opened;
  }
  std::filesystem::path database() const { return dir_.path() / "data" / "chat-search.sqlite"; }

  // The three counts share one type, as do the two flags, so a swapped pair would still compile;
  // keep the order in step with `write_chat_index_status`.
  common::Status write(std::string_view chat, std::int64_t messages, std::int64_t chunks, std::int64_t vectors,
                       bool complete, bool model) {
    return store_->run([&](Connection& connection) {
      return write_chat_index_status(connection, chat, messages, chunks, vectors, complete, model);
    });
  }
  common::Result<ChatIndexStatus> read(std::string_view chat) {
    return store_->run([&](Connection& connection) { return read_chat_index_status(connection, chat); });
  }

  // Outlives `store_`, because members are destroyed in reverse order of declaration.
  TempDir dir_;
  std::shared_ptr<ChatSearchStore> store_;
};

struct StatusCase {
  const char* why;
  std::int64_t chunks;
  std::int64_t vectors;
  bool complete;
  bool model;
  // The sqlite shell joins columns with a bar and ends the row with a newline, which is why the
  // expected strings carry both.
  const char* stored;  // message_count|chunk_count|vector_chunk_count|complete|vector_complete
};

TEST_F(ChatIndexStatusTest, VectorCompleteNeedsCompletenessAModelAndEveryChunk) {
  // The last digit is 1 only when the index is complete, a model is present and the vectors cover
  // the chunks. With 9 of 10 it is 0. With no chunks it is 1, since nothing is left to cover. The
  // counts themselves are stored as given, even when a flag is off.
  const std::vector<StatusCase> cases = {
      {"nine of ten vectors", 10, 9, true, true, "2|10|9|1|0\n"},
      {"ten of ten", 10, 10, true, true, "2|10|10|1|1\n"},
      {"no model whatever the counts", 10, 10, true, false, "2|10|10|1|0\n"},
      {"incomplete", 10, 10, false, true, "2|10|10|0|0\n"},
      {"no chunks at all", 0, 0, true, true, "2|0|0|1|1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case writes to the same chat, so a later write has to replace the earlier row; the row
    // count after the loop confirms that just one remains.
    ASSERT_TRUE(write("c1", 2, c.chunks, c.vectors, c.complete, c.model));
    EXPECT_EQ(sqlite_cli_output(database(),
                                "SELECT message_count,chunk_count,vector_chunk_count,complete,vector_complete FROM "
                                "chat_index_status WHERE chat_id='c1'"),
              c.stored);
    auto read_back = read("c1");
    ASSERT_TRUE(read_back) << read_back.error().text();
    EXPECT_EQ(read_back->chunk_count, c.chunks);
    EXPECT_EQ(read_back->complete, c.complete);
  }
  // Every write replaced the one row, with a time in the stores' form.
  EXPECT_EQ(sqlite_cli_output(database(),
                              "SELECT count(*), updated_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T*.[0-9][0-9][0-9]Z'"
                              " FROM chat_index_status"),
            "1|1\n");
}

TEST_F(ChatIndexStatusTest, AMissingRowReadsAsNothingAndNegativeCountsAsZero) {
  // A chat with no row is a normal answer, not an error: the read succeeds and gives a default
  // status.
  auto never = read("never");
  ASSERT_TRUE(never) << never.error().text();
  EXPECT_EQ(*never, ChatIndexStatus{});
  // The counts -3, -1 and -7 must each read as 0, while the flags 5 and -2 must read as true
  // because they are not zero.
  sqlite_cli_output(database(),
                    "INSERT INTO chat_index_status VALUES ('odd',-3,-1,-7,5,-2,'t')");
  auto odd = read("odd");
  ASSERT_TRUE(odd) << odd.error().text();
  EXPECT_EQ(*odd, (ChatIndexStatus{0, 0, 0, true, true}));
}

TEST_F(ChatIndexStatusTest, RowReadersReportNoRowTypeAndParameterFaults) {
  // 'many' cannot be converted, so SQLite keeps it as text in the integer column. That one bad
  // value serves the type checks below.
  sqlite_cli_output(database(), "INSERT INTO chat_index_status VALUES ('c1',4,'many',0,1,0,'t')");
  // Selects only sound columns, so the bad `chunk_count` does no harm. The result has two layers,
  // the outer for errors and the inner for whether a row was found, hence the double dereference.
  auto row = store_->run([](Connection& connection) {
    return read_single_row<std::int64_t, std::string>(
        connection, "SELECT message_count,updated_at FROM chat_index_status WHERE chat_id=?1", "c1");
  });
  ASSERT_TRUE(row) << row.error().text();
  ASSERT_TRUE(*row);
  EXPECT_EQ(**row, std::make_tuple(std::int64_t{4}, std::string("t")));

  // EXISTS alone would yield one row even with no messages. WHERE 0 removes it, so the call must
  // succeed with an empty inner value rather than false.
  auto none = store_->run([](Connection& connection) {
    return read_single_row<bool>(connection, "SELECT EXISTS(SELECT 1 FROM messages WHERE chat_id=?1) WHERE 0", "c1");
  });
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);

  // The message numbers the column by its place in the query, not in the table: `chunk_count` is
  // column 0 here but column 1 for the status reader.
  auto mistyped = store_->run([](Connection& connection) {
    return read_single_row<std::int64_t>(connection, "SELECT chunk_count FROM chat_index_status WHERE chat_id=?1",
                                         "c1");
  });
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(mistyped.error(), common::CoreError::storage(std::string("column 0 is not an integer")));
  // The status reader reads through the same rule.
  auto status = read("c1");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), common::CoreError::storage(std::string("column 1 is not an integer")));

  // The query has one placeholder and gets two values, so binding the second fails with SQLite's
  // own range message. count(*) would otherwise have returned a row, so the error cannot come from
  // an empty result.
  auto too_many = store_->run([](Connection& connection) {
    return read_single_row<std::int64_t>(connection, "SELECT count(*) FROM chat_index_status WHERE chat_id=?1", "c1",
                                         "extra");
  });
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), common::CoreError::storage(std::string("column index out of range")));
}

}  // namespace
}  // namespace brackmoor::records
