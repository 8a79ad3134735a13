/*
 * Checks the saved-image reply against real files in a temporary store. The fixture's put writes
 * an image under the name its bytes call for, and read asks for it by URL, so a test covers the
 * whole path from URL to JSON. The cases are a full round trip, an empty image, damaged or absent
 * files, and URLs whose form is refused before any file matters.
 */
#include "app-core/assets/saved_image_asset.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "common/text/base64.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cctype>
#include <string>

namespace brackmoor::core {
namespace {

namespace fs = std::filesystem;
using common::CoreError;
using common::os::testing::TempDir;
using common::os::testing::write_plain;

// Must agree with the reference prefix the reader accepts; written out here instead of taken from
// the files library.
constexpr std::string_view kReferencePrefix = "brackmoor-image://saved/";

class SavedImageAssetTest : public ::testing::Test {
 protected:
  // create_directory makes only the last folder of the path. That is enough, because the member
  // folder is built before this body runs.
  SavedImageAssetTest() { fs::create_directory(folder.path() / "images"); }

  // Names the file by the SHA-256 of its bytes, which is what lets the reader notice a later
  // change. Returns the bare name, so a test can put either prefix in front of it.
  std::string put(std::string_view bytes, std::string_view extension) const {
    const std::string name = common::crypto::sha256_hex(bytes) + "." + std::string(extension);
    write_plain(folder.path() / "images" / name, bytes);
    return name;
  }

  common::Result<boost::json::object> read(std::string_view url) const {
    return read_saved_image_asset(folder.path(), url);
  }

  TempDir folder;  // the saved-changes store
};

TEST_F(SavedImageAssetTest, AnAddressOfAnIntactImageGivesStatusMimeAndItsBytesInBase64) {
  // Bytes that use every part of the Base64 alphabet and need padding.
  std::string bytes;
  // The counter is an int because an 8-bit one would never reach 256. Byte 0 is among the values,
  // so a text function that stops at a zero byte would lose data here.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  bytes += "\xfb\xff";
  const std::string name = put(bytes, "png");

  auto reply = read(std::string(kSavedImageAddressPrefix) + name);
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  // Members and their order, as written on the bridge.
  const std::string expected = R"({"status":200,"mime":"image/png","data":")" +
                               common::text::base64_encode(std::string_view(bytes)) + R"("})";
  // Compared as text, not as objects, so that a changed member order fails too.
  EXPECT_EQ(common::json::to_string(*reply), expected);
  auto decoded = common::text::base64_decode((*reply)["data"].as_string());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);

  // The reference form reads the same image.
  auto by_reference = read(std::string(kReferencePrefix) + name);
  ASSERT_TRUE(by_reference.has_value());
  EXPECT_EQ(*by_reference, *reply);
}

// Zero bytes are a valid image: the digest of empty input matches, and "data" is present as an
// empty string.
TEST_F(SavedImageAssetTest, AnEmptyImageIsServedWithEmptyData) {
  auto reply = read(std::string(kSavedImageAddressPrefix) + put("", "webp"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(common::json::to_string(*reply), R"({"status":200,"mime":"image/webp","data":""})");
}

TEST_F(SavedImageAssetTest, OneChangedByteAndAMissingImageAreStorageErrorsWithTheReadsText) {
  const std::string name = put("jpeg pixels", "jpeg");
  // Same name and same length, with only the last letter changed, so the digest is what gives the
  // change away.
  write_plain(folder.path() / "images" / name, "jpeg pixelz");
  EXPECT_EQ(read(std::string(kSavedImageAddressPrefix) + name),
            std::unexpected(CoreError::storage("Saved image integrity check failed.")));

  // A well-formed name with no file behind it passes the check of its form and fails at the file
  // instead.
  const std::string never_saved = common::crypto::sha256_hex(std::string_view("never")) + ".png";
  EXPECT_EQ(read(std::string(kSavedImageAddressPrefix) + never_saved),
            std::unexpected(CoreError::storage("No such file or directory.")));
}

TEST_F(SavedImageAssetTest, UrlsThatNameNoSavedImageAreRefusedAsInvalid) {
  // This image exists, so a refusal below comes from the form of the URL and not from an absent
  // file.
  const std::string name = put("pixels", "png");
  // A SHA-256 in hex is 64 characters; the rest of the name is the dot and the extension.
  const std::string digest = name.substr(0, 64);
  std::string upper = digest;
  // toupper needs a value in the unsigned char range, hence the inner cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string address(kSavedImageAddressPrefix);

  const std::string refused[] = {
      address + upper + ".png",                        // upper-case hex
      address + digest.substr(0, 63) + ".png",         // 63 digits
      address + digest + "a.png",                      // 65 digits
      address + digest + ".gif",                       // unknown extension
      address + digest + ".PNG",
      address + name + "?v=2",                         // query is not decoded away
      address + name + "#top",                         // nor a fragment
      address + "../images/" + name,                   // path tricks
      address + "%2e%2e/images/" + name,
      address + digest + "%2Epng",                     // nothing is percent-decoded
      address,                                         // prefix alone
      "https://brackmoor-image.saved/" + name,         // wrong prefixes
      "HTTP://brackmoor-image.saved/" + name,
      "http://brackmoor-image.saved" + name,
      "http://brackmoor-image.other/" + name,
      "brackmoor://localhost/" + name,
      "brackmoor-image://Saved/" + name,
      "file://" + (folder.path() / "images" / name).string(),
      (folder.path() / "images" / name).string(),
      name,
      "",
  };
  for (const auto& url : refused) {
    EXPECT_EQ(read(url), std::unexpected(CoreError::storage("Invalid saved image."))) << url;
  }
}

}  // namespace
}  // namespace brackmoor::core
