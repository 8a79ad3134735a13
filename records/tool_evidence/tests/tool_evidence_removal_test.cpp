/*
 * Stores results for several chats, plants files that only resemble records beside them, and
 * checks which names are left after a removal by chat. The results go through write_tool_evidence,
 * so their heads are as the store writes them, while the planted files are written raw. Listing
 * chats and removing their results are expected to recognise the same owners, so both must pass
 * over the same files. A folder that does not exist and one that is a symbolic link are covered as
 * well.
 */
#include "common/json/json.h"
#include "records/tool_evidence/tests/evidence_fixture.h"

#include <boost/json/value.hpp>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::EvidenceTest;

class EvidenceRemovalTest : public EvidenceTest {
 protected:
  // Throws on failure because gtest's fatal assertions need a function returning void. The stored
  // text is the JSON form of the string, so it keeps its quotation marks.
  std::string stored_for(const std::string& chat_id) {
    auto summary = write_tool_evidence(store_, chat_id, "read_file", bj::value("text of " + chat_id));
    if (!summary) throw std::runtime_error("write failed: " + summary.error().text());
    return summary->id;
  }

  void write_file(const std::string& name, const std::string& bytes) {
    std::ofstream(folder() / name, std::ios::binary) << bytes;
  }

  std::set<std::string> names_left() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) names.insert(entry.path().filename().string());
    return names;
  }
};

TEST_F(EvidenceRemovalTest, TheResultsOfTheChatsNamedGoAndEveryOtherFileStays) {
  const std::string quoted = "odd \"quoted\" \\ chat \u00e9";
  // Longer than the 4096 bytes read from a record's head, so this chat id never ends inside them
  // and its result has no known owner.
  const std::string long_chat(5000, 'c');
  const std::string first = stored_for("chat-1");
  const std::string second = stored_for("chat-1");
  const std::string kept = stored_for("chat-2");
  const std::string odd = stored_for(quoted);
  const std::string too_long = stored_for(long_chat);
  // Files the store did not write as it writes a record: nobody's to remove.
  const std::string other_order = "0b3c9d2e-0000-4000-8000-000000000001";
  write_file(other_order + ".json", R"({"chatId":"chat-1","id":")" + other_order + R"("})");
  const std::string other_id = "0b3c9d2e-0000-4000-8000-000000000002";
  // The members are in the right order, but the id inside is not the one in the file's name.
  write_file(other_id + ".json", R"({"id":"0b3c9d2e-0000-4000-8000-00000000000f","chatId":"chat-1"})");
  const std::string damaged = "0b3c9d2e-0000-4000-8000-000000000003";
  write_file(damaged + ".json", "not a record");
  write_file("notes.txt", R"({"id":"x","chatId":"chat-1"})");
  fs::create_directory(folder() / "0b3c9d2e-0000-4000-8000-000000000004.json");

  auto chats = tool_evidence_chats(store_);
  ASSERT_TRUE(chats) << chats.error().text();
  EXPECT_EQ(*chats, (std::set<std::string>{"chat-1", "chat-2", quoted}));

  auto removed = remove_tool_evidence_of_chats(store_, {"chat-1", quoted, long_chat, "no such chat"});
  ASSERT_TRUE(removed) << removed.error().text();
  // Two results of chat-1 and one of the quoted chat; the long chat and the unknown one are named
  // but add nothing.
  EXPECT_EQ(*removed, 3u);
  EXPECT_EQ(names_left(), (std::set<std::string>{kept + ".json", too_long + ".json", other_order + ".json",
                                                 other_id + ".json", damaged + ".json", "notes.txt",
                                                 "0b3c9d2e-0000-4000-8000-000000000004.json"}));
  for (const std::string& gone : {first, second, odd}) {
    // Each read names the chat that owned the result, so a refusal cannot come from a chat
    // mismatch.
    EXPECT_FALSE(read_tool_evidence(store_, gone, gone == odd ? quoted : "chat-1", 0, 100)) << gone;
  }
  auto page = read_tool_evidence(store_, kept, "chat-2", 0, 100);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->content, "\"text of chat-2\"");
}

TEST_F(EvidenceRemovalTest, AFolderNothingWasEverStoredInIsNotMadeByEither) {
  auto chats = tool_evidence_chats(store_);
  ASSERT_TRUE(chats);
  EXPECT_TRUE(chats->empty());
  auto removed = remove_tool_evidence_of_chats(store_, {"chat-1"});
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0u);
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(EvidenceRemovalTest, AFolderThatIsALinkIsRefusedAsTheStoreRefusesIt) {
  // The link's target holds a well-formed record of chat-1, which would be listed and removed if
  // the link were followed.
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(data());
  fs::create_directory_symlink(dir_ / "elsewhere", folder());
  std::ofstream(dir_ / "elsewhere" / "0b3c9d2e-0000-4000-8000-000000000005.json")
      << R"({"id":"0b3c9d2e-0000-4000-8000-000000000005","chatId":"chat-1"})";
  for (const auto& failed : {tool_evidence_chats(store_).error(), remove_tool_evidence_of_chats(store_, {"chat-1"}).error()}) {
    EXPECT_EQ(failed.text(), kToolEvidenceNotRealDirectoryText);
  }
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "0b3c9d2e-0000-4000-8000-000000000005.json"));
}

}  // namespace
}  // namespace brackmoor::records
