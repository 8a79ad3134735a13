/*
 * Checks, on real files in a temporary folder, that removing the images of given chats takes their
 * pictures and records away and leaves other files alone. Each test fills the images folder
 * through the store or with raw files, then calls the removal functions on the folder's path
 * without the store. The verdict comes from the returned count together with the full set of names
 * left, so both a file too many and a file too few fail.
 */
#include "media/images/image_removal.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "media/images/image_store.h"
#include "media/images/tests/support/image_records.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace brackmoor::media::image_removal_tests {

namespace async = common::async;
namespace bj = boost::json;
namespace fs = std::filesystem;
using common::os::testing::TempDir;
using common::os::testing::write_plain;

class ImageRemovalTest : public async::testing::AsyncTest {
 protected:
  fs::path root() const { return dir / "images"; }

  /// An image of the chat as the import leaves it: its two pictures and its record.
  void stored(const std::string& id, const std::string& chat) {
    // The last argument `false` refuses a name that exists, so storing the same id twice in one
    // test fails here. A failed ASSERT leaves only this helper, not the test that called it.
    for (const char* suffix : {".original", ".png"}) {
      ASSERT_TRUE(run(write_image_file(store, id + suffix, "picture of " + id, false)));
    }
    ASSERT_TRUE(run(save_image_record(store, testing::imported_record(id, chat))));
  }
  void plant(const std::string& name, std::string_view bytes) {
    fs::create_directories(root());
    write_plain(root() / name, bytes);
  }
  // Folders are listed as well as files, and the set makes the order of the directory walk
  // irrelevant. The iterator throws if the images folder does not exist yet.
  std::set<std::string> names_left() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root())) names.insert(entry.path().filename().string());
    return names;
  }

  TempDir dir;
  // Must stay below `dir`: members are initialised in the order of declaration, and root() reads
  // `dir`.
  std::shared_ptr<ImageStore> store =
      std::make_shared<ImageStore>(root(), runtime.blocking_pool(), ImageHelperCall{}, nullptr);
};

TEST_F(ImageRemovalTest, TheChatsImagesGoWithTheirPicturesButThoseStillNamedAndWhatNoRecordOwnsStay) {
  const std::string first = "0b3c9d2e-0000-4000-8000-000000000001";
  const std::string named = "0b3c9d2e-0000-4000-8000-000000000002";
  const std::string other = "0b3c9d2e-0000-4000-8000-000000000003";
  const std::string bare = "0b3c9d2e-0000-4000-8000-000000000004";
  const std::string foreign = "0b3c9d2e-0000-4000-8000-000000000005";
  stored(first, "chat-1");
  stored(named, "chat-1");
  // A name that reads like the members after it is still one string.
  const std::string tricky = "0b3c9d2e-0000-4000-8000-000000000007";
  bj::object tricky_record = testing::imported_record(tricky, "chat-2");
  // Written as JSON, the quotes inside this name are escaped, so the record still belongs to
  // chat-2 and must survive the removal of chat-1.
  tricky_record["name"] = R"(","chatId":"chat-1)";
  ASSERT_TRUE(run(save_image_record(store, tricky_record)));
  stored(other, "chat-2");
  // Pictures an import cut short before its record, a record that names
  // another image, one whose members are not in the import's order, and a
  // saved image named by its digest.
  plant(bare + ".png", "picture");
  plant(foreign + ".json", R"({"id":")" + first + R"(","name":"x","chatId":"chat-1"})");
  const std::string reordered = "0b3c9d2e-0000-4000-8000-000000000006";
  plant(reordered + ".json", R"({"id":")" + reordered + R"(","chatId":"chat-1","name":"x"})");
  const std::string saved = std::string(64, 'a') + ".png";
  plant(saved, "saved picture");

  auto chats = image_chats(root());
  ASSERT_TRUE(chats) << chats.error().text();
  EXPECT_EQ(*chats, (std::set<std::string>{"chat-1", "chat-2"}));

  auto removed = remove_images_of_chats(root(), {"chat-1"}, {named});
  ASSERT_TRUE(removed) << removed.error().text();
  // Images are counted, not files: `first` loses its two pictures and its record but adds one.
  // `named` is also of chat-1 and is spared by the third argument.
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(names_left(), (std::set<std::string>{named + ".original", named + ".png", named + ".json",
                                                 other + ".original", other + ".png", other + ".json", bare + ".png",
                                                 tricky + ".json", foreign + ".json", reordered + ".json", saved}));
  auto gone = run(resolve_image_reference(store, first, "chat-1"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), kImageRecordNotFoundText);
}

TEST_F(ImageRemovalTest, AnImageWhosePictureCannotGoKeepsItsRecordForALaterRemoval) {
  const std::string id = "0b3c9d2e-0000-4000-8000-000000000001";
  stored(id, "chat-1");
  // A folder in the picture's place cannot be unlinked as a file.
  fs::remove(root() / (id + ".png"));
  fs::create_directory(root() / (id + ".png"));
  // The count is 0 although ".original" is already gone, because an image counts only when its
  // removal is complete.
  EXPECT_EQ(remove_images_of_chats(root(), {"chat-1"}, {}), std::size_t{0});
  EXPECT_EQ(names_left(), (std::set<std::string>{id + ".png", id + ".json"}));
  // The record that stayed still names its chat, which is how the next removal finds the image
  // again.
  EXPECT_EQ(image_chats(root()), (std::set<std::string>{"chat-1"}));

  fs::remove(root() / (id + ".png"));
  // Both pictures are missing by now, and that is no failure: the record goes and the image is
  // counted.
  EXPECT_EQ(remove_images_of_chats(root(), {"chat-1"}, {}), std::size_t{1});
  EXPECT_TRUE(names_left().empty());
}

}  // namespace brackmoor::media::image_removal_tests
