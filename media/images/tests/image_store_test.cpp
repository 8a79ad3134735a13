/*
 * Exercises the image store against real files: records are saved and looked up by image id and
 * chat, pictures are written, read and removed by name, and a converted picture is loaded through
 * its record as a data URL. The fixture's helpers pass the asynchronous calls to run() and hand
 * back their results, while plant() and direct file system calls set up states that a normal save
 * does not leave. Each test has its own temporary folder, so no files are shared between tests.
 * Refusals are told apart by their error kind and text, so changing either one breaks the tests
 * that expect it.
 */
#include "media/images/image_store.h"

#include "common/async/blocking_pool.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "common/text/base64.h"
#include "media/attachments/private_files.h"
#include "media/attachments/tests/expect_core_error.h"
#include "media/attachments/tests/refused_record_files.h"
#include "media/images/tests/support/image_records.h"

#include <boost/json/array.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace brackmoor::media::image_store_tests {

namespace async = common::async;
namespace bj = boost::json;
namespace fs = std::filesystem;
using common::CoreErrorKind;
using common::os::testing::mode_of;
using common::os::testing::read_plain;
using common::os::testing::TempDir;
using common::os::testing::write_plain;
using testing::expect_error;
using testing::keys_of;

// Holds letters as well as digits, so that its upper-case twin is a different name.
constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kChat = "chat-a";

bj::object record_of(std::string_view id, std::string_view chat) { return testing::imported_record(id, chat); }

class ImageStoreTest : public async::testing::AsyncTest {
 protected:
  // The base class is built first, which makes `runtime` usable here, and `dir` is declared before
  // `store` because root() reads it. Swapping the two members would build the store from a path
  // not yet constructed.
  ImageStoreTest() : store(std::make_shared<ImageStore>(root(), runtime.blocking_pool(), ImageHelperCall{}, nullptr)) {}

  fs::path root() const { return dir / "images"; }
  fs::path file(std::string_view name) const { return root() / name; }

  common::Status save(bj::object record) { return run(save_image_record(store, std::move(record))); }
  common::Result<bj::object> resolve(std::string reference, std::string chat = std::string(kChat)) {
    return run(resolve_image_reference(store, std::move(reference), std::move(chat)));
  }
  // Loads for kChat only; a test that needs another chat calls load_image_base64 itself. The
  // default token is one that nobody cancels.
  common::Result<std::string> load(std::string reference, async::CancellationToken scope = {}) {
    return run(load_image_base64(store, std::move(reference), std::string(kChat), std::move(scope)));
  }
  // A record file written as it stands, bypassing the store.
  void plant(std::string_view name, std::string_view bytes) {
    fs::create_directories(root());
    write_plain(file(name), bytes);
  }

  TempDir dir;
  std::shared_ptr<ImageStore> store;
};

TEST_F(ImageStoreTest, SavedRecordIsStoredCompactWithoutPreviewInItsOrderAndPrivately) {
  bj::object record = record_of(kId, kChat);
  record["preview"] = "data:image/png;base64,AAAA";
  record["ocrConfidence"] = nullptr;  // a member after "preview" keeps its place
  ASSERT_TRUE(save(record).has_value());

  bj::object expected = record_of(kId, kChat);
  expected["ocrConfidence"] = nullptr;
  // Comparing the bytes, not the parsed value, pins down the compact form and the order of the
  // members as well as the missing preview.
  EXPECT_EQ(read_plain(file(std::string(kId) + ".json")), common::json::to_string(expected));
  EXPECT_EQ(mode_of(file(std::string(kId) + ".json")), 0600);
  EXPECT_EQ(mode_of(root()), 0700);
  // The record must be the only entry, so a temporary file left over from writing would show up
  // here.
  for (const auto& entry : fs::directory_iterator(root())) {
    EXPECT_EQ(entry.path().filename(), std::string(kId) + ".json") << "left behind: " << entry.path();
  }

  auto resolved = resolve(std::string(kId));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().text();
  // Equality of JSON objects ignores the order of their members, so the keys are compared
  // separately.
  EXPECT_EQ(keys_of(*resolved), keys_of(expected));
  EXPECT_EQ(*resolved, expected);
}

TEST_F(ImageStoreTest, ReferencesAreCheckedBeforeTheDiskAndMatchByteForByte) {
  ASSERT_TRUE(save(record_of(kId, kChat)).has_value());
  std::string upper(kId);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The upper-case form passes the shape check, so its refusal at the end of this test comes from
  // the look-up and not from the check.
  ASSERT_TRUE(is_uuid_reference(upper));

  // An images folder that is a link: a reference read from disk would be
  // refused with the folder's text, so these never reach it.
  fs::rename(root(), dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", root());
  struct Case {
    std::string reference;
    std::string_view text;
  };
  // The first two are one character short and one too long. The next three keep the length of 36
  // but have a letter that is no hex digit, a dash one place late, and digits where the dashes
  // belong. The last reference is well formed, so it gets as far as the folder and proves that the
  // link would have been noticed.
  const std::vector<Case> cases = {
      {std::string(kId).substr(0, 35), kInvalidImageReferenceText},
      {std::string(kId) + "0", kInvalidImageReferenceText},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", kInvalidImageReferenceText},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", kInvalidImageReferenceText},
      {"0f8fad5b0d9cb0469f0a165070867728950e", kInvalidImageReferenceText},
      {"", kInvalidImageReferenceText},
      {std::string(kId), kNotRealDirectoryText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    const CoreErrorKind kind = c.text == kInvalidImageReferenceText ? CoreErrorKind::Invalid : CoreErrorKind::Storage;
    expect_error(resolve(c.reference), kind, c.text);
    bj::object record = record_of(c.reference, kChat);
    // Saving applies the same checks to the record's own "id" as a look-up does to its reference,
    // hence the same expected text.
    const auto saved = save(std::move(record));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text(), c.text);
  }

  // Removes the link itself, not the folder it leads to, which then moves back into its place.
  fs::remove(root());
  fs::rename(dir / "elsewhere", root());
  // Look-ups are by exact name: the upper-case twin names no file here.
  expect_error(resolve(upper), CoreErrorKind::Invalid, kImageRecordNotFoundText);
  // A well-formed id that was never saved gets the same text as the upper-case twin.
  expect_error(resolve("6ba7b810-9dad-41d1-80b4-00c04fd430c8"), CoreErrorKind::Invalid, kImageRecordNotFoundText);
}

TEST_F(ImageStoreTest, AnotherChatsOrADamagedRecordIsRefusedAlike) {
  const std::string name = std::string(kId) + ".json";
  struct Case {
    std::string label;
    std::string text;
  };
  bj::object other_id = record_of("6ba7b810-9dad-41d1-80b4-00c04fd430c8", kChat);
  bj::object numeric_chat = record_of(kId, kChat);
  numeric_chat["chatId"] = 7;
  bj::object no_id = record_of(kId, kChat);
  no_id.erase("id");
  // Every text here is valid JSON and gets the same refusal, so the answer does not reveal whether
  // the record belongs to another chat or is merely malformed.
  const std::vector<Case> cases = {
      {"another chat's record", common::json::to_string(record_of(kId, "chat-b"))},
      {"another image's record", common::json::to_string(other_id)},
      {"a chat id that is no string", common::json::to_string(numeric_chat)},
      {"no id", common::json::to_string(no_id)},
      {"an array", "[1,2]"},
      {"a string", "\"" + std::string(kId) + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    plant(name, c.text);
    expect_error(resolve(std::string(kId)), CoreErrorKind::Invalid, kForeignImageText);
  }

  // Text that does not parse is a Storage error, unlike the well-formed but unfitting records
  // above. The wording is left open; it only has to be there.
  plant(name, "{\"id\":");
  const auto damaged = resolve(std::string(kId));
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().kind(), CoreErrorKind::Storage);
  EXPECT_FALSE(damaged.error().text().empty());
}

TEST_F(ImageStoreTest, RecordFilesThatAreNoPlainFileWithinTheLimitAreRefusedAndLeftAsTheyAre) {
  const std::string name = std::string(kId) + ".json";
  const std::string good = common::json::to_string(record_of(kId, kChat));
  fs::create_directories(root());
  testing::expect_record_files_refused(file(name), dir / "target.json", good, kImageRecordLimit,
                                       [&] { return resolve(std::string(kId)); });

  // Exactly at the limit (JSON white space after the record) is read.
  write_plain(file(name), good + std::string(512'000 - good.size(), ' '));
  EXPECT_TRUE(resolve(std::string(kId)).has_value());
}

TEST_F(ImageStoreTest, RecordsUpToTheLimitAreSavedAndALargerOneLeavesTheOldRecord) {
  // Builds a record whose JSON is exactly `total` bytes long. It measures the record with an empty
  // description and fills up the rest; each 'd' needs no escape and so adds one byte. If the bare
  // record took 300 bytes, a total of 512'000 would need 511'700 of them. `total` must not be
  // below the bare size, or the unsigned subtraction wraps around.
  const auto padded = [](std::size_t total) {
    bj::object record = record_of(kId, kChat);
    record["description"] = "";
    const std::size_t bare = common::json::to_string(record).size();
    record["description"] = std::string(total - bare, 'd');
    return record;
  };
  ASSERT_TRUE(save(record_of(kId, kChat)).has_value());
  const std::string before = read_plain(file(std::string(kId) + ".json"));

  // One byte over the limit. The number is spelled out and not taken from kImageRecordLimit, so a
  // changed limit is noticed here.
  const auto too_large = save(padded(512'001));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().kind(), CoreErrorKind::Invalid);
  EXPECT_EQ(too_large.error().text(), kImageEvidenceTooLargeText);
  // The refusal must come before the old file is touched: its bytes are the same as before.
  EXPECT_EQ(read_plain(file(std::string(kId) + ".json")), before);

  // "preview" does not count: it is not written.
  bj::object at_limit = padded(512'000);
  // With the preview the record is over 612'000 bytes in memory, yet the file comes to exactly
  // 512'000. The size therefore has to be measured after the preview is taken out.
  at_limit["preview"] = std::string(100'000, 'p');
  ASSERT_TRUE(save(at_limit).has_value());
  EXPECT_EQ(fs::file_size(file(std::string(kId) + ".json")), 512'000u);
  auto resolved = resolve(std::string(kId));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().text();
  EXPECT_FALSE(resolved->contains("preview"));
}

TEST_F(ImageStoreTest, NotesAreListedUpToTwentyEachCutToWholeCharacters) {
  // It is four bytes in UTF-8, which lets the last two cases tell a limit in UTF-16 units from one
  // in bytes.
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  struct Case {
    std::string label;
    std::function<void(bj::object&)> before;
    std::string note;
    bj::value notes;  // the list afterwards
    std::vector<std::string> keys;
  };
  const std::vector<std::string> plain_keys = keys_of(record_of(kId, kChat));
  // The key order for a record that lost its "notes" and gained "extra": a key that is set anew
  // goes to the end, so "notes" now follows "extra".
  std::vector<std::string> appended_keys = plain_keys;
  appended_keys.erase(std::find(appended_keys.begin(), appended_keys.end(), "notes"));
  appended_keys.emplace_back("extra");
  appended_keys.emplace_back("notes");
  bj::array twenty;
  for (int i = 0; i < 20; ++i) twenty.emplace_back("n" + std::to_string(i));
  bj::array nineteen = twenty;
  nineteen.pop_back();
  // The nineteen notes n0 to n18 with "last" as the twentieth.
  bj::array twenty_after = nineteen;
  twenty_after.emplace_back("last");

  // The last two cases show the cut at 500 UTF-16 units. 499 letters and the emoji make 501, and
  // as half an emoji cannot be kept, 499 letters remain. 498 letters and the emoji make exactly
  // 500, so the emoji stays and only the "y" goes. Notes that are no list are replaced by a new
  // one, and a note beyond the twentieth is dropped without an error.
  const std::vector<Case> cases = {
      {"a first note", [](bj::object&) {}, "OCR unavailable: gone", bj::array{"OCR unavailable: gone"}, plain_keys},
      {"notes that are a string", [](bj::object& r) { r["notes"] = "old"; }, "new", bj::array{"new"}, plain_keys},
      {"no notes yet",
       [](bj::object& r) {
         r.erase("notes");
         r["extra"] = 1;
       },
       "new", bj::array{"new"}, appended_keys},
      {"the twentieth", [&](bj::object& r) { r["notes"] = nineteen; }, "last", twenty_after, plain_keys},
      {"twenty already", [&](bj::object& r) { r["notes"] = twenty; }, "dropped", twenty, plain_keys},
      {"499 characters and an emoji", [](bj::object&) {}, std::string(499, 'x') + emoji,
       bj::array{bj::string(std::string(499, 'x'))}, plain_keys},
      {"498 characters and an emoji", [](bj::object&) {}, std::string(498, 'x') + emoji + "y",
       bj::array{bj::string(std::string(498, 'x') + emoji)}, plain_keys},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    bj::object record = record_of(kId, kChat);
    c.before(record);
    add_image_note(record, c.note);
    EXPECT_EQ(record.at("notes"), c.notes);
    // Replacing or extending the notes must not move the member within the record.
    EXPECT_EQ(keys_of(record), c.keys);
  }
}

TEST_F(ImageStoreTest, TheConvertedPictureIsLoadedAsADataUrlThroughItsRecord) {
  ASSERT_TRUE(save(record_of(kId, kChat)).has_value());
  // The PNG signature followed by filler, which is no decodable picture: loading only encodes the
  // bytes and does not look into them.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x7f');
  plant(std::string(kId) + ".png", png);

  auto loaded = load(std::string(kId));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, std::string(kPngDataUrlPrefix) + common::text::base64_encode(std::string_view(png)));

  // Another chat never reaches the picture.
  const auto foreign = run(load_image_base64(store, std::string(kId), "chat-b", async::CancellationToken()));
  expect_error(foreign, CoreErrorKind::Invalid, kForeignImageText);

  // The token is cancelled before the load starts. A reason given to cancel() becomes the error
  // text, and without one the text is "Cancelled."
  async::CancellationToken stopped;
  stopped.cancel("Stopped by you.");
  expect_error(load(std::string(kId), stopped), CoreErrorKind::Cancelled, "Stopped by you.");
  async::CancellationToken silent;
  silent.cancel();
  expect_error(load(std::string(kId), silent), CoreErrorKind::Cancelled, "Cancelled.");

  // A picture larger than any conversion makes (sparse: nothing is written).
  ASSERT_EQ(::truncate(file(std::string(kId) + ".png").c_str(), 24'000'001), 0);
  expect_error(load(std::string(kId)), CoreErrorKind::Storage, kPrivateFileOverLimitText);
  fs::remove(file(std::string(kId) + ".png"));
  // The record is still there, but a missing picture is reported with the same text as a missing
  // record.
  expect_error(load(std::string(kId)), CoreErrorKind::Invalid, kImageRecordNotFoundText);
}

TEST_F(ImageStoreTest, PicturesAreNewNamesAndRecordsReplaceTheOldFileWhole) {
  ASSERT_TRUE(run(write_image_file(store, "a.original", "first", false)).has_value());
  // With `false` the name must be new: the second write fails with EEXIST and the first bytes
  // stay.
  const auto again = run(write_image_file(store, "a.original", "second", false));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), CoreErrorKind::Storage);
  EXPECT_EQ(again.error().text(), common::os::describe_errno(EEXIST));
  EXPECT_EQ(read_plain(file("a.original")), "first");

  ASSERT_TRUE(run(write_image_file(store, "a.original", "third", true)).has_value());
  EXPECT_EQ(read_plain(file("a.original")), "third");
  // The replacing file has to be as private as a newly made one.
  EXPECT_EQ(mode_of(file("a.original")), 0600);

  // The last argument is the largest size accepted, in bytes and inclusive: "third" has five, so 5
  // reads it and 4 is refused.
  auto read = run(read_image_file(store, "a.original", 5));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "third");
  expect_error(run(read_image_file(store, "a.original", 4)), CoreErrorKind::Storage, kPrivateFileOverLimitText);

  ASSERT_TRUE(run(remove_image_file(store, "a.original")).has_value());
  EXPECT_FALSE(fs::exists(file("a.original")));
  // Removing a name that is already gone succeeds, so a removal can be repeated.
  EXPECT_TRUE(run(remove_image_file(store, "a.original")).has_value());
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(root())) left.push_back(entry.path());
  // `left.front()` is evaluated only when the expectation fails, and then the list is not empty.
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(ImageStoreTest, AnImagesFolderThatIsALinkOrAFileIsNeverUsed) {
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", root());
  // A good record behind the link, so that the refusal can only be due to the link and not to a
  // missing file.
  write_plain(dir / "elsewhere" / (std::string(kId) + ".json"), common::json::to_string(record_of(kId, kChat)));

  expect_error(resolve(std::string(kId)), CoreErrorKind::Storage, kNotRealDirectoryText);
  const auto saved = save(record_of("6ba7b810-9dad-41d1-80b4-00c04fd430c8", kChat));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), kNotRealDirectoryText);
  // The save must not have written through the link either.
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "6ba7b810-9dad-41d1-80b4-00c04fd430c8.json"));

  fs::remove(root());
  write_plain(root(), "a file");
  expect_error(resolve(std::string(kId)), CoreErrorKind::Storage, kNotRealDirectoryText);
  const auto over_file = run(write_image_file(store, "x.png", "x", false));
  ASSERT_FALSE(over_file.has_value());
  EXPECT_EQ(over_file.error().text(), kNotRealDirectoryText);

  // No folder yet: nothing is found, and the first write makes it.
  fs::remove(root());
  expect_error(resolve(std::string(kId)), CoreErrorKind::Invalid, kImageRecordNotFoundText);
  // A look-up does not create the folder; only a write does.
  EXPECT_FALSE(fs::exists(root()));
  ASSERT_TRUE(save(record_of(kId, kChat)).has_value());
  EXPECT_EQ(mode_of(root()), 0700);
}

TEST_F(ImageStoreTest, AJobThePoolDropsIsAStoppedWorker) {
  async::BlockingPool stopped_pool(1);
  // Stopped before the store gets it, so no job given to this pool runs. The references used below
  // are well formed, so the calls fail at the pool and not at the earlier check.
  stopped_pool.stop();
  auto lost = std::make_shared<ImageStore>(root(), stopped_pool, ImageHelperCall{}, nullptr);
  const std::string stopped(kImageWorkerStoppedText);
  expect_error(run(resolve_image_reference(lost, std::string(kId), std::string(kChat))), CoreErrorKind::Service,
               stopped);
  const auto saved = run(save_image_record(lost, record_of(kId, kChat)));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), CoreErrorKind::Service);
  EXPECT_EQ(saved.error().text(), stopped);
  expect_error(run(read_image_file(lost, "a.png", 10)), CoreErrorKind::Service, stopped);
  // Not even the save reached the disk: the folder that a first write makes is missing.
  EXPECT_FALSE(fs::exists(root()));
}

}  // namespace brackmoor::media::image_store_tests
