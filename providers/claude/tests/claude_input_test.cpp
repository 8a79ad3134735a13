// The input line of a Claude Code turn: its envelope, the image checks of the
// turn's data URLs, images of every message in order, the transport limit
// and the rendered history.
#include "providers/claude/claude_input.h"
#include "providers/claude/tests/support/stream_host.h"

#include "common/json/json.h"

#include <boost/json/array.hpp>

#include <gtest/gtest.h>


namespace brackmoor::providers {
namespace {

namespace bj = boost::json;

// Takes its parts by value and moves them on, so the multi-megabyte URLs used further down are not
// copied once more here.
NativeMessage input_message(std::string role, std::string content, std::vector<std::string> images = {}) {
  return NativeMessage{std::move(role), std::move(content), std::move(images)};
}

// A lower-case version-4 UUID: 8-4-4-4-12 hex digits, "4" and the variant in place.
bool is_lowercase_uuid_v4(std::string_view text) {
  // The length is tested first, which makes the fixed positions 14 and 19 valid to read. They are
  // the first digits of the third and fourth groups: the version, and the variant that may be 8,
  // 9, a or b.
  if (text.size() != 36 || text[14] != '4' || std::string_view("89ab").find(text[19]) == std::string_view::npos) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 put the hyphens at 8, 13, 18 and 23; anywhere else a hyphen is
    // an error, as is an upper-case digit.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string input_png_url() { return "data:image/png;base64," + std::string(testing::kPngBase64); }

TEST(ClaudeUserLine, EnvelopeAroundTheTextItem) {
  // The message repeats the prompt, yet the line must hold a single text item: message texts are
  // not sent here, just their images.
  const auto line = build_claude_user_line("say hi", {input_message("user", "say hi")});
  ASSERT_TRUE(line);
  const std::string uuid(line->at("uuid").as_string());
  EXPECT_TRUE(is_lowercase_uuid_v4(uuid)) << uuid;
  // Compared as written text, so the order of the keys is fixed too. The uuid is spliced in from
  // the line itself because it differs from call to call.
  EXPECT_EQ(common::json::to_string(*line),
            R"({"type":"user","uuid":")" + uuid +
                R"(","session_id":"","parent_tool_use_id":null,"message":{"role":"user","content":[)"
                R"({"type":"text","text":"say hi"}]}})");
  // Same prompt, no messages: the id must be new for each line and not derived from the content.
  const auto again = build_claude_user_line("say hi", {});
  ASSERT_TRUE(again);
  EXPECT_NE(again->at("uuid"), line->at("uuid"));
}

TEST(ClaudeUserLine, ImagesOfEveryMessageInOrder) {
  // Roles do not filter: images of the assistant and tool messages travel along with the user's,
  // while "look", "seen" and "evidence" must not appear in the line.
  const std::vector<NativeMessage> messages = {
      input_message("user", "look", {input_png_url(), "data:image/gif;base64,R0lGODlhAQABAAAAACw="}),
      input_message("assistant", "seen", {"data:image/webp;base64," + std::string(testing::kWebpBase64)}),
      input_message("tool", "evidence", {"data:image/jpeg;base64,/9j/4A"}),
  };
  const auto line = build_claude_user_line("prompt", messages);
  ASSERT_TRUE(line);
  // The prompt comes first, then the images in message order and, within a message, in list order.
  // The data passes unchanged, even "/9j/4A" without its padding.
  EXPECT_EQ(common::json::to_string(line->at("message").at("content")),
            R"([{"type":"text","text":"prompt"},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
                std::string(testing::kPngBase64) +
                R"("}},{"type":"image","source":{"type":"base64","media_type":"image/gif","data":"R0lGODlhAQABAAAAACw="}},)"
                R"({"type":"image","source":{"type":"base64","media_type":"image/webp","data":")" +
                std::string(testing::kWebpBase64) +
                R"("}},{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/4A"}}])");
}

TEST(ClaudeUserLine, ImageChecks) {
  struct Case {
    std::string url;
    bool accepted;
  };
  // The bound counts base64 characters, not decoded bytes: 20,000,000 pass and one more fails.
  // Padding may be absent or up to two "=" at the end, but not alone or in the middle. The media
  // type must match in lower case, with nothing between it and ";base64,".
  const Case cases[] = {
      {input_png_url(), true},
      {"data:image/png;base64,QQ", true},
      {"data:image/png;base64,QUI=", true},
      // Only the characters are checked here, not the bytes or the group length.
      {"data:image/png;base64,Q", true},
      {"data:image/png;base64," + std::string(20'000'000, 'A'), true},
      {"data:image/png;base64," + std::string(20'000'001, 'A'), false},
      {"data:image/png;base64,", false},
      {"data:image/png;base64,==", false},
      {"data:image/png;base64,QQ===", false},
      {"data:image/png;base64,QQ\nQQ", false},
      {"data:image/png;base64,QQ-_", false},
      {"data:image/png;base64,Q=Q=", false},
      {"data:image/svg+xml;base64,PHN2Zz4=", false},
      {"data:IMAGE/PNG;base64,QQ==", false},
      {"data:image/png;charset=utf-8;base64,QQ==", false},
      {"data:image/png,QQ==", false},
      {"image/png;base64,QQ==", false},
      {"https://example.com/a.png", false},
  };
  for (const auto& c : cases) {
    // Some URLs are 20 million characters long; the trace shows just the start.
    SCOPED_TRACE(c.url.substr(0, 60));
    const auto line = build_claude_user_line("x", {input_message("user", "x", {c.url})});
    // Has to stop the test on a mismatch, since error() may be read below only when there is no
    // value.
    ASSERT_EQ(line.has_value(), c.accepted);
    if (line) continue;
    EXPECT_EQ(line.error().kind, kProviderErrorInvalid);
    EXPECT_EQ(line.error().message, "Native Claude image input requires a bounded PNG/JPEG/WebP/GIF data URL.");
  }
}

TEST(ClaudeUserLine, TransportLimitOnTheContentList) {
  // The content list of a text alone is 27 bytes of JSON around the text.
  constexpr std::size_t kLimit = 25'165'824;
  // 27 bytes of JSON plus the text come to exactly the limit; the next call has one character more
  // and must fail.
  EXPECT_TRUE(build_claude_user_line(std::string(kLimit - 27, 'a'), {}));
  const auto over = build_claude_user_line(std::string(kLimit - 26, 'a'), {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, kProviderErrorUnterminated);
  EXPECT_EQ(over.error().message, "Native Claude input exceeds the per-turn transport limit.");

  // With images the bound is the same written size: one byte more than the
  // limit is refused, exactly the limit passes.
  const auto with_images = [](std::size_t second) {
    // The first image sits at its own bound of 20,000,000, so the second one has to tip the total.
    return build_claude_user_line("x", {input_message("user", "x", {"data:image/png;base64," + std::string(20'000'000, 'A')}),
                                        input_message("assistant", "y", {"data:image/gif;base64," + std::string(second, 'B')})});
  };
  const auto small = with_images(4);
  ASSERT_TRUE(small);
  // Measuring a small line first spares the test from knowing the JSON overhead. It comes to
  // 20,000,190 bytes, with 4 of them being the second image.
  const std::size_t small_size = common::json::to_string(small->at("message").at("content")).size();
  // Gives 4 + (25,165,824 - 20,000,190) = 5,165,638 characters, far below the bound for one image,
  // so just the total can refuse the next step.
  const std::size_t fitting = 4 + (kLimit - small_size);
  const auto exact = with_images(fitting);
  ASSERT_TRUE(exact);
  EXPECT_EQ(common::json::to_string(exact->at("message").at("content")).size(), kLimit);
  const auto one_more = with_images(fitting + 1);
  ASSERT_FALSE(one_more);
  EXPECT_EQ(one_more.error().kind, kProviderErrorUnterminated);

  // Two images that each pass their own bound fail the turn's together.
  const std::string half = "data:image/png;base64," + std::string(13'000'000, 'A');
  // 13,000,000 is fine for one image, but two make 26,000,000 and pass the limit of 25,165,824.
  const auto images = build_claude_user_line("x", {input_message("user", "x", {half}), input_message("user", "y", {half})});
  ASSERT_FALSE(images);
  EXPECT_EQ(images.error().kind, kProviderErrorUnterminated);
  // Every image is checked before the size: a bad one among them is the failure.
  const auto bad = build_claude_user_line(
      "x", {input_message("user", "x", {half, half}), input_message("user", "y", {"data:image/bmp;base64,Qk0="})});
  // The two halves are already too large together, so the Invalid kind shows that the image error
  // wins even when the bad image comes last.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, kProviderErrorInvalid);
}

TEST(ClaudeHistoryLine, LabelsAndBlankLines) {
  // The system message has no label of its own and must come out under the tool's label. It also
  // carries the one image, to show that history keeps images of such messages.
  const std::vector<NativeMessage> messages = {input_message("user", "a"), input_message("assistant", "b"),
                                               input_message("tool", "c"), input_message("system", "d", {input_png_url()})};
  EXPECT_EQ(label_history_message(messages[0]), "User:\na");
  EXPECT_EQ(label_history_message(messages[2]), "Historical tool evidence:\nc");
  const auto line = build_claude_history_line(messages);
  ASSERT_TRUE(line);
  const bj::array& content = line->at("message").at("content").as_array();
  // Four messages become one text item, with a blank line between them, followed by the image; the
  // count is asserted before the items are indexed.
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[0].at("text").as_string(),
            "User:\na\n\nAssistant:\nb\n\nHistorical tool evidence:\nc\n\nHistorical tool evidence:\nd");
  EXPECT_EQ(content[1].at("source").at("data").as_string(), testing::kPngBase64);

  // History lines go through the same image checks as a turn's line, and the failure is passed on
  // instead of the image being dropped.
  const auto bad = build_claude_history_line({input_message("user", "a", {"data:image/bmp;base64,Qk0="})});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, kProviderErrorInvalid);
}

}  // namespace
}  // namespace brackmoor::providers
