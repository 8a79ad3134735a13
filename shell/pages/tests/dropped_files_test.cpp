/*
 * Checks how a drop of files on a page becomes the JSON event the page receives. The fixture
 * writes real files into a temporary folder and hands their addresses to dropped_files_event,
 * which sorts them into "files", with their content, and "skipped", with a reason. The cases cover
 * content and order, the reasons for skipping, and the caps on size and number.
 */
#include "shell/pages/dropped_files.h"

#include "common/text/base64.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace brackmoor::shell {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class DroppedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in the buffer it is given, so the pattern must be a writable
    // string, and folder_ can take it only after the call.
    std::string pattern = (fs::temp_directory_path() / "dropped-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path path = folder_ / name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before its path is returned. Binary mode keeps the bytes and the size as
    // given.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // An address goes with the local path it stands for; one that is no file, like the https address
  // below, has std::nullopt there.
  DroppedAddress file(const std::string& path) { return {"file://" + path, path}; }

  fs::path folder_;
};

// The last extension decides, so "f.png.txt" is no picture, and a name that is nothing but ".png"
// has no extension. An empty type in the table stands for no answer.
TEST(DroppedPictureType, TakesTheEnginesPicturesByExtensionInAnyCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.png", "image/png"},
      {"b.JPG", "image/jpeg"},
      {"c.Jpeg", "image/jpeg"},
      {"d.webp", "image/webp"},
      {"e.gif", ""},
      {"f.png.txt", ""},
      {".png", ""},
      {"png", ""},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(std::string(dropped_picture_type(name).value_or("")), type) << name;
}

TEST_F(DroppedFiles, APictureComesAsItsDataUrlAndATextAsItsTextInTheDropsOrder) {
  // The length is given because the bytes hold a zero; without it the string would end after 8
  // bytes instead of 10.
  const std::string picture("\x89PNG\r\n\x1a\n\0\x01", 10);
  const std::string notes = "Notes with \"quotes\", a tab\tand caf\xC3\xA9.\n";
  const bj::object event =
      dropped_files_event({file(write("notes.txt", notes)), file(write("Shot.PNG", picture))}, 12.5, 40);
  EXPECT_EQ(
      event,
      bj::object({{"x", 12.5},
                  {"y", 40.0},
                  {"files",
                   bj::array{bj::object{{"name", "notes.txt"}, {"type", "text/plain"}, {"text", notes}},
                             bj::object{{"name", "Shot.PNG"},
                                        {"type", "image/png"},
                                        {"dataUrl", "data:image/png;base64," + common::text::base64_encode(picture)}}}},
                  {"skipped", bj::array{}}}))
      << bj::serialize(event);
}

// Each address the page cannot have is named with its reason; the files
// around it still come.
TEST_F(DroppedFiles, WhatCannotBeAttachedIsSkippedWithItsReason) {
  // The pipe has no writer, so opening it in the ordinary blocking way would hang the test.
  const std::string fifo = (folder_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder_ / "folder");
  // big.log is one byte over the text limit and limit.log exactly on it, which pins the limit as
  // inclusive.
  const std::vector<DroppedAddress> addresses = {
      {"https://example.com/page.html", std::nullopt},
      file(write("big.log", std::string(kDroppedTextLimit + 1, 'a'))),
      file(write("limit.log", std::string(kDroppedTextLimit, 'b'))),
      file(write("big.png", std::string(kDroppedPictureLimit + 1, 'c'))),
      file(write("binary.dat", std::string("\xFF\xFE\x00", 3))),
      file((folder_ / "folder").string()),
      file(fifo),
      file((folder_ / "gone.txt").string()),
  };
  const bj::object event = dropped_files_event(addresses, 0, 0);
  const bj::array& files = event.at("files").as_array();
  ASSERT_EQ(files.size(), 1u) << bj::serialize(event);
  EXPECT_EQ(files[0].at("name"), "limit.log");
  EXPECT_EQ(files[0].at("text").as_string().size(), kDroppedTextLimit);
  // Skipped entries keep the order of the drop. A file is named by the last part of its path, an
  // address without a path by its whole text.
  EXPECT_EQ(event.at("skipped"), bj::array({
                                     bj::object{{"name", "https://example.com/page.html"}, {"reason", "not-a-file"}},
                                     bj::object{{"name", "big.log"}, {"reason", "too-large"}},
                                     bj::object{{"name", "big.png"}, {"reason", "too-large"}},
                                     bj::object{{"name", "binary.dat"}, {"reason", "not-text"}},
                                     bj::object{{"name", "folder"}, {"reason", "not-a-file"}},
                                     bj::object{{"name", "pipe"}, {"reason", "not-a-file"}},
                                     bj::object{{"name", "gone.txt"}, {"reason", "unreadable"}},
                                 }))
      << bj::serialize(event);
}

TEST_F(DroppedFiles, ADropTakesAsManyPicturesAndTextsAsAPicker) {
  std::vector<DroppedAddress> addresses;
  // The <= writes one file more than the cap, and as numbering starts at 0 the surplus one carries
  // the cap as its number: with a cap of 3, t0 to t2 would come and t3 would be skipped.
  for (std::size_t i = 0; i <= kDroppedTextsPerDrop; ++i)
    addresses.push_back(file(write("t" + std::to_string(i) + ".txt", "text")));
  // These files hold just the text "png": the extension makes them count as pictures, not their
  // bytes.
  for (std::size_t i = 0; i <= kDroppedPicturesPerDrop; ++i)
    addresses.push_back(file(write("p" + std::to_string(i) + ".png", "png")));
  const bj::object event = dropped_files_event(addresses, 0, 0);
  // The sum shows that texts and pictures are counted apart: the texts before them take no place
  // from the pictures.
  EXPECT_EQ(event.at("files").as_array().size(), kDroppedTextsPerDrop + kDroppedPicturesPerDrop);
  EXPECT_EQ(
      event.at("skipped"),
      bj::array({bj::object{{"name", "t" + std::to_string(kDroppedTextsPerDrop) + ".txt"}, {"reason", "too-many"}},
                 bj::object{{"name", "p" + std::to_string(kDroppedPicturesPerDrop) + ".png"}, {"reason", "too-many"}}}))
      << bj::serialize(event);
}

}  // namespace
}  // namespace brackmoor::shell
