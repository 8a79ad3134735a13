/*
 * Runs picture imports against a scripted image helper and checks the reply, the error and the
 * files left in a temporary folder. A test fills a shared HelperScript with expected requests and
 * replies, calls import(), then reads the record and lists the folder. The store's helper holds
 * the same script, so steps can be rewritten between imports as long as the call count goes back
 * to zero. A second fixture moves the file jobs to a pool of one thread and halts the import
 * between two files, to cancel it or put something in its way. The last test decodes data URLs and
 * needs no fixture.
 */
#include "media/images/image_import.h"

#include "common/async/blocking_pool.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "common/text/base64.h"
#include "common/text/text.h"
#include "common/text/time.h"
#include "media/attachments/tests/expect_core_error.h"
#include "media/images/image_store.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brackmoor::media::image_import_tests {

namespace async = common::async;
namespace bj = boost::json;
namespace fs = std::filesystem;
using async::testing::eventually;
using async::testing::finish;
using async::testing::start_here;
using common::CoreError;
using common::CoreErrorKind;
using common::os::testing::mode_of;
using common::os::testing::read_plain;
using common::os::testing::TempDir;
using testing::expect_error;

std::string b64(std::string_view bytes) { return common::text::base64_encode(bytes); }
std::string text_of(const bj::value& value) { return common::json::to_string(value); }
// The parse result is dereferenced unchecked, so the text must be valid JSON.
bj::value json(std::string_view text) { return *common::json::parse(text); }

// Requests are compared as text, so the order of the keys and the absence of spaces count. Base64
// has no character that JSON must escape, which lets the text be joined by hand.
std::string size_request(std::string_view picture) { return R"({"data":")" + b64(picture) + R"(","mode":"size"})"; }
// `operations` is JSON text and goes in unquoted, such as [] for a conversion without a resize.
std::string convert_request(std::string_view picture, std::string_view operations) {
  return R"({"data":")" + b64(picture) + R"(","operations":)" + std::string(operations) + "}";
}
// Takes text that is already base64, unlike the two requests above: the data of the convert reply
// is expected to come back unchanged as the input of the thumbnail.
std::string thumbnail_request(std::string_view png_text, std::uint64_t width) {
  return R"({"data":")" + std::string(png_text) + R"(","operations":[{"type":"resize","width":)" +
         std::to_string(width) + "}]}";
}
bj::value sized(std::uint64_t width, std::uint64_t height) { return bj::object{{"width", width}, {"height", height}}; }
// The height of 1 differs from the originals' heights wherever a test compares them, so a record
// that took its height from the conversion would be noticed.
bj::value converted(std::string png_text, std::optional<std::uint64_t> width) {
  bj::object reply{{"data", std::move(png_text)}};
  if (width) reply["width"] = *width;
  reply["height"] = 1;
  return reply;
}

// The image helper as the import must use it: each request is compared with
// the one expected at its place, to the byte, and answered as scripted; a
// request past the script fails the test.
struct HelperScript {
  struct Step {
    std::string request;  // compact JSON; empty: not compared
    // A step can hold an error as well as a value, which is how a failing helper is scripted.
    common::Result<bj::value> reply;
  };
  std::vector<Step> steps;
  /// Runs inside a call, with its place and the import's scope.
  std::function<void(std::size_t, const async::CancellationToken&)> during;
  // Also the index of the next step. Set it to zero whenever the steps are replaced, or the next
  // request is compared with the wrong one.
  std::size_t calls = 0;
};

// The parameters are taken by value so that the coroutine's frame owns them for as long as it is
// suspended.
async::Task<common::Result<bj::value>> answer(std::shared_ptr<HelperScript> script, bj::value request,
                                              async::CancellationToken scope) {
  // Counted before any check, so a request past the script shows in the count too, and `during`
  // sees a count that includes its own call.
  const std::size_t place = script->calls++;
  if (place >= script->steps.size()) {
    // ADD_FAILURE records the failure and goes on. The fatal assertions contain a plain return,
    // which a coroutine may not have. The error returned next answers the request without reading
    // past the steps.
    ADD_FAILURE() << "request past the script: " << text_of(request).substr(0, 200);
    co_return std::unexpected(CoreError::service("no reply scripted"));
  }
  // A reference into the script: `during` must not replace or resize the steps, since the reply is
  // read from here afterwards.
  const HelperScript::Step& step = script->steps[place];
  if (!step.request.empty()) {
    const std::string sent = text_of(request);
    // The texts may be megabytes: report where they part.
    if (sent != step.request) {
      // With both ends given, the comparison stops at the shorter text. If one text is the start
      // of the other, the position equals the shorter length and that side prints as empty, which
      // substr allows.
      const auto parted = std::mismatch(sent.begin(), sent.end(), step.request.begin(), step.request.end());
      const std::size_t at = static_cast<std::size_t>(parted.first - sent.begin());
      ADD_FAILURE() << "request " << place << " parts at byte " << at << ": sent \"" << sent.substr(at, 80)
                    << "\", expected \"" << step.request.substr(at, 80) << "\"";
    }
  }
  // Runs before the reply is returned, so a cancellation made here falls inside the call while the
  // helper still answers normally.
  if (script->during) script->during(place, scope);
  co_return step.reply;
}

// The lambda shares ownership of the script, and is no coroutine itself: it copies the pointer
// into the parameters of answer(), so the running call doesn't depend on the lambda's captures.
ImageHelperCall helper_of(const std::shared_ptr<HelperScript>& script) {
  return [script](bj::value request, async::CancellationToken scope) {
    return answer(script, std::move(request), std::move(scope));
  };
}

// Blocks the calling thread (and with it the strand it runs) until
// `condition` holds; false after the test's bound.
bool hold_until(const std::function<bool()>& condition) {
  // A steady clock keeps the bound independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + async::testing::kWaitBound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

constexpr std::string_view kChat = "chat-a";
// The space after \xE0 is needed: a hex escape takes in as many hex digits as follow, and the "a"
// would be one.
const std::string kPicture = "\xFF\xD8\xFF\xE0 a picture as received";
// Raw bytes, as they should end up in the .png file; the helper's replies carry them in base64.
// After the PNG signature comes plain text, so these tests count on the import not parsing the
// picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "the converted picture";
const std::string kThumbnail = b64("a thumbnail");

class ImageImportTest : public async::testing::AsyncTest {
 protected:
  // Members are initialised before the constructor's body runs, so the folder and the script exist
  // when the store is made from them.
  ImageImportTest() { use_pool(runtime.blocking_pool()); }

  // Replaces the store with one on another pool, over the same folder and script. Call it before
  // the import that should use that pool.
  void use_pool(async::BlockingPool& pool) {
    store = std::make_shared<ImageStore>(dir / "images", pool, helper_of(script), nullptr);
  }

  // The three steps of an import of `picture` (width × height) that
  // converts with `operations` and draws a thumbnail of `thumbnail_width`.
  void script_import(std::string_view picture, std::uint64_t width, std::uint64_t height,
                     std::string_view operations = "[]", std::uint64_t thumbnail_width = 300) {
    // Starts the script over, so a test that changes single steps does so after this call.
    script->calls = 0;
    script->steps = {
        {size_request(picture), sized(width, height)},
        {convert_request(picture, operations), converted(b64(kPng), std::min<std::uint64_t>(width, 2400))},
        {thumbnail_request(b64(kPng), thumbnail_width), bj::object{{"data", kThumbnail}}},
    };
  }

  // Runs one import to its end and returns its result. The defaults give a valid import with a
  // scope that nobody cancels.
  common::Result<bj::object> import(std::string picture = kPicture, std::string name = "Screenshot",
                                    std::string source = "paste", std::string chat = std::string(kChat),
                                    async::CancellationToken scope = {}) {
    return run(
        import_image(store, std::move(picture), std::move(name), std::move(source), std::move(chat), std::move(scope)));
  }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    // A refused import may not have created the folder, and iterating over a missing one would
    // throw. An empty list thus means no folder or nothing in it.
    if (!fs::exists(dir / "images")) return names;
    for (const auto& entry : fs::directory_iterator(dir / "images")) names.push_back(entry.path().filename());
    // Directory order is unspecified. Sorted, the files of one image come as .json, .original,
    // .png, the order the tests compare with.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The reference of the one image whose original is written, or empty.
  std::string written_id() const {
    for (const std::string& name : files()) {
      // Nine is the length of ".original".
      if (name.ends_with(".original")) return name.substr(0, name.size() - 9);
    }
    return {};
  }

  TempDir dir;
  std::shared_ptr<HelperScript> script = std::make_shared<HelperScript>();
  // Declared last and so destroyed first among these members, before the script and the folder it
  // was made from.
  std::shared_ptr<ImageStore> store;
};

TEST_F(ImageImportTest, APictureIsMeasuredConvertedAndStoredWithItsRecordLast) {
  script_import(kPicture, 640, 480, "[]", 300);
  const std::int64_t before = common::text::now_unix_ms();
  auto record = import();
  ASSERT_TRUE(record.has_value()) << record.error().text();
  EXPECT_EQ(script->calls, 3u);

  const std::string id(record->at("id").as_string());
  ASSERT_TRUE(is_uuid_reference(id));
  EXPECT_EQ(id, common::text::ascii_lowered(id));
  // Position 14 follows eight digits, a dash, four digits and a dash: it is the version digit of a
  // UUID.
  EXPECT_EQ(id[14], '4');
  const std::string at(record->at("at").as_string());
  const auto when = common::text::parse_rfc3339_ms(at);
  ASSERT_TRUE(when.has_value()) << at;
  EXPECT_GE(*when, before);
  // Formatting the parsed time again must give the same text, which pins the exact notation and
  // not just a readable time.
  EXPECT_EQ(at, common::text::format_rfc3339_ms(*when));

  // The comparison is by serialized text and Boost.JSON keeps insertion order, so the order of
  // these keys is part of what is checked.
  bj::object stored{{"id", id},
                    {"name", "Screenshot"},
                    {"chatId", kChat},
                    {"source", "paste"},
                    {"sha256", common::crypto::sha256_hex(kPicture)},
                    {"width", 640},
                    {"height", 480},
                    {"at", at},
                    {"ocrStatus", "pending"},
                    {"descriptionStatus", "pending"},
                    {"description", ""},
                    {"ocrText", ""},
                    {"notes", bj::array()}};
  bj::object answered = stored;
  // The preview comes last and belongs to the answer alone; the record on disk and the resolved
  // reference are compared without it.
  answered["preview"] = "data:image/png;base64," + kThumbnail;
  EXPECT_EQ(text_of(*record), text_of(answered));

  const fs::path images = dir / "images";
  EXPECT_EQ(files(), (std::vector<std::string>{id + ".json", id + ".original", id + ".png"}));
  EXPECT_EQ(read_plain(images / (id + ".json")), text_of(stored));
  EXPECT_EQ(read_plain(images / (id + ".original")), kPicture);
  EXPECT_EQ(read_plain(images / (id + ".png")), kPng);
  for (const std::string& name : files()) EXPECT_EQ(mode_of(images / name), 0600) << name;
  EXPECT_EQ(mode_of(images), 0700);

  auto resolved = run(resolve_image_reference(store, id, std::string(kChat)));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().text();
  EXPECT_EQ(text_of(*resolved), text_of(stored));
}

TEST_F(ImageImportTest, OnlyALongerSideAbove2400IsResizedAndTheThumbnailIsAtMost300Wide) {
  struct Case {
    std::uint64_t width;
    std::uint64_t height;
    std::string operations;
    std::optional<std::uint64_t> converted_width;
    std::uint64_t thumbnail_width;
  };
  // The limit is on the longer side, and equal sides are resized by width. At 1000 x 2401 the
  // height becomes 2400, and the helper's 999 stands for 1000 * 2400 / 2401 rounded down. 8000 x
  // 5000 is exactly 40,000,000 pixels and still allowed. The reply of 120 for a picture 640 wide
  // shows that the thumbnail follows the converted width.
  const std::vector<Case> cases = {
      {2400, 1000, "[]", 2400, 300},
      {2401, 1000, R"([{"type":"resize","width":2400}])", 2400, 300},
      {1000, 2401, R"([{"type":"resize","height":2400}])", 999, 300},
      {3000, 3000, R"([{"type":"resize","width":2400}])", 2400, 300},
      {8000, 5000, R"([{"type":"resize","width":2400}])", 2400, 300},
      {1, 40'000'000, R"([{"type":"resize","height":2400}])", 1, 1},
      {640, 480, "[]", 120, 120},
      // Without a width in the convert reply, the original's counts.
      {200, 100, "[]", std::nullopt, 200},
      {3000, 3000, R"([{"type":"resize","width":2400}])", std::nullopt, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    script->calls = 0;
    script->steps = {
        {size_request(kPicture), sized(c.width, c.height)},
        {convert_request(kPicture, c.operations), converted(b64(kPng), c.converted_width)},
        {thumbnail_request(b64(kPng), c.thumbnail_width), bj::object{{"data", kThumbnail}}},
    };
    auto record = import();
    ASSERT_TRUE(record.has_value()) << record.error().text();
    EXPECT_EQ(script->calls, 3u);
    // The record keeps the original's size, even where the conversion made the picture smaller.
    EXPECT_EQ(record->at("width"), c.width);
    EXPECT_EQ(record->at("height"), c.height);
  }
}

TEST_F(ImageImportTest, ASizeWithoutTwoUsableDimensionsOrAbove40MegapixelsIsRefused) {
  // The first two are just past the limit: 8000 * 5001 is 40,008,000 and 40,000,001 * 1 is one
  // pixel too many. The others lack a positive whole number for one side, aren't an object, or
  // overflow.
  const std::vector<std::string> replies = {
      R"({"width":8000,"height":5001})",
      R"({"width":40000001,"height":1})",
      R"({"width":640})",
      R"({"width":640,"height":"480"})",
      R"({"width":640,"height":-480})",
      R"({"width":640,"height":480.5})",
      R"({"width":0,"height":480})",
      R"({"width":4294967296,"height":4294967296})",  // the product wraps to 0 in 64 bits
      R"([640,480])",
      R"({})",
  };
  for (const std::string& reply : replies) {
    SCOPED_TRACE(reply);
    script->calls = 0;
    // With a single step scripted, an import that went on to convert would fail the test.
    script->steps = {{size_request(kPicture), json(reply)}};
    expect_error(import(), CoreErrorKind::Invalid, kUndecodableImageText);
    EXPECT_EQ(script->calls, 1u);
  }
  EXPECT_TRUE(files().empty());
}

TEST_F(ImageImportTest, PictureAndChatAreBoundedBeforeAnyHelperRuns) {
  struct Case {
    std::string label;
    std::size_t bytes;
    std::string chat;
    std::string_view text;
  };
  // Each size is one step past its bound; the accepted values, 15,000,000 bytes and 200 bytes of
  // chat id, are tried after the loop.
  const std::vector<Case> cases = {
      {"no bytes", 0, std::string(kChat), kChooseImageText},
      {"15,000,001 bytes", 15'000'001, std::string(kChat), kChooseImageText},
      {"no chat", 10, "", kOpenChatFirstText},
      {"a chat id of 201 bytes", 10, std::string(201, 'c'), kOpenChatFirstText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The script is empty, so any request to the helper would be reported as a failure.
    script->steps.clear();
    script->calls = 0;
    expect_error(import(std::string(c.bytes, 'p'), "x", "paste", c.chat), CoreErrorKind::Invalid, c.text);
    EXPECT_EQ(script->calls, 0u);
  }
  EXPECT_TRUE(files().empty());

  const std::string largest(15'000'000, 'p');
  script_import(largest, 100, 100, "[]", 100);
  auto record = import(largest, "x", "paste", std::string(200, 'c'));
  ASSERT_TRUE(record.has_value()) << record.error().text();
  EXPECT_EQ(fs::file_size(dir / "images" / (std::string(record->at("id").as_string()) + ".original")), 15'000'000u);
}

TEST_F(ImageImportTest, AConversionWithoutUsableDataIsRefusedAndNothingIsWritten) {
  struct Case {
    std::string label;
    bj::value reply;
    std::string_view text;
    CoreErrorKind kind = CoreErrorKind::Invalid;
  };
  // One byte more than the largest conversion accepted below. The copy with a bad character must
  // be reported as invalid data, so damage takes precedence over size.
  std::string over_limit = b64(std::string(24'000'001, 'x'));
  std::string over_and_damaged = over_limit;
  over_and_damaged[1'000'000] = '*';
  // In "AB==" the B carries 000001, and its last four bits belong to no byte. Canonical base64
  // needs them to be zero, so the text is refused although its length and alphabet are right.
  const std::vector<Case> cases = {
      {"no data", json(R"({"width":10,"height":10})"), kConversionFailedText},
      {"data that is a number", json(R"({"data":12})"), kConversionFailedText},
      {"an array", json(R"(["AAAA"])"), kConversionFailedText},
      {"a length that is no multiple of four", json(R"({"data":"AAAAA"})"), kConversionInvalidDataText},
      {"a character outside the alphabet", json(R"({"data":"AA*A"})"), kConversionInvalidDataText},
      {"padding that is not canonical", json(R"({"data":"AB=="})"), kConversionInvalidDataText},
      {"a line break", json(R"({"data":"AAAA\nAAAA"})"), kConversionInvalidDataText},
      {"24,000,001 bytes", bj::object{{"data", over_limit}}, kConversionTooLargeText},
      {"24,000,001 bytes with a bad character", bj::object{{"data", over_and_damaged}}, kConversionInvalidDataText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    script->calls = 0;
    script->steps = {{size_request(kPicture), sized(10, 10)}, {convert_request(kPicture, "[]"), c.reply}};
    expect_error(import(), c.kind, c.text);
    EXPECT_EQ(script->calls, 2u);
  }
  EXPECT_TRUE(files().empty());

  // The largest conversion is taken.
  const std::string largest(24'000'000, 'x');
  script->calls = 0;
  // The empty request skips the comparison for the thumbnail, whose expected text would repeat
  // some 32 million characters of base64.
  script->steps = {
      {size_request(kPicture), sized(10, 10)},
      {convert_request(kPicture, "[]"), converted(b64(largest), 10)},
      {"", bj::object{{"data", kThumbnail}}},
  };
  auto record = import();
  ASSERT_TRUE(record.has_value()) << record.error().text();
  EXPECT_EQ(fs::file_size(dir / "images" / (std::string(record->at("id").as_string()) + ".png")), 24'000'000u);
}

TEST_F(ImageImportTest, AThumbnailWithoutDataOrOf2000000CharactersIsRefused) {
  // The limit counts characters of the base64 text, not decoded bytes: 2,000,000 is refused and
  // 1,999,999 is accepted below.
  const std::vector<std::pair<std::string, bj::value>> replies = {
      {"no data", json(R"({"width":300})")},
      {"data that is a number", json(R"({"data":1})")},
      {"2,000,000 characters", bj::object{{"data", std::string(2'000'000, 'A')}}},
      {"not an object", json(R"("AAAA")")},
  };
  for (const auto& [label, reply] : replies) {
    SCOPED_TRACE(label);
    script_import(kPicture, 10, 10, "[]", 10);
    script->calls = 0;
    script->steps[2].reply = reply;
    expect_error(import(), CoreErrorKind::Invalid, kThumbnailUnavailableText);
    EXPECT_EQ(script->calls, 3u);
  }
  EXPECT_TRUE(files().empty());

  // The thumbnail's text is handed on as it came, without decoding.
  const std::string longest(1'999'999, 'A');
  script_import(kPicture, 10, 10, "[]", 10);
  script->steps[2].reply = bj::object{{"data", longest}};
  auto record = import();
  ASSERT_TRUE(record.has_value()) << record.error().text();
  EXPECT_EQ(record->at("preview").as_string(), "data:image/png;base64," + longest);
}

TEST_F(ImageImportTest, NamesAndSourcesAreCutToWholeCharacters) {
  const std::string emoji = "\xF0\x9F\x93\xB7";  // two UTF-16 units
  struct Case {
    std::string name;
    std::string source;
    std::string stored_name;
    std::string stored_source;
  };
  // Names are cut at 200 UTF-16 units and sources at 100. After 199 letters the emoji would end at
  // unit 201, so it is dropped whole and 199 remain; after 198 it ends at exactly 200 and stays,
  // while the last "n" goes. An empty name becomes "Image", and a byte that is not valid UTF-8
  // becomes U+FFFD.
  const std::vector<Case> cases = {
      {"", "paste", "Image", "paste"},
      {std::string(300, 'n'), "upload", std::string(200, 'n'), "upload"},
      {std::string(199, 'n') + emoji, "browser-preview", std::string(199, 'n'), "browser-preview"},
      {std::string(198, 'n') + emoji + "n", "shared-browser", std::string(198, 'n') + emoji, "shared-browser"},
      {"shot", std::string(150, 's'), "shot", std::string(100, 's')},
      {"shot", std::string(99, 's') + emoji, "shot", std::string(99, 's')},
      {"caf\xE9.png", "upload", "caf\xEF\xBF\xBD.png", "upload"},  // a Latin-1 file name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored_name);
    script_import(kPicture, 10, 10, "[]", 10);
    script->calls = 0;
    auto record = import(kPicture, c.name, c.source);
    ASSERT_TRUE(record.has_value()) << record.error().text();
    EXPECT_EQ(record->at("name").as_string(), c.stored_name);
    EXPECT_EQ(record->at("source").as_string(), c.stored_source);
    // Reads the image back through the store, so the cut name is checked in the saved record as
    // well as in the answer.
    auto stored = run(resolve_image_reference(store, std::string(record->at("id").as_string()), std::string(kChat)));
    ASSERT_TRUE(stored.has_value()) << stored.error().text();
    EXPECT_EQ(stored->at("name"), record->at("name"));
  }
}

TEST_F(ImageImportTest, AFailingHelperEndsTheImportWithItsOwnErrorAndNoFile) {
  const CoreError timed_out = CoreError::service("Native helper timed out.");
  for (std::size_t failing = 0; failing < 3; ++failing) {
    SCOPED_TRACE(failing);
    script_import(kPicture, 10, 10, "[]", 10);
    script->steps[failing].reply = std::unexpected(timed_out);
    // Ends the script at the failing step: a request made after the failure would be past the
    // script and fail the test.
    script->steps.resize(failing + 1);
    script->calls = 0;
    expect_error(import(), CoreErrorKind::Service, timed_out.text());
    EXPECT_EQ(script->calls, failing + 1);
  }
  EXPECT_TRUE(files().empty());
}

TEST_F(ImageImportTest, ACancelledImportStopsBeforeItsFiles) {
  async::CancellationToken scope;
  // Cancelled before the import starts, with no steps scripted yet, so not even the size may be
  // asked for.
  scope.cancel("Stopped by you.");
  expect_error(import(kPicture, "x", "paste", std::string(kChat), scope), CoreErrorKind::Cancelled, "Stopped by you.");
  EXPECT_EQ(script->calls, 0u);

  // Cancelled while the helper draws the thumbnail, which still answers.
  script_import(kPicture, 10, 10, "[]", 10);
  // Place 2 is the thumbnail, the last request. Its reply is a success, so the import has to look
  // at its scope again before it writes a file.
  script->during = [](std::size_t place, const async::CancellationToken& live) {
    if (place == 2) live.cancel("Wrenhollow is closing.");
  };
  expect_error(import(kPicture, "x", "paste", std::string(kChat), async::CancellationToken()), CoreErrorKind::Cancelled,
               "Wrenhollow is closing.");
  EXPECT_EQ(script->calls, 3u);
  EXPECT_TRUE(files().empty());
}

TEST_F(ImageImportTest, AStoppedStorageWorkerFailsTheImport) {
  async::BlockingPool stopped(1);
  stopped.stop();
  // The pool is stopped before the store is made on it, so the import's file work can't run and
  // must end in a service error instead of waiting.
  use_pool(stopped);
  script_import(kPicture, 10, 10, "[]", 10);
  expect_error(import(), CoreErrorKind::Service, kImageWorkerStoppedText);
  EXPECT_TRUE(files().empty());
}

// The import's files, one job at a time on a pool of one thread, so that a
// test can stop the import's strand right after one of them was written and
// change the world before the import looks again.
class ImageImportStepsTest : public ImageImportTest {
 protected:
  // Runs after the base constructor, whose store is replaced by one on this fixture's pool.
  ImageImportStepsTest() { use_pool(pool); }

  // The values serve as indexes into the suffixes in interrupt(), so both must keep the order in
  // which the import writes its files.
  enum class After { Original, Png, Record };

  // Imports, holding the import still once the file of `step` is written,
  // and runs `act` with the image's reference there.
  common::Result<bj::object> import_interrupted(After step, std::function<void(const std::string&)> act,
                                                async::CancellationToken scope) {
    // Each import starts from an empty folder: the one it names is its own.
    fs::remove_all(dir / "images");
    script_import(kPicture, 10, 10, "[]", 10);
    return run(interrupt(step, std::move(act), std::move(scope)));
  }

  // Shares one strand with the import. While hold_until() blocks that strand, the pool's thread
  // can finish its job but the import can't act on it, and `act` runs in that gap.
  async::Task<common::Result<bj::object>> interrupt(After step, std::function<void(const std::string&)> act,
                                                    async::CancellationToken scope) {
    auto started = import_image(store, kPicture, "x", "paste", std::string(kChat), scope);
    auto future = co_await start_here(std::move(started));
    // Once the thumbnail is answered, the import goes straight on to its
    // first file and waits for it.
    const bool drawn = co_await eventually([&] { return script->calls == 3; });
    EXPECT_TRUE(drawn);
    const auto executor = co_await boost::asio::this_coro::executor;
    const std::vector<std::string> suffixes = {".original", ".png", ".json"};
    // Passes through each file up to the wanted one. For After::Png it waits for .original, lets
    // the import run once, then waits for .png.
    for (std::size_t i = 0; i <= static_cast<std::size_t>(step); ++i) {
      if (i > 0) {
        // The finished job's answer is queued already: the import runs
        // first, looks at its scope and starts the next job.
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
      }
      // The file can be visible before its job is done, so the worker must be idle as well.
      // Otherwise `act` could run beside a job that is still working on the file.
      const bool written = hold_until([&] {
        const std::string id = written_id();
        return !id.empty() && fs::exists(dir / "images" / (id + suffixes[i])) && pool.idle_count() == 1;
      });
      EXPECT_TRUE(written) << suffixes[i];
    }
    act(written_id());
    // Gives the strand back, so the import now finds what `act` changed and runs to its end.
    co_return co_await finish(future);
  }

  // With a single thread, an idle count of one means that no file job is running.
  async::BlockingPool pool{1};
};

TEST_F(ImageImportStepsTest, AnImportStoppedBeforeItsRecordTakesBackItsFiles) {
  // After::Record is left out because a saved record changes the outcome: the image is then kept.
  for (After step : {After::Original, After::Png}) {
    SCOPED_TRACE(static_cast<int>(step));
    async::CancellationToken scope;
    auto result = import_interrupted(
        step, [&](const std::string&) { scope.cancel("Stopped by you."); }, scope);
    expect_error(result, CoreErrorKind::Cancelled, "Stopped by you.");
    // The message is evaluated only when the check fails, so front() isn't called on an empty
    // list.
    EXPECT_TRUE(files().empty()) << files().front();
  }
}

TEST_F(ImageImportStepsTest, AFileThatCannotBeWrittenTakesBackTheOthersAndLeavesWhatWasThere) {
  struct Case {
    After step;
    std::string planted;  // a folder in the way of this file
  };
  // The folder takes the name of the file due next. In the first case .original is written, a
  // folder named like the .png blocks the second write, and .original must go while the folder
  // stays. An empty folder could be removed like a file, so the clean-up has to leave alone what
  // the import didn't write.
  for (const Case& c : {Case{After::Original, ".png"}, Case{After::Png, ".json"}}) {
    SCOPED_TRACE(c.planted);
    std::string id;
    auto result = import_interrupted(
        c.step,
        [&](const std::string& written) {
          id = written;
          fs::create_directory(dir / "images" / (written + c.planted));
        },
        async::CancellationToken());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), CoreErrorKind::Storage) << result.error().text();
    EXPECT_EQ(files(), std::vector<std::string>{id + c.planted});
  }
}

TEST_F(ImageImportStepsTest, AnImportStoppedOnceItsRecordIsSavedFailsButKeepsTheImage) {
  async::CancellationToken scope;
  std::string id;
  auto result = import_interrupted(
      After::Record,
      [&](const std::string& written) {
        id = written;
        scope.cancel("Stopped by you.");
      },
      scope);
  // Saving the record is the point of no return: the caller still gets the cancellation, but the
  // three files stay and the reference resolves.
  expect_error(result, CoreErrorKind::Cancelled, "Stopped by you.");
  EXPECT_EQ(files(), (std::vector<std::string>{id + ".json", id + ".original", id + ".png"}));
  EXPECT_TRUE(run(resolve_image_reference(store, id, std::string(kChat))).has_value());
}

TEST(ImageDataUrlTest, APictureIsTakenFromAKnownPrefixAndCanonicalBase64Only) {
  struct Case {
    std::string url;
    std::optional<std::string> bytes;
    std::string_view text;
  };
  const std::string longest = b64(std::string(15'000'000, 'p'));
  // 15,000,000 is divisible by three, so there is no padding: 5,000,000 groups of four characters.
  ASSERT_EQ(longest.size(), 20'000'000u);
  // Without a comma the text is unsupported; with one, the part before it must match a known
  // prefix exactly, including case and spaces. The data starts after the first comma, so a second
  // one counts as a bad character. "cQ==" gives "q", while "cR==" has a bit set past the last
  // whole byte and is refused.
  const std::vector<Case> cases = {
      {"data:image/png;base64," + b64("png"), "png", ""},
      {"data:image/jpeg;base64," + b64("jpeg"), "jpeg", ""},
      {"data:image/webp;base64," + b64("webp"), "webp", ""},
      {"data:image/png;base64," + longest, std::string(15'000'000, 'p'), ""},
      {"data:image/png;base64", std::nullopt, kUnsupportedImageText},
      {"", std::nullopt, kUnsupportedImageText},
      {"data:image/jpg;base64," + b64("jpg"), std::nullopt, kChooseImageText},
      {"DATA:image/png;base64," + b64("png"), std::nullopt, kChooseImageText},
      {"data:image/png;base64 ," + b64("png"), std::nullopt, kChooseImageText},
      {"data:image/gif;base64,R0lG", std::nullopt, kChooseImageText},
      // Too long is refused before decoding: this text would not decode.
      {"data:image/png;base64," + longest + "*", std::nullopt, kChooseImageText},
      {"data:image/png;base64," + b64("png").substr(0, 3), std::nullopt, kInvalidImageDataText},
      {"data:image/png;base64,cG5n\n", std::nullopt, kInvalidImageDataText},
      {"data:image/png;base64,cG5", std::nullopt, kInvalidImageDataText},
      {"data:image/png;base64,cG5h=", std::nullopt, kInvalidImageDataText},
      {"data:image/png;base64,cR==", std::nullopt, kInvalidImageDataText},
      {"data:image/png;base64,cQ==", "q", ""},
      {"data:image/png;base64,cQ==,", std::nullopt, kInvalidImageDataText},
  };
  for (const Case& c : cases) {
    // Cut short because one of the texts has 20 million characters.
    SCOPED_TRACE(c.url.substr(0, 40));
    auto bytes = decode_image_data_url(c.url);
    if (c.bytes) {
      ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
      EXPECT_EQ(*bytes, *c.bytes);
    } else {
      expect_error(bytes, CoreErrorKind::Invalid, c.text);
    }
  }
}

}  // namespace brackmoor::media::image_import_tests
