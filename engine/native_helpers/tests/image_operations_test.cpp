#include "engine/native_helpers/image_operations.h"

#include "common/text/base64.h"
#include "engine/native_helpers/file_icon.h"
#include "engine/tests/support/native_helper_fixture.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brackmoor::engine::native_helpers_unit::testing {

using namespace engine::testing;

namespace {

namespace bj = boost::json;
using common::CoreErrorKind;
using common::async::testing::eventually;

/// The head of a PNG file of `width` by `height`: all the helper reads to measure it.
std::string png_head(std::uint32_t width, std::uint32_t height) {
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (const std::uint32_t value : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
  bytes.append("\x08\x02\0\0\0", 5);
  return bytes;
}

/// Width and height from a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(std::string_view base64) {
  auto bytes = common::text::base64_decode(base64);
  if (!bytes || bytes->size() < 24) return {0, 0};
  auto read = [&](std::size_t at) {
    return (std::uint32_t{(*bytes)[at]} << 24) | (std::uint32_t{(*bytes)[at + 1]} << 16) |
           (std::uint32_t{(*bytes)[at + 2]} << 8) | (*bytes)[at + 3];
  };
  return {read(16), read(20)};
}

class ProfilePictureTest : public NativeHelperTest {
 protected:
  common::Result<std::string> prepare(std::string data_url) {
    return run(native_helpers_unit::prepare_profile_picture(helpers(), std::move(data_url), core::new_cancel_scope()));
  }
};

// The engine sends the shell the picture as it came: first a size query,
// then the centred square's crop (offsets rounded down) and the 128 by 128 scale.
TEST_F(ProfilePictureTest, RequestsAreByteExactAndTheResultIsTheHelpersPng) {
  struct Case {
    const char* header;
    std::uint32_t width, height;
    const char* crop;
  };
  const std::vector<Case> cases{
      {"data:image/png;base64", 300, 200, R"({"type":"crop","x":50,"y":0,"width":200,"height":200})"},
      {"data:image/png;base64", 301, 200, R"({"type":"crop","x":50,"y":0,"width":200,"height":200})"},
      {"data:image/jpeg;base64", 200, 301, R"({"type":"crop","x":0,"y":50,"width":200,"height":200})"},
      {"data:image/jpg;base64", 64, 64, R"({"type":"crop","x":0,"y":0,"width":64,"height":64})"},
      {"data:image/webp;base64", 1, 3, R"({"type":"crop","x":0,"y":1,"width":1,"height":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    const auto before = records().size();
    const std::string payload = common::text::base64_encode(png_head(c.width, c.height));
    auto prepared = prepare(std::string(c.header) + "," + payload);
    ASSERT_TRUE(prepared) << prepared.error().display();
    ASSERT_TRUE(prepared->starts_with(native_helpers_unit::kPngDataUrlPrefix));
    EXPECT_EQ(png_size(std::string_view(*prepared).substr(std::string_view(native_helpers_unit::kPngDataUrlPrefix).size())),
              (std::pair<std::uint32_t, std::uint32_t>{128, 128}));
    auto runs = records();
    ASSERT_EQ(runs.size(), before + 2);
    EXPECT_EQ(runs[before].at("request").as_string(), R"({"data":")" + payload + R"(","mode":"size"})");
    EXPECT_EQ(runs[before + 1].at("request").as_string(),
              R"({"data":")" + payload + R"(","operations":[)" + c.crop +
                  R"(,{"type":"resize","width":128,"height":128}]})");
  }
}

TEST_F(ProfilePictureTest, TheEngineChecksOnlyTheHeaderAndThePayloadLength) {
  bj::object modes;
  modes["--image-operation size"] = bj::object{{"reply", R"({"height":10,"width":20})"}};
  modes["--image-operation"] = bj::object{{"reply", R"({"data":"QUJD"})"}};
  script(std::move(modes), false);
  const std::string at_limit(native_helpers_unit::kProfilePicturePayloadLimit, 'A');
  struct Case {
    std::string text;
    const char* failure;
  };
  const std::vector<Case> cases{
      {"data:image/png;base64," + at_limit, nullptr},
      {"data:image/jpg;base64,AAAA", nullptr},
      {"data:image/png;base64," + at_limit + "A", native_helpers_unit::kPictureTypeOrSizeText},
      {"data:image/gif;base64,AAAA", native_helpers_unit::kPictureTypeOrSizeText},
      {"data:image/PNG;base64,AAAA", native_helpers_unit::kPictureTypeOrSizeText},
      {"data:image/png;base64 ,AAAA", native_helpers_unit::kPictureTypeOrSizeText},
      {"data:image/png;base64AAAA", native_helpers_unit::kChooseValidPictureText},
      {"", native_helpers_unit::kChooseValidPictureText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const auto before = records().size();
    auto prepared = prepare(c.text);
    if (c.failure == nullptr) {
      ASSERT_TRUE(prepared) << prepared.error().display();
      EXPECT_EQ(*prepared, "data:image/png;base64,QUJD");
      EXPECT_EQ(records().size(), before + 2);
    } else {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error().kind(), CoreErrorKind::Invalid);
      EXPECT_EQ(prepared.error().display(), c.failure);
      EXPECT_EQ(records().size(), before) << "nothing reaches the helper";
    }
  }
}

TEST_F(ProfilePictureTest, OddHelperReplies) {
  struct Case {
    const char* name;
    bj::object size_script;
    bj::object conversion_script;
    const char* result;  // the prepared text, or the failure's text
    bool succeeds;
    std::size_t runs;
  };
  const bj::object fine_size{{"reply", R"({"height":40,"width":40})"}};
  const bj::object fine_image{{"reply", R"({"data":"QUJD"})"}};
  const std::vector<Case> cases{
      {"fractional width", {{"reply", R"({"height":40,"width":12.5})"}}, fine_image, native_helpers_unit::kInvalidPictureText, false, 1},
      {"negative height", {{"reply", R"({"height":-1,"width":40})"}}, fine_image, native_helpers_unit::kInvalidPictureText, false, 1},
      {"width as text", {{"reply", R"({"height":40,"width":"40"})"}}, fine_image, native_helpers_unit::kInvalidPictureText, false, 1},
      {"height missing", {{"reply", R"({"width":40})"}}, fine_image, native_helpers_unit::kInvalidPictureText, false, 1},
      {"zero by forty", {{"reply", R"({"height":40,"width":0})"}}, fine_image, native_helpers_unit::kInvalidPictureText, false, 1},
      {"size reply not an object", {{"reply", "[40,40]"}}, fine_image, native_helpers_unit::kInvalidPictureText, false, 1},
      {"no data", fine_size, {{"reply", R"({"width":128})"}}, native_helpers_unit::kNoImageReturnedText, false, 2},
      {"data a number", fine_size, {{"reply", R"({"data":7})"}}, native_helpers_unit::kNoImageReturnedText, false, 2},
      {"empty data", fine_size, {{"reply", R"({"data":""})"}}, "data:image/png;base64,", true, 2},
      {"size query fails", {{"reply", "{}"}, {"exit", 1}}, fine_image, native_helpers_unit::kHelperFailedText, false, 1},
      {"conversion fails", fine_size, {{"reply", "{}"}, {"exit", 1}}, native_helpers_unit::kHelperFailedText, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object modes;
    modes["--image-operation size"] = c.size_script;
    modes["--image-operation"] = c.conversion_script;
    script(std::move(modes));
    const auto before = records().size();
    auto prepared = prepare("data:image/webp;base64,UklGRg==");
    EXPECT_EQ(records().size(), before + c.runs);
    if (c.succeeds) {
      ASSERT_TRUE(prepared) << prepared.error().display();
      EXPECT_EQ(*prepared, c.result);
    } else {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error().display(), c.result);
    }
  }
}

class FileIconTest : public NativeHelperTest {};

TEST_F(FileIconTest, TheReplysDataDecidesTheIcon) {
  struct Case {
    const char* name;
    bj::object script;
    std::optional<std::string> icon;
    const char* failure;
  };
  const std::vector<Case> cases{
      {"drawn", {{"reply", R"({"data":"QUJD"})"}}, "data:image/png;base64,QUJD", nullptr},
      {"empty data", {{"reply", R"({"data":""})"}}, std::nullopt, nullptr},
      {"no data", {{"reply", R"({})"}}, std::nullopt, nullptr},
      {"data not text", {{"reply", R"({"data":[]})"}}, std::nullopt, nullptr},
      {"helper fails", {{"reply", ""}, {"exit", 1}}, std::nullopt, native_helpers_unit::kHelperFailedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(bj::object{{"--file-icon", c.script}});
    const auto before = records().size();
    auto icon = run(native_helpers_unit::file_icon_data_url(helpers(), "/usr/bin/env", core::new_cancel_scope()));
    auto runs = records();
    ASSERT_EQ(runs.size(), before + 1);
    EXPECT_EQ(runs.back().at("request").as_string(), R"({"path":"/usr/bin/env"})");
    if (c.failure == nullptr) {
      ASSERT_TRUE(icon) << icon.error().display();
      EXPECT_EQ(*icon, c.icon);
    } else {
      ASSERT_FALSE(icon);
      EXPECT_EQ(icon.error().display(), c.failure);
    }
  }
}

TEST_F(FileIconTest, TheDefaultHelperDrawsAnIconForAnExistingPath) {
  auto icon = run(native_helpers_unit::file_icon_data_url(helpers(), fake.string(), core::new_cancel_scope()));
  ASSERT_TRUE(icon) << icon.error().display();
  ASSERT_TRUE(icon->has_value());
  EXPECT_EQ(png_size(std::string_view(**icon).substr(std::string_view(native_helpers_unit::kPngDataUrlPrefix).size())),
            (std::pair<std::uint32_t, std::uint32_t>{32, 32}));
}

// The asking task's flag wins over a helper that never answers: the helper
// is ended and the answer is the cancellation.
TEST_F(FileIconTest, TheTasksFlagAbandonsTheHelper) {
  script(bj::object{{"--file-icon", bj::object{{"sleep", 3600}}}});
  auto flag = core::new_cancel_scope();
  auto handle = helpers();
  run([&]() -> common::async::Task<void> {
    auto pending = co_await common::async::testing::start_here(native_helpers_unit::file_icon_data_url(handle, "/", flag));
    CO_ASSERT_TRUE(co_await eventually([&] { return records().size() == 1; }));
    core::cancel_with_reason(flag, core::kStoppedByYouReason);
    auto icon = co_await common::async::testing::finish(pending);
    CO_ASSERT_TRUE(!icon);
    EXPECT_EQ(icon.error().kind(), CoreErrorKind::Cancelled);
    EXPECT_EQ(icon.error().display(), core::kCancelledText);
    CO_ASSERT_TRUE(co_await eventually([&] { return all_runs_gone(records()); }));
  }());
  EXPECT_EQ(handle->queue().available(), 2u);
  auto late = run(native_helpers_unit::file_icon_data_url(handle, "/", flag));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), CoreErrorKind::Cancelled);
  EXPECT_EQ(records().size(), 1u) << "a flag already set starts no helper";
}

}  // namespace
}  // namespace brackmoor::engine::native_helpers_unit::testing
