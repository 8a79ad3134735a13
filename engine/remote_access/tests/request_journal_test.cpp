/*
 * Checks the journal that remembers remote requests, from its keys and digests through its JSON
 * text to the file on disk. The text tests run the writer and the reader in memory, while the file
 * tests work in a scratch folder and cover size, links and permissions. The last test fills
 * journals to capacity and checks which entries may be dropped. Throughout, an entry without a
 * receipt is a pending one.
 */
#include "engine/remote_access/request_journal.h"

#include "common/json/json.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace brackmoor::engine::remote_access_unit {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// A parse error becomes an exception, so a mistyped literal fails the test at once and not in a
// later comparison.
bj::value json(std::string_view text) {
  auto parsed = common::json::parse(text);
  if (!parsed) throw std::runtime_error("test JSON does not parse");
  return std::move(*parsed);
}

// Given in upper case, while the key expected below holds the lower-case form: the spelling of an
// id does not change its key.
const remote::Uuid kCredential = *remote::Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
const remote::Uuid kRequest = *remote::Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");

TEST(RequestJournal, KeyAndDigestAreTheCallersAndTheOperations) {
  const std::string key = journal_key(kCredential, kRequest);
  EXPECT_EQ(key, "0f8fad5b-d9cb-469f-a165-70867728950e:7c9e6679-7425-40de-944b-e07fc1f90ae7");
  // 36 characters for each id and one for the colon: 36 + 1 + 36 = 73.
  EXPECT_EQ(key.size(), 73u);
  const bj::object send = json(R"({"chatId":"C","prompt":"  hi  ","selection":null})").as_object();
  // The digest is pinned as a literal because journals store it. Computed in another way, it would
  // no longer match the entries already saved, and their repeats would look like different
  // requests.
  EXPECT_EQ(request_digest("send", send), "280df7e68ab79da9e0da42e10c00aa2c698684f53b4eb1479aa754fa1114ae5b");
  // The members' order is the route's, and it counts.
  const bj::object reordered = json(R"({"prompt":"  hi  ","chatId":"C","selection":null})").as_object();
  EXPECT_NE(request_digest("send", reordered), request_digest("send", send));
  EXPECT_NE(request_digest("steer", send), request_digest("send", send));
}

TEST(RequestJournal, TheTextIsCompactInKeyByteOrderAndReadsBack) {
  RequestJournal journal;
  journal["b:2"] = JournalEntry{.digest = "d2", .receipt = json(R"({"chat_id":"C","state":"queued","sequence":null})"),
                                .completed_at = 1767225600};
  journal["a:1"] = JournalEntry{.digest = "d1", .receipt = std::nullopt, .completed_at = std::nullopt};
  // Added last but written first: by byte value an upper-case B (0x42) sorts before a lower-case a
  // (0x61).
  journal["B:0"] = JournalEntry{.digest = "d0", .receipt = json(R"({"chat":{"id":"x"}})"), .completed_at = 5};
  const std::string text = request_journal_text(journal);
  // An absent receipt is written as null, but an absent completion time is left out.
  EXPECT_EQ(text,
            R"({"B:0":{"digest":"d0","receipt":{"chat":{"id":"x"}},"completed_at":5},)"
            R"("a:1":{"digest":"d1","receipt":null},)"
            R"("b:2":{"digest":"d2","receipt":{"chat_id":"C","state":"queued","sequence":null},"completed_at":1767225600}})");
  EXPECT_EQ(read_request_journal_text(text), journal);
  EXPECT_EQ(request_journal_text(RequestJournal{}), "{}");
}

TEST(RequestJournal, TheReaderTakesBothEntryFormsAndRefusesADamagedFile) {
  struct Case {
    const char* text;
    std::optional<JournalEntry> entry;  // of the key "k"; none: refused
  };
  // An entry may be an object or a two-element array of digest and receipt. A receipt that is
  // missing or null means pending, other JSON values count as receipts, even the number 1, and an
  // unknown member such as note is ignored. Refused are a missing or non-string digest, a time
  // that is negative, fractional or text, and a name repeated at either level.
  const Case cases[] = {
      {R"({"k":{"digest":"d","receipt":{"a":1}}})", JournalEntry{"d", json(R"({"a":1})"), std::nullopt}},
      {R"({"k":{"digest":"d"}})", JournalEntry{"d", std::nullopt, std::nullopt}},
      {R"({"k":{"digest":"d","receipt":null,"note":[1,2]}})", JournalEntry{"d", std::nullopt, std::nullopt}},
      {R"({"k":["d",{"a":1}]})", JournalEntry{"d", json(R"({"a":1})"), std::nullopt}},
      {R"({"k":["d",null]})", JournalEntry{"d", std::nullopt, std::nullopt}},
      {" {\"k\":{\"digest\":\"d\",\"receipt\":1,\"completed_at\":7}} \n", JournalEntry{"d", json("1"), 7}},
      {R"([])", std::nullopt},
      {R"({"k":{"digest":"d"}} x)", std::nullopt},
      {R"({"k":{"digest":"d"})", std::nullopt},
      {R"({"k":"d"})", std::nullopt},
      {R"({"k":{"receipt":null}})", std::nullopt},
      {R"({"k":{"digest":5}})", std::nullopt},
      {R"({"k":["d"]})", std::nullopt},
      {R"({"k":[5,null]})", std::nullopt},
      {R"({"k":{"digest":"d","completed_at":-1}})", std::nullopt},
      {R"({"k":{"digest":"d","completed_at":"today"}})", std::nullopt},
      {R"({"k":{"digest":"d","completed_at":1.5}})", std::nullopt},
      {R"({"k":{"digest":"d","digest":"e"}})", std::nullopt},
      {R"({"k":{"digest":"d"},"k":{"digest":"e"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto read = read_request_journal_text(c.text);
    if (!c.entry) {
      EXPECT_FALSE(read) << c.text;
      continue;
    }
    // ASSERT and not EXPECT, because the checks below need a successful result to read from.
    ASSERT_TRUE(read) << c.text << ": " << read.error().text();
    ASSERT_EQ(read->size(), 1u) << c.text;
    EXPECT_EQ(read->at("k"), *c.entry) << c.text;
  }
}

class RequestJournalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string, and the finished path
    // is taken from that same string.
    std::string pattern = (fs::temp_directory_path() / "request-journal-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no scratch folder");
    data_ = pattern;
  }
  void TearDown() override { fs::remove_all(data_); }

  // Replaces any earlier content. The temporary stream closes the file before the next statement
  // runs.
  void put(const std::string& text) { std::ofstream(data_ / kRequestJournalFileName, std::ios::binary) << text; }

  fs::path data_;
};

TEST_F(RequestJournalFileTest, AMissingFileIsEmptyAndAWrittenOneIsPrivate) {
  // No file is a valid empty journal and not an error, unlike a damaged file.
  const auto missing = read_request_journal(data_);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  RequestJournal journal;
  journal[journal_key(kCredential, kRequest)] = JournalEntry{.digest = "d", .receipt = std::nullopt, .completed_at = {}};
  ASSERT_TRUE(write_request_journal(data_, journal));
  struct stat info {};
  ASSERT_EQ(::stat((data_ / kRequestJournalFileName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_request_journal(data_), journal);
}

TEST_F(RequestJournalFileTest, AFileOverItsLimitOrALinkIsRefusedAndKept) {
  // White space after the object is allowed: the largest file read exactly.
  put("{}" + std::string(kRequestJournalLimit - 2, ' '));
  ASSERT_TRUE(read_request_journal(data_));
  // The braces take two bytes, so limit - 1 spaces make limit + 1 bytes in all, one too many.
  put("{}" + std::string(kRequestJournalLimit - 1, ' '));
  EXPECT_FALSE(read_request_journal(data_));
  EXPECT_EQ(fs::file_size(data_ / kRequestJournalFileName), kRequestJournalLimit + 1);

  // create_symlink needs the name to be free. The link's target holds a valid empty journal, so
  // the refusal is due to the link and not to the content.
  fs::remove(data_ / kRequestJournalFileName);
  std::ofstream(data_ / "elsewhere.json") << "{}";
  fs::create_symlink(data_ / "elsewhere.json", data_ / kRequestJournalFileName);
  EXPECT_FALSE(read_request_journal(data_));
}

TEST(RequestJournalRoom, AFullJournalDropsCompleteEntriesPastTheWindowAndKeepsPendingOnes) {
  constexpr std::uint64_t kNow = 1'800'000'000;
  const bj::value receipt = json(R"({"chat_id":"C","state":"queued","sequence":null})");
  RequestJournal journal;
  for (std::size_t n = 0; n < kRequestJournalCapacity; ++n) {
    // True for n = 0, 41, 82 and so on up to 4059, which makes 100 old entries spread over the
    // journal. They are one second past the keep time; the others are exactly at it, which still
    // counts as inside.
    const bool old = n % 41 == 0 && n / 41 < 100;
    journal["k" + std::to_string(n)] =
        JournalEntry{.digest = "d", .receipt = receipt,
                     .completed_at = old ? kNow - kRequestJournalKeepSeconds - 1 : kNow - kRequestJournalKeepSeconds};
  }
  RequestJournal not_full = journal;
  // k1 is not one of the old entries, so all 100 that could be dropped are still there when the
  // call leaves them alone.
  not_full.erase("k1");
  EXPECT_TRUE(make_journal_room(not_full, kNow));
  EXPECT_EQ(not_full.size(), kRequestJournalCapacity - 1) << "a journal with room is left as it is";

  EXPECT_TRUE(make_journal_room(journal, kNow));
  // All the old entries go in one pass, not just enough of them for one new entry.
  EXPECT_EQ(journal.size(), kRequestJournalCapacity - 100);
  EXPECT_FALSE(journal.contains("k0"));
  EXPECT_TRUE(journal.contains("k1"));

  RequestJournal pending;
  for (std::size_t n = 0; n < kRequestJournalCapacity; ++n) {
    // The completion time is long past, but without a receipt the entry is pending and its age
    // does not matter.
    pending["p" + std::to_string(n)] = JournalEntry{.digest = "d", .receipt = std::nullopt, .completed_at = 1};
  }
  EXPECT_FALSE(make_journal_room(pending, kNow));
  EXPECT_EQ(pending.size(), kRequestJournalCapacity);

  // A complete entry without its time counts as past the window; one from
  // the future (a clock set back) is kept.
  pending.begin()->second.receipt = receipt;
  pending.begin()->second.completed_at.reset();
  std::next(pending.begin())->second.receipt = receipt;
  std::next(pending.begin())->second.completed_at = kNow + 1000;
  // Only the first entry is dropped, and one free place is enough for success.
  EXPECT_TRUE(make_journal_room(pending, kNow));
  EXPECT_EQ(pending.size(), kRequestJournalCapacity - 1);
}

}  // namespace
}  // namespace brackmoor::engine::remote_access_unit
