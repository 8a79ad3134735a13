#include "common/json/json.h"
#include "common/testing/json_text.h"
#include "records/tool_evidence/tests/evidence_fixture.h"

#include <boost/json/value.hpp>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
using common::os::testing::mode_of;
using testing::EvidenceTest;
using testing::run_python;
using testing::run_shell;
using testing::shell_quote;

// Reads a written file with python3's json module and reports what a reader
// outside the engine sees: the key order, the text's UTF-16 length, whether
// the bytes are exactly the compact form, and the preview rule.
constexpr const char* kInspectEvidence = R"PY(
import json, sys
raw = open(sys.argv[1], 'rb').read()
record = json.loads(raw)
text = record['text']
units = text.encode('utf-16-le')
preview = units[:2000].decode('utf-16-le', errors='ignore')
print(json.dumps({
    'keys': list(record.keys()),
    'units': len(units) // 2,
    'compact': json.dumps(record, separators=(',', ':'), ensure_ascii=False).encode() == raw,
    'previewMatches': record['preview'] == preview,
    'tail': text[-2:],
}))
)PY";

// The SHA-256 of the stored text as sha256sum computes it.
std::string sha256sum_of_text(const std::filesystem::path& file) {
  const std::string out = run_shell(testing::python_program() +
                                    " -c 'import json,sys; sys.stdout.buffer.write(json.load(open(sys.argv[1]))"
                                    "[\"text\"].encode())' " +
                                    shell_quote(file.string()) + " | sha256sum");
  return out.substr(0, 64);
}

bj::object inspect(const std::filesystem::path& file) {
  return common::testing::parse(run_python(kInspectEvidence, {file.string()})).as_object();
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct TruncationCase {
  const char* name;
  std::string result;        // the string result; its text adds two quotation marks
  std::uint64_t characters;  // stored UTF-16 units
  std::uint64_t original;    // UTF-16 units before the limit
  std::string tail;          // the stored text's last two characters
};

TEST_F(EvidenceTest, StoresTextsUpToTheLimitAndCutsLongerOnesBetweenCharacters) {
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  const std::vector<TruncationCase> cases = {
      {"exactly the limit", std::string(999'998, 'x'), 1'000'000, 1'000'000, "x\""},
      {"one over the limit", std::string(999'999, 'x'), 1'000'000, 1'000'001, "xx"},
      // The emoji takes units 999,999 and 1,000,000: it cannot be kept whole.
      {"astral character across the cut", std::string(999'998, 'x') + smile + "y", 999'999, 1'000'003, "xx"},
      {"astral character just inside", std::string(999'997, 'x') + smile, 1'000'000, 1'000'001, "x" + smile},
      // Two-byte characters everywhere, and between runs of ASCII, up to the cut.
      {"non-ASCII throughout", repeated("\xc3\xa9", 1'200'000), 1'000'000, 1'200'002, "\xc3\xa9\xc3\xa9"},
      {"ASCII runs between two-byte characters", repeated(std::string(15, 'x') + "\xc3\xa9", 70'000), 1'000'000,
       1'120'002, "xx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolEvidenceSummary summary = store_result(bj::value(c.result));
    EXPECT_EQ(summary.characters, c.characters);
    EXPECT_EQ(summary.original_characters, c.original);
    EXPECT_EQ(summary.truncated, c.characters != c.original);

    const auto file = file_of(summary.id);
    const bj::object seen = inspect(file);
    EXPECT_EQ(seen.at("units").as_int64(), static_cast<std::int64_t>(c.characters));
    EXPECT_EQ(seen.at("tail").as_string(), c.tail);
    EXPECT_TRUE(seen.at("previewMatches").as_bool());
    EXPECT_EQ(sha256sum_of_text(file), summary.sha256);
  }
}

TEST_F(EvidenceTest, WritesOneCompactRecordWhoseSummaryIsTheRecordWithoutItsText) {
  const bj::value result =
      common::testing::parse(R"({"exitCode":0,"stdout":"caf\u00e9 \ud83d\ude00\n\"done\"","ok":true})");
  const ToolEvidenceSummary summary = store_result(result);

  const auto file = file_of(summary.id);
  const bj::object seen = inspect(file);
  const std::vector<std::string> keys = {"id",        "chatId",  "tool",   "at",  "characters", "originalCharacters",
                                         "truncated", "preview", "sha256", "text"};
  std::vector<std::string> seen_keys;
  for (const auto& key : seen.at("keys").as_array()) seen_keys.emplace_back(key.as_string());
  EXPECT_EQ(seen_keys, keys);
  EXPECT_TRUE(seen.at("compact").as_bool());
  EXPECT_EQ(sha256sum_of_text(file), summary.sha256);

  // Everything but the text is in the summary, in the record's order.
  bj::object record = common::testing::parse(common::os::testing::read_plain(file)).as_object();
  const std::string text(record.at("text").as_string());
  EXPECT_EQ(text, common::json::to_string(result));
  record.erase("text");
  EXPECT_EQ(common::json::to_string(summary.to_json()), common::json::to_string(record));

  EXPECT_EQ(summary.chat_id, "chat-1");
  EXPECT_EQ(summary.tool, "run_command");
  EXPECT_EQ(summary.preview, text);
  EXPECT_FALSE(summary.truncated);
  EXPECT_EQ(summary.at.size(), 24u);
  EXPECT_EQ(summary.at.back(), 'Z');
  EXPECT_EQ(summary.id.size(), 36u);
  EXPECT_EQ(summary.id[14], '4');
}

// The stored text is escaped again inside the record, a block of bytes at a
// time, and a large one is hashed while that happens: quotes, backslashes
// and escaped controls at every offset of a block, in a small result and in
// one past the size from which the hash is worked out beside the encoding,
// give the exact compact record with the hash of its text.
TEST_F(EvidenceTest, TextsDenseWithEscapesAreStoredExactlyWithTheirHash) {
  const std::string piece = "a\"b\\c\xc3\xa9\"\"\\\\d\xf0\x9f\x98\x80 \n\t\x01/";
  for (const std::size_t size : {std::size_t{3'000}, std::size_t{400'000}}) {
    SCOPED_TRACE(size);
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) text += std::string(i % 17, 'x') + piece;
    const bj::value result(text);
    const ToolEvidenceSummary summary = store_result(result);
    EXPECT_FALSE(summary.truncated);

    const auto file = file_of(summary.id);
    const bj::object seen = inspect(file);
    EXPECT_TRUE(seen.at("compact").as_bool());
    EXPECT_EQ(seen.at("units").as_int64(), static_cast<std::int64_t>(summary.characters));
    EXPECT_EQ(sha256sum_of_text(file), summary.sha256);
    const bj::object record = common::testing::parse(common::os::testing::read_plain(file)).as_object();
    EXPECT_EQ(record.at("text").as_string(), common::json::to_string(result));
    EXPECT_EQ(record.at("sha256").as_string(), summary.sha256);
  }
}

TEST_F(EvidenceTest, AStringResultKeepsItsQuotationMarksAndEveryWriteMakesANewFile) {
  const ToolEvidenceSummary first = store_result(bj::value("abc"));
  const ToolEvidenceSummary second = store_result(bj::value("abc"));
  EXPECT_EQ(first.characters, 5u);
  EXPECT_EQ(first.preview, "\"abc\"");
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.sha256, second.sha256);
  EXPECT_TRUE(std::filesystem::is_regular_file(file_of(first.id)));
  EXPECT_TRUE(std::filesystem::is_regular_file(file_of(second.id)));
}

TEST_F(EvidenceTest, FolderIsPrivateAndEachFilePrivateWhateverTheUmask) {
  std::filesystem::create_directories(data());
  for (const mode_t mask : {mode_t{0}, mode_t{0022}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    std::filesystem::remove_all(folder());
    const mode_t before = ::umask(mask);
    auto summary = write_tool_evidence(store_, "chat-1", "run_command", bj::value(42));
    ::umask(before);
    ASSERT_TRUE(summary) << summary.error().text();
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(file_of(summary->id)), 0600u);
  }
}

TEST_F(EvidenceTest, AStoreWhoseFolderHasNoParentRefusesBoth) {
  ToolEvidenceStore bare{"tool-results"};
  auto written = write_tool_evidence(bare, "chat-1", "run_command", bj::value(1));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), common::CoreError::storage(std::string(kToolEvidenceNoParentText)));
  auto read = read_tool_evidence(bare, std::string(36, 'a'), "chat-1", std::nullopt, std::nullopt);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), common::CoreError::storage(std::string(kToolEvidenceNoParentText)));
}

}  // namespace
}  // namespace brackmoor::records
