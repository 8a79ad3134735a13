// The selected page's screenshot: the PNG header reader on its own; the
// capture against the fake browser for answers Chromium never gives (an
// image of exactly the size limit and one byte over it, data that is no PNG
// or no Base64, a capture that never answers, a refused activation, a
// connection gone); and on Debian's Chromium behind the proxy, the
// viewport of the selected page as a PNG of its size, and a viewport of
// random pixels whose PNG is over the limit.
#include "browser-controller/pages/screenshot.h"

#include "browser-controller/pages/controller_pages.h"
#include "browser-controller/pages/controller_state.h"
#include "browser-controller/pages/tests/chromium_pages_fixture.h"
#include "browser-controller/pages/tests/fake_pages_fixture.h"
#include "common/text/base64.h"

#include <boost/crc.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::browser::testing::screenshot_tests {
namespace {

namespace bj = boost::json;
using Bytes = std::vector<std::uint8_t>;
using ScreenshotResult = std::expected<PageScreenshot, BrowserControllerError>;
using common::async::CancellationToken;
using common::async::testing::kWaitBound;

// ---- PNG images made by hand ----

void append_u32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

/// One chunk: length, type, data and its CRC (spoilt when asked).
Bytes chunk(const std::string& type, const Bytes& data, bool bad_crc = false) {
  Bytes out;
  append_u32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  boost::crc_32_type crc;
  crc.process_bytes(out.data() + 4, out.size() - 4);
  append_u32(out, crc.checksum() ^ (bad_crc ? 1u : 0u));
  return out;
}

struct Ihdr {
  std::uint32_t width = 4;
  std::uint32_t height = 3;
  std::uint8_t depth = 8;
  std::uint8_t colour = 2;
  std::uint8_t compression = 0;
  std::uint8_t filter = 0;
  std::uint8_t interlace = 0;
};

Bytes ihdr_data(const Ihdr& header) {
  Bytes data;
  append_u32(data, header.width);
  append_u32(data, header.height);
  data.insert(data.end(), {header.depth, header.colour, header.compression, header.filter, header.interlace});
  return data;
}

Bytes ihdr(const Ihdr& header) { return chunk("IHDR", ihdr_data(header)); }
Bytes idat() { return chunk("IDAT", Bytes{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}); }
Bytes iend() { return chunk("IEND", {}); }

/// The PNG signature followed by `chunks`.
Bytes png_of(const std::vector<Bytes>& chunks) {
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const Bytes& each : chunks) out.insert(out.end(), each.begin(), each.end());
  return out;
}

Bytes with_tail_cut(Bytes bytes, std::size_t cut) {
  bytes.resize(bytes.size() - cut);
  return bytes;
}

TEST(ReadPngHeader, ReadsTheHeaderChunksUpToTheImageDataAndSaysWhatIsWrong) {
  Bytes huge_length = png_of({ihdr({})});
  append_u32(huge_length, 0x8000'0000u);
  huge_length.insert(huge_length.end(), {'I', 'D', 'A', 'T'});
  Bytes garbage_after = png_of({ihdr({}), idat()});
  garbage_after.insert(garbage_after.end(), 100, 0xEE);

  struct Case {
    std::string name;
    Bytes bytes;
    std::optional<PngHeader> header;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an RGB image", png_of({ihdr({}), idat(), iend()}), PngHeader{.width = 4, .height = 3}, ""},
      {"a paletted image after its palette", png_of({ihdr({.colour = 3}), chunk("PLTE", {1, 2, 3}), idat()}),
       PngHeader{.width = 4, .height = 3}, ""},
      {"ancillary chunks, known or private",
       png_of({ihdr({.width = 9, .height = 2}), chunk("tEXt", {'a', 0, 'b'}), chunk("fkPd", Bytes(50, 'p')), idat()}),
       PngHeader{.width = 9, .height = 2}, ""},
      {"16-bit grey, Adam7", png_of({ihdr({.depth = 16, .colour = 0, .interlace = 1}), idat()}),
       PngHeader{.width = 4, .height = 3}, ""},
      {"the largest sides", png_of({ihdr({.width = 0x7FFF'FFFF, .height = 0x7FFF'FFFF}), idat()}),
       PngHeader{.width = 0x7FFF'FFFF, .height = 0x7FFF'FFFF}, ""},
      {"nothing past the first image data is read", garbage_after, PngHeader{.width = 4, .height = 3}, ""},
      {"nothing", {}, std::nullopt, "missing PNG signature"},
      {"a JPEG", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0}, std::nullopt, "missing PNG signature"},
      {"half a signature", Bytes{0x89, 'P', 'N', 'G'}, std::nullopt, "missing PNG signature"},
      {"the signature alone", png_of({}), std::nullopt, "image data missing"},
      {"another chunk first", png_of({chunk("tEXt", {'a', 0}), ihdr({}), idat()}), std::nullopt,
       "first chunk is not IHDR"},
      {"a short IHDR", png_of({chunk("IHDR", with_tail_cut(ihdr_data({}), 1)), idat()}), std::nullopt,
       "IHDR chunk has length 12"},
      {"no width", png_of({ihdr({.width = 0}), idat()}), std::nullopt, "image width 0 is out of range"},
      {"a height past 2^31 - 1", png_of({ihdr({.height = 0x8000'0000u}), idat()}), std::nullopt,
       "image height 2147483648 is out of range"},
      {"colour type 5", png_of({ihdr({.colour = 5}), idat()}), std::nullopt, "unknown colour type 5"},
      {"a 16-bit palette", png_of({ihdr({.depth = 16, .colour = 3}), idat()}), std::nullopt,
       "bit depth 16 is not allowed for colour type 3"},
      {"3-bit grey", png_of({ihdr({.depth = 3, .colour = 0}), idat()}), std::nullopt,
       "bit depth 3 is not allowed for colour type 0"},
      {"compression 1", png_of({ihdr({.compression = 1}), idat()}), std::nullopt, "unknown compression method 1"},
      {"filter 1", png_of({ihdr({.filter = 1}), idat()}), std::nullopt, "unknown filter method 1"},
      {"interlace 2", png_of({ihdr({.interlace = 2}), idat()}), std::nullopt, "unknown interlace method 2"},
      {"a spoilt CRC", png_of({chunk("IHDR", ihdr_data({}), true), idat()}), std::nullopt, "IHDR chunk has a bad CRC"},
      {"a spoilt CRC before the data", png_of({ihdr({}), chunk("tEXt", {'a', 0}, true), idat()}), std::nullopt,
       "tEXt chunk has a bad CRC"},
      {"a cut chunk", with_tail_cut(png_of({ihdr({}), idat()}), 3), std::nullopt, "truncated IDAT chunk"},
      {"a cut chunk header", with_tail_cut(png_of({ihdr({}), idat()}), idat().size() - 5), std::nullopt,
       "truncated chunk header"},
      {"a chunk type with a digit", png_of({ihdr({}), chunk("ID4T", {1}), idat()}), std::nullopt, "invalid chunk type"},
      {"a chunk past 2^31 - 1 bytes", huge_length, std::nullopt, "IDAT chunk length 2147483648 is out of range"},
      {"an unknown critical chunk", png_of({ihdr({}), chunk("QUUX", {1}), idat()}), std::nullopt,
       "unknown critical chunk QUUX"},
      {"a palette image without one", png_of({ihdr({.colour = 3}), idat()}), std::nullopt,
       "palette missing before the image data"},
      {"the end before any data", png_of({ihdr({}), iend(), idat()}), std::nullopt, "image data missing"},
      {"the header alone", png_of({ihdr({})}), std::nullopt, "image data missing"},
      {"a second header", png_of({ihdr({}), ihdr({}), idat()}), std::nullopt, "duplicate IHDR chunk"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const std::expected<PngHeader, std::string> read = read_png_header(each.bytes);
    if (each.header) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *each.header);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), each.error);
    }
  }
}

// ---- against the fake browser ----

/// A result a future can carry.
template <class T>
common::async::Task<std::optional<T>> kept(common::async::Task<T> task) {
  co_return co_await std::move(task);
}

class ScreenshotFakeTest : public FakePagesFixture {
 protected:
  /// A capture running on the run time.
  std::future<std::optional<ScreenshotResult>> start_capture(CancellationToken token = {}) {
    return boost::asio::co_spawn(runtime.make_strand(), kept(capture_page_screenshot(controller(), std::move(token))),
                                 boost::asio::use_future);
  }
  static ScreenshotResult result_of(std::future<std::optional<ScreenshotResult>>& capture) {
    if (capture.wait_for(kWaitBound) != std::future_status::ready) throw std::runtime_error("the capture did not end");
    return std::move(*capture.get());
  }
  /// The id of the `nth` (from 1) Page.captureScreenshot the fake read, once it has.
  std::int64_t capture_id(std::size_t nth) { return command_id("Page.captureScreenshot", nth); }
};

TEST_F(ScreenshotFakeTest, AnImageOfExactlyTheLimitIsReturnedOneByteMoreIsTooLarge) {
  for (const std::size_t size : {kScreenshotByteLimit, kScreenshotByteLimit + 1}) {
    SCOPED_TRACE(size);
    launch({"--fake-screenshot=" + std::to_string(size)});
    first_entry().references = {"r1", "r2"};
    first_entry().revision = 4;
    const std::string target_id = first_entry().target_id;
    const std::string session_id = first_entry().page.session_id();

    auto capture = start_capture();
    const ScreenshotResult shot = result_of(capture);
    if (size == kScreenshotByteLimit) {
      ASSERT_TRUE(shot) << shot.error().text();
      EXPECT_EQ(shot->png.size(), size);
      EXPECT_EQ(shot->width, 64u);
      EXPECT_EQ(shot->height, 48u);
    } else {
      ASSERT_FALSE(shot);
      EXPECT_EQ(shot.error().kind(), BrowserControllerErrorKind::ScreenshotTooLarge);
      EXPECT_EQ(shot.error().text(), "screenshot exceeded the configured size limit");
    }
    // The page made the active target, then captured as it is: PNG, nothing else asked.
    const auto activations = commands("Target.activateTarget");
    ASSERT_EQ(activations.size(), 1u);
    EXPECT_EQ(bj::serialize(activations[0].at("params")), R"({"targetId":")" + target_id + R"("})");
    EXPECT_FALSE(activations[0].contains("sessionId"));
    const auto captures = commands("Page.captureScreenshot");
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_EQ(bj::serialize(captures[0].at("params")), R"({"format":"png"})");
    EXPECT_EQ(captures[0].at("sessionId").as_string(), session_id);
    EXPECT_LT(activations[0].at("id").as_int64(), captures[0].at("id").as_int64());
    // The page's entry is as it was.
    EXPECT_EQ(first_entry().revision, 4u);
    EXPECT_EQ(first_entry().references, (std::set<std::string>{"r1", "r2"}));
  }
}

TEST_F(ScreenshotFakeTest, AnswersThatAreNoPngImageFailWithTheirReasonAndACancelledCaptureFreesTheLock) {
  launch({"--fake-hang-on=Page.captureScreenshot"});
  const Bytes jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 0xFF, 0xD9};
  const Bytes spoilt = png_of({chunk("IHDR", ihdr_data({}), true), idat(), iend()});
  struct Case {
    std::string name;
    bj::value result;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a JPEG", bj::object{{"data", common::text::base64_encode(jpeg)}},
       "browser operation failed: screenshot was not valid PNG: missing PNG signature"},
      {"a PNG with a spoilt header", bj::object{{"data", common::text::base64_encode(spoilt)}},
       "browser operation failed: screenshot was not valid PNG: IHDR chunk has a bad CRC"},
      {"no Base64", bj::object{{"data", "not base64!"}}, "browser operation failed: invalid base64"},
      {"Base64 without its padding", bj::object{{"data", "iVBORw0KGgo"}}, "browser operation failed: invalid base64"},
      {"no data", bj::object{}, "browser operation failed: screenshot reply carried no image data"},
      {"data that is no text", bj::object{{"data", 5}},
       "browser operation failed: screenshot reply carried no image data"},
  };
  std::size_t sent = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    auto capture = start_capture();
    answer(capture_id(++sent), each.result);
    const ScreenshotResult shot = result_of(capture);
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error().kind(), BrowserControllerErrorKind::Operation);
    EXPECT_EQ(shot.error().text(), each.error);
  }

  // Given up while the browser has not answered: Cancelled at once, and the
  // state lock is free for the next capture.
  CancellationToken token;
  auto cancelled = start_capture(token);
  (void)capture_id(++sent);
  token.cancel();
  const ScreenshotResult gone = result_of(cancelled);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), BrowserControllerErrorKind::Cancelled);
  auto next = start_capture();
  answer(capture_id(++sent), bj::object{{"data", common::text::base64_encode(png_of({ihdr({}), idat(), iend()}))}});
  const ScreenshotResult shot = result_of(next);
  ASSERT_TRUE(shot) << shot.error().text();
  EXPECT_EQ(shot->png, png_of({ihdr({}), idat(), iend()}));
}

TEST_F(ScreenshotFakeTest, ARefusedActivationCapturesNothingAndAConnectionGoneSendsNothing) {
  launch({"--fake-fail=Target.activateTarget", "--fake-screenshot=1000"});
  auto refused = start_capture();
  const ScreenshotResult shot = result_of(refused);
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().text(), "browser operation failed: fake failure");
  EXPECT_TRUE(commands("Page.captureScreenshot").empty());

  controller().owned->browser->client.close();
  const std::size_t read = fake_log().size();
  auto closed = start_capture();
  const ScreenshotResult after = result_of(closed);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "browser operation failed: browser is closed");
  EXPECT_EQ(fake_log().size(), read);
}

// ---- on Chromium ----

/// The first pixel's red, green and blue of an 8-bit RGB or RGBA PNG, read
/// by Python's zlib: the first pixel of the first row is stored as it is
/// whatever the row's filter.
std::array<int, 3> first_pixel(const Bytes& png, const fs::path& scratch) {
  const fs::path image = scratch / "shot.png";
  const fs::path script = scratch / "first_pixel.py";
  common::os::testing::write_plain(image, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  common::os::testing::write_plain(script,
                                   "import struct, sys, zlib\n"
                                   "data = open(sys.argv[1], 'rb').read()\n"
                                   "at, idat = 8, b''\n"
                                   "while at < len(data):\n"
                                   "    length, kind = struct.unpack('>I4s', data[at:at + 8])\n"
                                   "    if kind == b'IDAT':\n"
                                   "        idat += data[at + 8:at + 8 + length]\n"
                                   "    at += 12 + length\n"
                                   "rows = zlib.decompress(idat)\n"
                                   "print(rows[1], rows[2], rows[3])\n");
  const std::string command = "python3 '" + script.string() + "' '" + image.string() + "'";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) throw std::runtime_error("no python3");
  std::array<int, 3> pixel{-1, -1, -1};
  const int read = std::fscanf(out, "%d %d %d", &pixel[0], &pixel[1], &pixel[2]);
  ::pclose(out);
  if (read != 3) throw std::runtime_error("the PNG's first pixel was not read");
  return pixel;
}

void expect_colour(const std::array<int, 3>& pixel, const std::array<int, 3>& wanted) {
  for (std::size_t at = 0; at < 3; ++at) EXPECT_NEAR(pixel[at], wanted[at], 3) << "channel " << at;
}

class ScreenshotChromiumTest : public ChromiumPagesFixture {
 protected:
  std::string open(const std::string& path) {
    auto opened = run(open_page(controller(), origin->url(path), {}));
    if (!opened) throw std::runtime_error("open " + path + ": " + opened.error().text());
    return *opened;
  }
  void select(const std::string& page_id) {
    auto selected = run(select_owned_page(controller(), page_id, {}));
    if (!selected) throw std::runtime_error("select: " + selected.error().text());
  }
};

TEST_F(ScreenshotChromiumTest, TheSelectedPagesViewportAsAPngOfItsSizeAndRandomPixelsOverTheLimit) {
  auto sized = run(set_page_viewport(controller(), 800, 600, {}));
  ASSERT_TRUE(sized) << sized.error().text();
  const std::string tall = open("/shot-tall.html");
  const std::string plain = open("/plain.html");

  struct Step {
    std::string page_id;
    std::array<int, 3> colour;
  };
  for (const Step& step : {Step{tall, {200, 40, 40}}, Step{plain, {255, 255, 255}}, Step{tall, {200, 40, 40}}}) {
    SCOPED_TRACE(step.page_id == tall ? "the tall page" : "the plain page");
    select(step.page_id);
    const ScreenshotResult shot = run(capture_page_screenshot(controller(), {}));
    ASSERT_TRUE(shot) << shot.error().text();
    // The viewport only, 30,000 pixels of page notwithstanding, at the
    // header's size, which is the size answered.
    const std::expected<PngHeader, std::string> header = read_png_header(shot->png);
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(*header, (PngHeader{.width = shot->width, .height = shot->height}));
    EXPECT_EQ(shot->width, 800u);
    EXPECT_EQ(shot->height, 600u);
    const bj::value inner =
        evaluate(selected().page, "[innerWidth * devicePixelRatio, innerHeight * devicePixelRatio]");
    EXPECT_EQ(bj::serialize(inner), "[800,600]");
    EXPECT_LE(shot->png.size(), kScreenshotByteLimit);
    expect_colour(first_pixel(shot->png, temp.path()), step.colour);
  }

  // About three bytes a pixel: 2,048 by 1,536 random pixels come to some
  // 9.4 MB of PNG, over the 8 MiB limit.
  sized = run(set_page_viewport(controller(), 2'048, 1'536, {}));
  ASSERT_TRUE(sized) << sized.error().text();
  open("/shot-noise.html");
  const ScreenshotResult noisy = run(capture_page_screenshot(controller(), {}));
  ASSERT_FALSE(noisy);
  EXPECT_EQ(noisy.error().kind(), BrowserControllerErrorKind::ScreenshotTooLarge);
  // Nothing is held: the next page's capture goes through.
  select(plain);
  const ScreenshotResult after = run(capture_page_screenshot(controller(), {}));
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->width, 2'048u);
  EXPECT_EQ(after->height, 1'536u);
  expect_colour(first_pixel(after->png, temp.path()), {255, 255, 255});
}

}  // namespace
}  // namespace brackmoor::browser::testing::screenshot_tests
