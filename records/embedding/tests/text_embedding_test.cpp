/*
 * Checks the path from a text to its normalised vector, and the pruning of the two vector caches.
 * Small cases fix the rules for unknown words, the size limit and repeated tokens by hand. A
 * larger set is compared with outside programs: a reference tokenizer turns the texts into ids,
 * numpy turns those ids into vectors, and each value may differ only in its last place. The
 * pruning test uses a database of its own and needs no model.
 */
#include "records/embedding/text_embedding.h"

#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "records/embedding/potion_model.h"
#include "records/embedding/text_tokenizer.h"
#include "records/embedding/tests/support/potion_fixture_files.h"

#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

using common::os::testing::TempDir;

class TextEmbeddingTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (testing::potion_fixture_folder().empty()) GTEST_SKIP() << "this build pins no synthetic embedding model";
  }
  const PotionModel& model() { return testing::fixture_model(); }
};

/// How many representable floats lie between `a` and `b`.
std::int64_t ulps_apart(float a, float b) {
  // Maps a float's bits to an integer that grows with its value. Negative floats have bit patterns
  // that run the wrong way, so they are mirrored: -0.0 becomes 0, the same as +0.0, and the
  // negative float closest to zero becomes -1. The result is 64 bits wide because the distance
  // between two such numbers can exceed 32 bits.
  const auto ordered = [](float f) {
    const auto bits = static_cast<std::int64_t>(std::bit_cast<std::int32_t>(f));
    return bits < 0 ? std::int64_t{INT32_MIN} - bits : bits;
  };
  return std::llabs(ordered(a) - ordered(b));
}

TEST_F(TextEmbeddingTest, TextsWithoutOrdinaryTokensHaveNoVector) {
  EXPECT_TRUE(embed_text(model(), "").empty());
  EXPECT_TRUE(embed_text(model(), "   \t\n").empty());
  // Typed out, "[UNK]" is the ordinary words "[", "unk" and "]".
  EXPECT_FALSE(embed_text(model(), "\xC5\x8B [UNK]").empty());
  // In the last word "a" is a known piece, but one unknown character makes the whole word unknown.
  // Unknown tokens add nothing to the vector, so none is left.
  EXPECT_TRUE(embed_text(model(), "\xC5\x8B \xF0\x9F\x98\x80 a\xC5\x8B").empty());  // only unknown words
}

TEST_F(TextEmbeddingTest, TheSizeLimitIsInclusive) {
  const std::string exact(kMaxEmbeddedTextBytes, 'a');  // one word over 100 characters: unknown
  EXPECT_TRUE(embed_text(model(), exact).empty());
  // The long word above gives no vector at any length, so it cannot show where the limit lies.
  // This text has known words and is filled up to the exact size with at most four x's; one byte
  // more and the vector is empty.
  std::string words;
  while (words.size() + 5 <= kMaxEmbeddedTextBytes) words += "note ";
  words.append(kMaxEmbeddedTextBytes - words.size(), 'x');
  ASSERT_EQ(words.size(), kMaxEmbeddedTextBytes);
  EXPECT_EQ(embed_text(model(), words).size(), kPotionWidth);
  EXPECT_TRUE(embed_text(model(), words + "x").empty());
}

TEST_F(TextEmbeddingTest, OneTokenIsItsRowScaledAndRepeatsChangeNothing) {
  const std::uint32_t id = model().vocabulary.at("note");
  const float* row = model().matrix.data() + static_cast<std::size_t>(id) * kPotionWidth;
  // Summed in float and in index order because the values are compared exactly below; a sum in
  // double could differ in the last bit.
  float squares = 0.0F;
  for (std::size_t i = 0; i < kPotionWidth; ++i) squares += row[i] * row[i];
  const float norm = std::sqrt(squares);
  const std::vector<float> once = embed_text(model(), "note");
  ASSERT_EQ(once.size(), kPotionWidth);
  float length = 0.0F;
  for (std::size_t i = 0; i < kPotionWidth; ++i) {
    EXPECT_EQ(once[i], row[i] / norm);
    length += once[i] * once[i];
  }
  EXPECT_NEAR(length, 1.0F, 1e-5F);
  // Doubling a float is exact, so the mean of two equal rows is the same row, bit for bit.
  EXPECT_EQ(embed_text(model(), "note note"), once);
  EXPECT_EQ(embed_text(model(), "NOTE [UNK] \xC5\x8B"), embed_text(model(), "note [ unk ]"));
}

TEST_F(TextEmbeddingTest, AgreesWithNumpyOverTheReferenceTokens) {
  std::vector<std::string> texts = {"The parser config lives in settings.toml.", "note", "my vehicle", "Caf\xC3\xA9 na\xC3\xAFve",
                                    "\xE4\xB8\x80\xE4\xB8\x81 abc", "x\xC2\xB2 + 42 = ?"};
  std::string prompt;
  // 240 × 5 = 1,200 bytes, so the two texts made from it are 1,201 and 1,200 bytes long.
  for (int i = 0; i < 240; ++i) prompt += "note ";
  texts.push_back(prompt + "x");
  texts.push_back(prompt.substr(0, 1200));
  // A fixed seed gives the same texts in each run.
  std::uint32_t state = 99;
  for (int t = 0; t < 40; ++t) {
    std::string text;
    // From 1 word up to 1 + 39 × 7 = 274 words.
    for (int w = 0; w < 1 + t * 7; ++w) {
      state = state * 1664525U + 1013904223U;
      const std::vector<std::string> words = {"hello", "World", "chat", "search", "INDEX", "memory", "e\xCC\x81", "q", "zz"};
      text += words[(state >> 8) % words.size()] + " ";
    }
    texts.push_back(text);
  }
  std::string tokens_in;
  // Written as a JSON string, a text stays on one line even if it contains a line break, so output
  // lines can be matched to texts by position.
  for (const auto& text : texts) tokens_in += common::json::to_string(boost::json::value(text)) + "\n";
  const std::string fixture(testing::potion_fixture_folder());
  const std::string ids = testing::run_with_input(testing::oracle_tokenizer_command(fixture + "/tokenizer.json"), tokens_in);
  const std::string vectors = testing::run_with_input(testing::oracle_embedding_command(fixture), ids);
  std::istringstream lines(vectors);
  std::string line;
  std::size_t n = 0;
  for (; std::getline(lines, line) && n < texts.size(); ++n) {
    SCOPED_TRACE(texts[n].substr(0, 60));
    const std::vector<float> ours = embed_text(model(), texts[n]);
    std::istringstream hex(line);
    std::vector<float> theirs;
    // Each word is a float's bit pattern in hex, so nothing is rounded on the way: 3f800000 reads
    // back as 1.0.
    std::string word;
    while (hex >> word) theirs.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(std::stoul(word, nullptr, 16))));
    ASSERT_EQ(ours.size(), theirs.size());
    for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_LE(ulps_apart(ours[i], theirs[i]), 1) << i;
  }
  // Catches an oracle that stopped early; the loop alone would pass with no lines at all.
  EXPECT_EQ(n, texts.size());
}

TEST(PruneVectors, KeepsTheNewestRowsOfEachCache) {
  TempDir dir;
  auto connection = common::sqlite::Connection::open(dir.path() / "v.sqlite");
  ASSERT_TRUE(connection);
  // The row number is padded to nine digits so that created_at sorts as text in the order of the
  // numbers; 'h1' is the oldest row.
  ASSERT_TRUE(connection->execute(
      "CREATE TABLE project_memory_vectors(content_hash TEXT, model_revision TEXT, vector BLOB, created_at TEXT);"
      "CREATE TABLE project_memory_chunk_vectors(chat_id TEXT, created_at TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<120000) "
      "INSERT INTO project_memory_vectors SELECT 'h'||i,'r',x'00',printf('2026-01-01T00:00:%09d',i) FROM n;"
      "INSERT INTO project_memory_chunk_vectors SELECT 'c',created_at FROM project_memory_vectors;"));
  // At exactly 120,000 rows nothing may be deleted.
  ASSERT_TRUE(prune_memory_vectors(*connection));
  ASSERT_TRUE(prune_chunk_vectors(*connection));
  auto count = [&](const char* sql) {
    auto statement = connection->prepare(sql);
    EXPECT_TRUE(statement);
    EXPECT_TRUE(statement->step());
    return statement->column_int64(0);
  };
  EXPECT_EQ(count("SELECT count(*) FROM project_memory_vectors"), 120000);
  // One newer row makes 120,001, so the next prune has to drop exactly the oldest.
  ASSERT_TRUE(connection->execute(
      "INSERT INTO project_memory_vectors VALUES ('new','r',x'00','2027-01-01');"
      "INSERT INTO project_memory_chunk_vectors VALUES ('c','2027-01-01');"));
  ASSERT_TRUE(prune_memory_vectors(*connection));
  ASSERT_TRUE(prune_chunk_vectors(*connection));
  EXPECT_EQ(count("SELECT count(*) FROM project_memory_vectors"), 120000);
  EXPECT_EQ(count("SELECT count(*) FROM project_memory_vectors WHERE content_hash='h1'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM project_memory_vectors WHERE content_hash='new'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM project_memory_chunk_vectors"), 120000);
  // This table has no hash to look up; that its oldest time is now that of row 2 shows that row 1
  // went.
  EXPECT_EQ(count("SELECT min(created_at)='2026-01-01T00:00:000000002' FROM project_memory_chunk_vectors"), 1);
}

}  // namespace
}  // namespace brackmoor::records
