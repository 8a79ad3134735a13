/*
 * Checks that damaged, swapped or foreign evidence is refused with the exact error text. The table
 * tests store a good result through the fixture, apply a case's change to the files or the
 * request, and then read through the same store. The first table varies ids and record files; the
 * second replaces the folders above them, where writes must be refused as well. Cases share one
 * scratch folder, so the folder test clears it before each round.
 */
#include "common/json/json.h"
#include "records/tool_evidence/tests/evidence_fixture.h"

#include <boost/json/value.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using common::os::testing::read_plain;
using common::os::testing::write_plain;
using testing::EvidenceTest;
using testing::run_python;

// Edits a stored record the way an outside program would: python3 loads it,
// applies one change and writes it back compactly.
constexpr const char* kEditEvidence = R"PY(
import json, sys
path, change = sys.argv[1], sys.argv[2]
record = json.load(open(path, encoding='utf-8'))
if change == 'same-length-text':
    record['text'] = record['text'][:-2] + 'X"'
elif change == 'longer-text':
    record['text'] = record['text'] + ' '
elif change == 'other-chat':
    record['chatId'] = 'chat-2'
elif change == 'drop-id':
    del record['id']
elif change == 'text-number':
    record['text'] = 7
elif change == 'drop-checks-and-edit':
    del record['characters']
    del record['sha256']
    record['text'] = 'edited'
elif change == 'characters-as-text':
    record['characters'] = 'many'
    record['text'] = record['text'] + '!'
elif change == 'negative-characters':
    record['characters'] = -1
    record['text'] = record['text'] + '!'
open(path, 'w', encoding='utf-8').write(json.dumps(record, separators=(',', ':'), ensure_ascii=False))
)PY";

constexpr const char* kNotFoundText = "No such file or directory (os error 2)";

// Some cases change the request through the returned id or the chat and leave the file alone;
// others change the file and keep the id.
struct RefusalCase {
  const char* name;
  // Alters the store's files after one result of "chat-1" was stored, and
  // answers the id to ask for.
  std::function<std::string(EvidenceTest&, const std::string& id, const fs::path& file)> alter;
  std::string chat;
  std::string error;  // empty: the read succeeds
};

class EvidenceRefusalTest : public EvidenceTest {
 public:
  // Runs one named change of the script above, then returns the id unchanged so a table entry can
  // be a single expression. An unknown name changes no field but still rewrites the file; a
  // failing script throws.
  static std::string edited(const std::string& id, const fs::path& file, const char* change) {
    run_python(kEditEvidence, {file.string(), change});
    return id;
  }
};

TEST_F(EvidenceRefusalTest, EveryReadVerifiesTheFileAndTheRecordBeforeAPageIsGivenOut) {
  // The cases also pin the order of checks. Adding a space to the text spoils both count and
  // digest, and the count is reported; with an unusable count, the digest catches the edit.
  const std::vector<RefusalCase> cases = {
      {"unchanged", [](auto&, const auto& id, const auto&) { return id; }, "chat-1", ""},
      {"35 characters", [](auto&, const auto& id, const auto&) { return id.substr(1); }, "chat-1",
       std::string(kInvalidToolResultReferenceText)},
      {"37 characters", [](auto&, const auto& id, const auto&) { return id + "0"; }, "chat-1",
       std::string(kInvalidToolResultReferenceText)},
      // A folder of that name is never looked at: the id is refused first.
      {"letter past f",
       [](EvidenceTest& t, const std::string& id, const auto&) {
         const std::string bad = "g" + id.substr(1);
         fs::create_directory(t.file_of(bad));
         return bad;
       },
       "chat-1", std::string(kInvalidToolResultReferenceText)},
      {"path separator in the id", [](auto&, const auto& id, const auto&) { return "../" + id.substr(3); }, "chat-1",
       std::string(kInvalidToolResultReferenceText)},
      {"unknown id",
       [](auto&, const auto&, const auto&) { return std::string("00000000-0000-4000-8000-000000000000"); }, "chat-1",
       kNotFoundText},
      {"upper-case copy of the file",
       [](EvidenceTest& t, const std::string& id, const fs::path& file) {
         // The upper-case id passes the format check and a file of that name exists, but the
         // record inside still holds the lower-case id.
         std::string upper = id;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         fs::copy_file(file, t.file_of(upper));
         return upper;
       },
       "chat-1", std::string(kToolEvidenceIdMismatchText)},
      {"id missing", [](auto&, const auto& id, const auto& file) { return edited(id, file, "drop-id"); }, "chat-1",
       std::string(kToolEvidenceIdMismatchText)},
      {"asked by another chat", [](auto&, const auto& id, const auto&) { return id; }, "chat-2",
       std::string(kToolEvidenceOtherChatText)},
      {"chatId changed", [](auto&, const auto& id, const auto& file) { return edited(id, file, "other-chat"); },
       "chat-1", std::string(kToolEvidenceOtherChatText)},
      {"text not a string", [](auto&, const auto& id, const auto& file) { return edited(id, file, "text-number"); },
       "chat-1", std::string(kInvalidToolEvidenceTextText)},
      {"text changed, length too",
       [](auto&, const auto& id, const auto& file) { return edited(id, file, "longer-text"); }, "chat-1",
       std::string(kToolEvidenceCountMismatchText)},
      {"text changed, same length",
       [](auto&, const auto& id, const auto& file) { return edited(id, file, "same-length-text"); }, "chat-1",
       std::string(kToolEvidenceIntegrityText)},
      {"record without count and digest",
       [](auto&, const auto& id, const auto& file) { return edited(id, file, "drop-checks-and-edit"); }, "chat-1", ""},
      // A count that is no non-negative integer is not checked; the digest still is.
      {"count as text", [](auto&, const auto& id, const auto& file) { return edited(id, file, "characters-as-text"); },
       "chat-1", std::string(kToolEvidenceIntegrityText)},
      {"negative count",
       [](auto&, const auto& id, const auto& file) { return edited(id, file, "negative-characters"); }, "chat-1",
       std::string(kToolEvidenceIntegrityText)},
      {"not JSON",
       [](auto&, const auto& id, const auto& file) {
         // The record is cut after its first key; the expected text comes from parsing the same
         // bytes, so it follows the parser's wording.
         write_plain(file, "{\"id\":");
         return id;
       },
       "chat-1", common::json::parse("{\"id\":").error().display()},
      {"file replaced by a folder",
       [](auto&, const auto& id, const auto& file) {
         fs::remove(file);
         fs::create_directory(file);
         return id;
       },
       "chat-1", std::string(kInvalidToolEvidenceFileText)},
      {"file replaced by a link to a good copy",
       [](EvidenceTest& t, const std::string& id, const fs::path& file) {
         // The link leads to an intact record, so the refusal can only come from the link itself.
         fs::rename(file, t.data() / "copy.json");
         fs::create_symlink(t.data() / "copy.json", file);
         return id;
       },
       "chat-1", std::string(kInvalidToolEvidenceFileText)},
      {"file over 32 MiB",
       [](auto&, const auto& id, const auto& file) {
         // Growing the file fills it with zero bytes that would also spoil the JSON; the expected
         // error shows that the size is tested before the content is parsed.
         fs::resize_file(file, kToolEvidenceFileLimit + 1);
         return id;
       },
       "chat-1", std::string(kInvalidToolEvidenceFileText)},
      // A FIFO would block an ordinary open for reading; it is refused unopened.
      {"file replaced by a FIFO",
       [](auto&, const auto& id, const auto& file) {
         fs::remove(file);
         ::mkfifo(file.c_str(), 0600);
         return id;
       },
       "chat-1", std::string(kInvalidToolEvidenceFileText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case stores its own result, so earlier damage does not reach it. The stored text ends
    // in "two" and a quotation mark; the same-length edit turns the o into X, which leaves the
    // count right and the digest wrong.
    const ToolEvidenceSummary summary = store_result(bj::value("line one\nline two"));
    const std::string id = c.alter(*this, summary.id, file_of(summary.id));
    auto page = read_tool_evidence(store_, id, c.chat, std::nullopt, std::nullopt);
    if (c.error.empty()) {
      EXPECT_TRUE(page) << page.error().text();
    } else {
      // Must be an ASSERT: error() may not be called on a result that holds a value.
      ASSERT_FALSE(page) << c.name;
      EXPECT_EQ(page.error(), common::CoreError::storage(std::string(c.error)));
    }
  }
}

struct FolderCase {
  const char* name;
  // Runs after one good result is stored, so the folders exist and can be moved or replaced.
  std::function<void(EvidenceTest&)> arrange;
  std::string error;
};

TEST_F(EvidenceRefusalTest, AFolderThatIsNoRealDirectoryStopsWritesAndReads) {
  const std::vector<FolderCase> cases = {
      {"folder replaced by a link to a real directory",
       [](EvidenceTest& t) {
         // The real directory moves with its record inside, so following the link would find it;
         // the link is refused all the same.
         fs::rename(t.folder(), t.data() / "elsewhere");
         fs::create_directory_symlink(t.data() / "elsewhere", t.folder());
       },
       std::string(kToolEvidenceNotRealDirectoryText)},
      {"folder replaced by a file",
       [](EvidenceTest& t) {
         fs::remove_all(t.folder());
         write_plain(t.folder(), "not a folder");
       },
       std::string(kToolEvidenceNotRealDirectoryText)},
      {"data folder replaced by a link",
       [](EvidenceTest& t) {
         // Here the parent is the link and tool-results below it is real, so a different text is
         // expected.
         fs::rename(t.data(), t.dir_ / "real-data");
         fs::create_directory_symlink(t.dir_ / "real-data", t.data());
       },
       "Storage path must be a real directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous round, which may have left the data folder as a link. Its target goes
    // first, then the link itself, then a plain folder if there is one; is_symlink looks at the
    // link, so a dangling one is still found.
    fs::remove_all(dir_.path() / "real-data");
    if (fs::is_symlink(data())) fs::remove(data());
    fs::remove_all(data());
    const ToolEvidenceSummary summary = store_result(bj::value("kept"));
    c.arrange(*this);

    auto written = write_tool_evidence(store_, "chat-1", "run_command", bj::value("more"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), common::CoreError::storage(std::string(c.error)));
    auto page = read_tool_evidence(store_, summary.id, "chat-1", std::nullopt, std::nullopt);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), common::CoreError::storage(std::string(c.error)));
  }
}

TEST_F(EvidenceRefusalTest, AReadOfAFreshStoreMakesTheFolderAndFindsNothing) {
  // The id is well formed, so it passes the format check and the read gets as far as the missing
  // file.
  auto page = read_tool_evidence(store_, "00000000-0000-4000-8000-000000000000", "chat-1", 0, 10);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), common::CoreError::storage(std::string(kNotFoundText)));
  // The failed read has still created the folder, open to its owner only.
  EXPECT_EQ(common::os::testing::mode_of(folder()), 0700u);
}

}  // namespace
}  // namespace brackmoor::records
