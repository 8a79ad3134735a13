/*
 * Runs the listing and removal of text attachments against a real temporary folder. Genuine
 * records are written through the store, while lookalikes are planted as raw files, so the tests
 * show both what goes and what must stay. The second test covers a folder that is missing or is a
 * link.
 */
#include "media/attachments/attachment_removal.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "media/attachments/text_attachments.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace brackmoor::media::attachment_removal_tests {

namespace async = common::async;
namespace bj = boost::json;
namespace fs = std::filesystem;
using common::os::testing::TempDir;
using common::os::testing::write_plain;

class AttachmentRemovalTest : public async::testing::AsyncTest {
 protected:
  // The store is built on this same path, so planted files land beside its own records.
  fs::path folder() const { return dir / "files"; }

  /// A text attached to the chat through the store; its reference.
  std::string attached(const std::string& chat) {
    // The chat is part of the text too, but ownership must come from the record's leading members.
    auto record = run(attach_text_files(store, "text of " + chat, "a.txt", chat, {}));
    if (!record) throw std::runtime_error(record.error().text());
    return std::string(record->at("id").as_string());
  }
  // Creates the folder itself, so planting works even before the store has written anything.
  void plant(const std::string& name, std::string_view bytes) {
    fs::create_directories(folder());
    write_plain(folder() / name, bytes);
  }
  std::set<std::string> names_left() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) names.insert(entry.path().filename().string());
    return names;
  }

  TempDir dir;
  // Declared after the directory because its initializer calls folder(), which reads that member;
  // members are initialized in declaration order.
  std::shared_ptr<TextAttachmentStore> store =
      std::make_shared<TextAttachmentStore>(folder(), runtime.blocking_pool(), [] { return false; });
};

TEST_F(AttachmentRemovalTest, TheChatsTextsGoButThoseStillNamedAndEveryFileItsStoreDidNotWriteStay) {
  // Quotes and a backslash are escaped in JSON, so this chat matches only if the head reader
  // undoes the escapes.
  const std::string quoted = "odd \"quoted\" \\ chat";
  const std::string first = attached("chat-1");
  const std::string second = attached("chat-1");
  const std::string named = attached("chat-1");
  const std::string other = attached("chat-2");
  const std::string odd = attached(quoted);
  // A staged cloud file's record: its owner's, whatever chat it names.
  const std::string cloud = "0b3c9d2e-0000-4000-8000-000000000001";
  // Here "name" stands between "kind" and "chatId", which is enough for the owner reader to pass
  // the record over although it names chat-1.
  plant(cloud + ".json", R"({"id":")" + cloud +
                             R"(","kind":"file","name":"a.txt","chatId":"chat-1",)"
                             R"("cloud":{"connectionId":"c","linkId":")" +
                             cloud + R"(","mode":"edit"}})");
  // A record under another name, one in another order, and a write cut short.
  const std::string renamed = "0b3c9d2e-0000-4000-8000-000000000002";
  // The id inside ends in 00f while the file name ends in 002, so the record does not vouch for
  // its own name.
  plant(renamed + ".json", R"({"id":"0b3c9d2e-0000-4000-8000-00000000000f","kind":"file","chatId":"chat-1"})");
  const std::string reordered = "0b3c9d2e-0000-4000-8000-000000000003";
  plant(reordered + ".json", R"({"kind":"file","id":")" + reordered + R"(","chatId":"chat-1"})");
  // This one fails on its name alone, by prefix, length and suffix, and is never opened by the
  // scan.
  plant(".brackmoor-private-0b3c9d2e-0000-4000-8000-000000000004.tmp", R"({"id":"x","kind":"file","chatId":"chat-1"})");

  auto chats = text_attachment_chats(folder());
  ASSERT_TRUE(chats) << chats.error().text();
  // Three chat-1 records collapse into one entry. The planted files name chat-1 as well, so only
  // the count and the names left below prove that they were skipped.
  EXPECT_EQ(*chats, (std::set<std::string>{"chat-1", "chat-2", quoted}));

  // A chat without records adds nothing to the count and is no error.
  auto removed = remove_text_attachments_of_chats(folder(), {"chat-1", quoted, "no such chat"}, {named});
  ASSERT_TRUE(removed) << removed.error().text();
  // Two of chat-1 (first and second) plus the quoted chat's one make 3; the kept reference and
  // chat-2 are not counted.
  EXPECT_EQ(*removed, 3u);
  EXPECT_EQ(names_left(), (std::set<std::string>{named + ".json", other + ".json", cloud + ".json", renamed + ".json",
                                                 reordered + ".json",
                                                 ".brackmoor-private-0b3c9d2e-0000-4000-8000-000000000004.tmp"}));
  // Read back through the store, a removed record looks like one that is not there.
  for (const std::string& gone : {first, second}) {
    auto loaded = run(load_text_attachment(store, gone, "chat-1", {}));
    ASSERT_FALSE(loaded) << gone;
    EXPECT_EQ(loaded.error().text(), kAttachmentNotFoundText);
  }
  EXPECT_TRUE(run(load_text_attachment(store, other, "chat-2", {})));
}

TEST_F(AttachmentRemovalTest, AMissingFolderIsNotMadeAndOneThatIsALinkIsRefused) {
  // Nothing has been attached yet, so the folder does not exist, and neither call may create it.
  auto chats = text_attachment_chats(folder());
  ASSERT_TRUE(chats);
  EXPECT_TRUE(chats->empty());
  EXPECT_EQ(remove_text_attachments_of_chats(folder(), {"chat-1"}, {}), std::size_t{0});
  EXPECT_FALSE(fs::exists(folder()));

  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", folder());
  const std::string id = "0b3c9d2e-0000-4000-8000-000000000005";
  // A well-formed chat-1 record behind the link: following the link would list and delete it, so
  // its survival below shows that the refusal came first.
  write_plain(dir / "elsewhere" / (id + ".json"), R"({"id":")" + id + R"(","kind":"file","chatId":"chat-1"})");
  EXPECT_EQ(text_attachment_chats(folder()).error().text(), "Private storage must use a real directory.");
  EXPECT_EQ(remove_text_attachments_of_chats(folder(), {"chat-1"}, {}).error().text(),
            "Private storage must use a real directory.");
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / (id + ".json")));
}

}  // namespace brackmoor::media::attachment_removal_tests
