/*
 * Exercises the saved-image store against real files in a temporary folder: read_saved_image,
 * which turns a reference into bytes and a mime, and saved_image_data_url, which turns a data URL
 * into such a reference. A stored file is named by the SHA-256 of its bytes plus an extension, so
 * the name alone lets the reader detect a changed file. The first fixture writes files directly,
 * to build states that storing would not produce; the second goes through the storing function and
 * starts without an images folder.
 */
#include "files/saved_changes/saved_image.h"

#include "common/crypto/crypto.h"
#include "common/text/base64.h"
#include "common/os/tests/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <cctype>
#include <string>

namespace brackmoor::files {
namespace {

namespace fs = std::filesystem;
using common::os::testing::TempDir;
using common::os::testing::write_plain;

class SavedImageTest : public ::testing::Test {
 protected:
  // The reader is given the store's root and looks in images below it, so the folder must exist
  // before put writes there.
  SavedImageTest() { fs::create_directory(images()); }

  fs::path images() const { return store.path() / "images"; }

  /// Stores `bytes` the way the store names them; returns the file name.
  std::string put(std::string_view bytes, std::string_view extension = "png") const {
    // The digest has to be taken from the very bytes written, or the integrity check on reading
    // would refuse the file.
    const std::string name = common::crypto::sha256_hex(bytes) + "." + std::string(extension);
    write_plain(images() / name, bytes);
    return name;
  }

  // Puts the prefix in front, so tests using this helper vary the file name alone; tests of the
  // prefix call read_saved_image directly.
  std::expected<SavedImage, FileError> read(std::string_view name) const {
    return read_saved_image(store.path(), std::string(kSavedImagePrefix) + std::string(name));
  }

  static std::string text_of(const SavedImage& image) { return {image.bytes.begin(), image.bytes.end()}; }

  TempDir store;
};

TEST_F(SavedImageTest, AnIntactImageIsReadWithTheMimeOfItsExtension) {
  const struct {
    std::string_view extension;
    std::string_view mime;
  } cases[] = {{"png", "image/png"}, {"jpeg", "image/jpeg"}, {"webp", "image/webp"}};
  for (const auto& c : cases) {
    // The same opening bytes are used for all three types, so the expected mime can come from the
    // extension alone. Adding the extension to the content gives each case its own digest.
    const std::string bytes = "\x89PNG\r\n\x1a\n image as " + std::string(c.extension);
    auto image = read(put(bytes, c.extension));
    ASSERT_TRUE(image.has_value()) << c.extension << ": " << image.error().message;
    EXPECT_EQ(text_of(*image), bytes);
    EXPECT_EQ(image->mime, c.mime);
  }

  // Zero bytes have a digest like any other content, so an empty file under the matching name is
  // intact and not an error.
  auto empty = read(put(""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->bytes.empty());
}

TEST_F(SavedImageTest, ReferencesThatAreNotAPrefixAndAValidNameAreRefusedWithoutLookingForAFile) {
  const std::string name = put("pixels");
  // A SHA-256 in hex is 64 digits, so this cuts off the full stop and the extension.
  const std::string digest = name.substr(0, 64);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Files that the refused names would otherwise find.
  write_plain(images() / (upper + ".png"), "pixels");
  write_plain(images() / (name + ".png"), "pixels");

  const std::string prefix(kSavedImagePrefix);
  // The intact image stays in the folder throughout, so a reference such as the one with
  // ../images/ would reach a real file if the name were simply joined to the path.
  const std::string refused[] = {
      prefix + upper + ".png",                           // upper-case hex
      prefix + digest.substr(1) + ".png",                // 63 digits
      prefix + digest + "0.png",                         // 65 digits
      prefix + "g" + digest.substr(1) + ".png",          // not a hex digit
      prefix + digest + ".jpg",                          // unknown extension
      prefix + digest + ".PNG",                          // extensions are case-sensitive
      prefix + digest,                                   // no extension
      prefix + digest + ".",                             // empty extension
      prefix + name + ".png",                            // a second full stop
      prefix + name + "?v=1",                            // a query stays part of the name
      prefix + name + "/",                               // trailing separator
      prefix + "../images/" + name,                      // path tricks
      prefix + "./" + name,
      prefix + "/" + name,
      prefix + digest + ".png/../" + name,
      prefix + std::string(name) + std::string(1, '\0'),  // embedded NUL
      prefix,                                            // empty name
      name,                                              // no prefix
      "Brackmoor-image://saved/" + name,                 // prefix is case-sensitive
      "brackmoor-image://saved" + name,                  // prefix without its slash
      "brackmoor-image://images/" + name,
      "",
  };
  for (const auto& reference : refused) {
    auto image = read_saved_image(store.path(), reference);
    ASSERT_FALSE(image.has_value()) << reference;
    // InvalidArgument, and not NotFound, shows that the form of the reference was refused and no
    // lookup decided the outcome.
    EXPECT_EQ(image.error(), (FileError{"Invalid saved image.", FileErrorKind::InvalidArgument})) << reference;
  }
}

TEST_F(SavedImageTest, AMissingImageAndAChangedImageFail) {
  // The name is well formed, so it passes the name check and the failure comes from the lookup.
  auto missing = read(common::crypto::sha256_hex(std::string_view("never saved")) + ".webp");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), (FileError{"No such file or directory.", FileErrorKind::NotFound}));

  const std::string name = put("original pixels");
  // Both texts are 15 bytes long, so the size gives nothing away and only the digest can reveal
  // the change.
  write_plain(images() / name, "original pixelz");
  auto changed = read(name);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error(),
            (FileError{"Saved image integrity check failed.", FileErrorKind::StoredDataDamaged}));
}

TEST_F(SavedImageTest, LinksFoldersAndOtherEntriesAreRefusedAsInvalidFiles) {
  // An intact image elsewhere, reached through a link under a valid name.
  const std::string name = put("linked pixels");
  // The link takes over the valid name and its target still matches the digest. Only the refusal
  // of links themselves can make this read fail.
  fs::rename(images() / name, store.path() / "outside.png");
  fs::create_symlink(store.path() / "outside.png", images() / name);

  const std::string folder = common::crypto::sha256_hex(std::string_view("a folder")) + ".png";
  fs::create_directory(images() / folder);
  const std::string fifo = common::crypto::sha256_hex(std::string_view("a fifo")) + ".png";
  // Opening a fifo for reading in blocking mode waits for a writer. A reader that did so would
  // hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((images() / fifo).c_str(), 0600), 0);

  for (const auto& entry : {name, folder, fifo}) {
    auto image = read(entry);
    ASSERT_FALSE(image.has_value()) << entry;
    EXPECT_EQ(image.error(), (FileError{"Invalid saved change file.", FileErrorKind::StoredDataDamaged}))
        << entry;
  }
}

TEST_F(SavedImageTest, ThirtyTwoMebibytesAreDeliveredAndOneByteMoreIsRefusedBeforeReading) {
  const std::string largest(kSavedImageDeliveryLimit, '\x5a');
  auto image = read(put(largest));
  ASSERT_TRUE(image.has_value()) << image.error().message;
  EXPECT_EQ(image->bytes.size(), kSavedImageDeliveryLimit);

  // A sparse file: the size alone refuses it.
  const std::string name = common::crypto::sha256_hex(std::string_view("large")) + ".jpeg";
  write_plain(images() / name, "");
  // The name is the digest of another text, so the content could not pass the integrity check
  // either. Expecting SizeLimit therefore also pins that the size is checked before the digest.
  fs::resize_file(images() / name, kSavedImageDeliveryLimit + 1);
  auto too_large = read(name);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(),
            (FileError{"Saved image is too large to deliver in one message (limit 32 MiB). Read it in ranges "
                       "instead.",
                       FileErrorKind::SizeLimit}));
}

class ImageDataUrlTest : public ::testing::Test {
 protected:
  // Neither argument is checked, so tests can also build URLs with subtypes that the store does
  // not take.
  static std::string data_url(std::string_view subtype, std::string_view bytes) {
    return "data:image/" + std::string(subtype) + ";base64," + common::text::base64_encode(bytes);
  }

  TempDir data;
};

TEST_F(ImageDataUrlTest, AnImageIsStoredOnceUnderItsDigestAndReadBack) {
  const std::string pixels = "\x89PNG\r\n\x1a\n pixels";
  auto stored = saved_image_data_url(data.path(), data_url("png", pixels));
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  const std::string name = common::crypto::sha256_hex(pixels) + ".png";
  EXPECT_EQ(*stored, std::string(kSavedImagePrefix) + name);
  const fs::path file = data.path() / "images" / name;
  EXPECT_EQ(common::os::testing::read_plain(file), pixels);

  struct stat first {};
  ::lstat(file.c_str(), &first);
  // value_or turns an error into an empty optional, which cannot equal the reference held in
  // stored, so a failed second call fails the comparison too.
  EXPECT_EQ(saved_image_data_url(data.path(), data_url("png", pixels)).value_or(std::nullopt), *stored);
  struct stat second {};
  ::lstat(file.c_str(), &second);
  // A new file moved over the old one would show another inode. The same number means that the
  // intact copy was kept.
  EXPECT_EQ(second.st_ino, first.st_ino);

  auto image = read_saved_image(data.path(), **stored);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->mime, "image/png");

  // A damaged copy is written again.
  write_plain(file, "damaged");
  EXPECT_EQ(saved_image_data_url(data.path(), data_url("png", pixels)).value_or(std::nullopt), *stored);
  // Finding a file under the right name is not enough for the store to skip writing: the damaged
  // content must have been replaced.
  EXPECT_EQ(common::os::testing::read_plain(file), pixels);
}

TEST_F(ImageDataUrlTest, OtherTextsAreNotImagesAndStoreNothing) {
  const std::string not_images[] = {
      "",
      "data:image/",
      "hello",
      data_url("gif", "GIF89a"),
      data_url("PNG", "pixels"),
      "data:image/png;base64,",
      "data:image/png;base64,iVBO\nRw0K",
      "data:image/png;base64,iVBO Rw0K",
      "data:image/png,iVBORw0K",
      "DATA:image/png;base64,iVBORw0K",
      "data:image/svg+xml;base64,PHN2Zz4=",
  };
  for (const std::string& text : not_images) {
    // The result has three outcomes: a reference when the image was stored, an empty optional when
    // the text is not taken as an image, and an error when an image is refused. These texts must
    // give the second, so has_value() is true although nothing was stored.
    auto stored = saved_image_data_url(data.path(), text);
    ASSERT_TRUE(stored.has_value()) << text;
    EXPECT_EQ(*stored, std::nullopt) << text;
  }
  // The images folder must not even be created for a text that is not an image.
  EXPECT_FALSE(fs::exists(data.path() / "images"));
}

TEST_F(ImageDataUrlTest, UndecodableAndOversizedImagesAreRefused) {
  // An unexpected success is turned into an error that no check below expects, so it shows up as a
  // plain mismatch.
  auto refused = [this](const std::string& text) {
    auto stored = saved_image_data_url(data.path(), text);
    return stored.has_value() ? FileError{"stored", FileErrorKind::Io} : stored.error();
  };
  // The payload abc uses base64 letters only, so the text counts as an image, but three letters do
  // not fill a group of four and decoding fails. A space or line break in the payload, as in the
  // test above, makes it no image at all.
  EXPECT_EQ(refused("data:image/webp;base64,abc"), (FileError{"Invalid image data.", FileErrorKind::InvalidArgument}));
  const FileError too_large{"Image exceeds the storage limit.", FileErrorKind::SizeLimit};
  // 89,478,492 letters are 22,369,623 groups of four, one group more than in the next check. Both
  // must give the same error, whether the payload length or the decoded size exceeds its limit.
  EXPECT_EQ(refused("data:image/png;base64," + std::string(89'478'492, 'A')), too_large);
  // Within the payload limit, but it decodes to 67,108,866 bytes.
  EXPECT_EQ(refused("data:image/png;base64," + std::string(89'478'488, 'A')), too_large);

  // 40 MiB is stored, but too large to deliver in one message.
  auto stored = saved_image_data_url(data.path(), data_url("jpeg", std::string(40 << 20, 'j')));
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  // 40 << 20 is 41,943,040 bytes, above the 33,554,432 that one message may deliver. Storing and
  // delivering have separate limits, so a valid reference can still be refused here.
  EXPECT_EQ(read_saved_image(data.path(), **stored).error().kind, FileErrorKind::SizeLimit);
}

}  // namespace
}  // namespace brackmoor::files
