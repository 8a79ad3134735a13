// The start's sweep of the images and text attachments of deleted chats,
// over a core whose workspace and archive keep some chats.
#include "app-core/core/tests/support/gone_chats.h"
#include "common/json/json.h"
#include "engine/media/media_operations.h"
#include "engine/media/media_service.h"
#include "media/attachments/text_attachments.h"
#include "media/images/image_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace brackmoor::engine::media_unit {
namespace {

namespace fs = std::filesystem;
using core::testing::kNamedByKept;

// Writes the stores' files by hand and reads the folders back, so the sweep is checked by what is
// left on disk and not by the stores' own answers.
class GoneChatMediaTest : public core::testing::GoneChatsTest {
 protected:
  void SetUp() override {
    // The sweep lists and deletes files without decoding a picture, so an empty helper call and no
    // recognition are enough.
    media->images = std::make_shared<media::ImageStore>(data / "images", runtime.blocking_pool(),
                                                        media::ImageHelperCall{}, nullptr);
    media->attachments =
        std::make_shared<media::TextAttachmentStore>(data / "files", runtime.blocking_pool(), [] { return false; });
    // The helpers below write through std::ofstream, which does not create folders and would fail
    // silently without these.
    fs::create_directories(data / "images");
    fs::create_directories(data / "files");
  }
  /// An image of the chat: its two pictures and its record.
  void image(const std::string& id, const std::string& chat) {
    for (const char* suffix : {".original", ".png"}) std::ofstream(data / ("images/" + id + suffix)) << "picture";
    // The chatId in the record ties the image to its chat; the pictures beside it carry only the
    // id in their names.
    std::ofstream(data / ("images/" + id + ".json"))
        << common::json::to_string(bj::object{{"id", id}, {"name", "Screenshot"}, {"chatId", chat}});
  }
  /// A text attachment of the chat, as the store writes it.
  void attachment(const std::string& id, const std::string& chat) {
    std::ofstream(data / ("files/" + id + ".json"))
        << common::json::to_string(bj::object{{"id", id}, {"kind", "file"}, {"chatId", chat}, {"content", "text"}});
  }
  // Returns a set because directory order is unspecified, so it can be compared directly.
  std::set<std::string> left(const char* folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(data / folder)) names.insert(entry.path().filename().string());
    return names;
  }

  std::shared_ptr<MediaService> media = std::make_shared<MediaService>();
};

// Covers both reasons to stay: the chat is held by the workspace or the archive, or a kept chat
// names the record although its own chat is gone.
TEST_F(GoneChatMediaTest, WhatNoKeptChatHoldsOrNamesGoesAndTheRestStays) {
  auto core = open_kept();
  const std::string gone_image = "0b3c9d2e-0000-4000-8000-000000000001";
  const std::string kept_image = "0b3c9d2e-0000-4000-8000-000000000002";
  const std::string archived_image = "0b3c9d2e-0000-4000-8000-000000000003";
  const std::string gone_file = "0b3c9d2e-0000-4000-8000-000000000004";
  const std::string kept_file = "0b3c9d2e-0000-4000-8000-000000000005";
  image(gone_image, "gone");
  image(kNamedByKept, "gone");  // the kept chat still names it
  image(kept_image, "kept");
  image(archived_image, "archived");
  attachment(gone_file, "gone");
  attachment(kept_file, "kept");

  // Counts records and not files: gone_image with its three files is one, gone_file is the other.
  EXPECT_EQ(remove_media_of_gone_chats(*core, *media), 2u);
  EXPECT_EQ(left("images"),
            (std::set<std::string>{std::string(kNamedByKept) + ".original", std::string(kNamedByKept) + ".png",
                                   std::string(kNamedByKept) + ".json", kept_image + ".original", kept_image + ".png",
                                   kept_image + ".json", archived_image + ".original", archived_image + ".png",
                                   archived_image + ".json"}));
  EXPECT_EQ(left("files"), std::set<std::string>{kept_file + ".json"});
}

// While one archive is unreadable, its chats are unknown, so a chat that looks gone may still be
// held there and nothing may be removed.
TEST_F(GoneChatMediaTest, NothingGoesWhileAnArchiveCannotBeRead) {
  auto core = open_kept();
  const std::string gone_image = "0b3c9d2e-0000-4000-8000-000000000001";
  image(gone_image, "gone");
  // An object that is opened and not closed, so parsing this archive fails.
  data.write("removed-projects/p8-2.json", "{");
  EXPECT_EQ(remove_media_of_gone_chats(*core, *media), 0u);
  // The one image is complete: two pictures and its record.
  EXPECT_EQ(left("images").size(), 3u);
}

}  // namespace
}  // namespace brackmoor::engine::media_unit
