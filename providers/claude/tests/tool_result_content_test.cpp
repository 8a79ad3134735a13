// A Claude Code tool result's content: texts from nested and JSON-encoded
// content, the walk's depth and node limits, the text limit and embedded
// data URLs, the detail's note lines, image blocks of real PNG, JPEG and
// WebP bytes shown once per tool and digest, and the turn's image budget.
#include "providers/claude/tool_result_content.h"
#include "providers/claude/tests/support/stream_host.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/text/base64.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
using testing::json_of;

// The wording is repeated here because the constants of the code under test sit in an unnamed
// namespace; a changed note has to be changed in both places.
constexpr std::string_view kNoteImageOmitted = "Image content omitted (unsupported, invalid, or oversized).";
constexpr std::string_view kNoteContentOmitted = "Some tool result content omitted due to safety limits.";
constexpr std::string_view kNoteTruncated = "Tool result text truncated.";

// Both arguments go into the JSON unescaped, so they must hold no quote, backslash or control
// character; Base64 text and media types meet that.
std::string result_image_block(std::string_view media_type, std::string_view data) {
  return R"({"type":"image","source":{"type":"base64","media_type":")" + std::string(media_type) +
         R"(","data":")" + std::string(data) + R"("}})";
}

std::string result_data_url(std::string_view media_type, std::string_view data) {
  return "data:" + std::string(media_type) + ";base64," + std::string(data);
}

// GoogleTest makes a new fixture object for each test. Within one test, state and host are shared
// by all calls, so an image shown by one detail_of call counts as shown, and against the budget,
// in the next, while the collector starts empty each time.
class ToolResultContentTest : public ::testing::Test {
 protected:
  std::string detail_of(const bj::value& content, bool failed = false, const std::string& tool_id = "t1") {
    ToolResultContent collected;
    collect_tool_result_content(content, 0, collected, state, host, tool_id);
    return tool_result_detail(collected, failed);
  }
  // Takes JSON text, not content: "done" with its quotes is a string value, while done without
  // them does not parse. The tool id stays t1.
  std::string detail_of(std::string_view content_json, bool failed = false) {
    return detail_of(json_of(content_json), failed);
  }
  std::vector<std::string> shown() const {
    std::vector<std::string> images;
    for (const auto& event : host.events()) {
      if (const auto* image = std::get_if<native_event::BrowserImage>(&event)) images.push_back(image->image);
    }
    return images;
  }

  ClaudeStreamState state;
  testing::RecordingStreamHost host;
};

struct ToolDetailCase {
  const char* name;
  std::string content;
  bool failed;
  std::string detail;
};

// GoogleTest finds this by argument-dependent lookup and prints the short name instead of the raw
// bytes of the struct.
void PrintTo(const ToolDetailCase& c, std::ostream* out) { *out << c.name; }

class ToolDetailCases : public ToolResultContentTest, public ::testing::WithParamInterface<ToolDetailCase> {};

TEST_P(ToolDetailCases, Detail) {
  const ToolDetailCase& c = GetParam();
  EXPECT_EQ(detail_of(c.content, c.failed), c.detail);
}

std::string note_lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += '\n';
    out += part;
  }
  return out;
}

// The first bytes of the JPEG: valid Base64 that is no PNG.
std::string jpeg_head() { return std::string(testing::kJpegBase64.substr(0, 12)); }

// A string that starts with a brace or bracket is parsed: a failed parse leaves only a note, while
// valid JSON in which nothing is recognised, such as {"exitCode":0}, keeps its own text. In the
// escape row three of eight characters remain, hence the truncation note though no limit was
// reached. bad_padding adds a third = to a text that ends in two. The names become test names, so
// they must differ and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolDetailCases,
    ::testing::Values(
        ToolDetailCase{"plain_text", R"("done")", false, "done"},
        ToolDetailCase{"blocks_one_per_line", R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", false, "a\nb"},
        ToolDetailCase{"json_text_of_blocks", R"("  [{\"type\":\"text\",\"text\":\"a\"},{\"type\":\"text\",\"text\":\"b\"}]")",
                   false, "a\nb"},
        ToolDetailCase{"json_text_that_fails", R"("{not json")", false, std::string(kNoteContentOmitted)},
        ToolDetailCase{"array_text_that_fails", R"("[1 2]")", false, std::string(kNoteContentOmitted)},
        ToolDetailCase{"json_text_with_nothing_known", R"("{\"exitCode\":0}")", false, R"({"exitCode":0})"},
        ToolDetailCase{"json_text_of_numbers", R"("[1, 2]")", false, "[1, 2]"},
        ToolDetailCase{"containers_in_order",
                   R"({"text":"t","attachments":["z"],"content":"c","blocks":["b"],"parts":"p","items":"i"})", false,
                   "t\nc\nb\np\ni\nz"},
        ToolDetailCase{"result_chain", R"({"result":{"result":{"text":"deep"}}})", false, "deep"},
        ToolDetailCase{"numbers_and_nulls", R"([null, true, 3, {"other":1}])", false, ""},
        ToolDetailCase{"only_media_type", R"({"media_type":"image/png"})", false, std::string(kNoteContentOmitted)},
        ToolDetailCase{"source_beside_content_is_followed", R"({"source":"x","content":"kept"})", false, "kept"},
        ToolDetailCase{"failed_without_content", R"([])", true, "Tool result failed."},
        ToolDetailCase{"failed_with_text", R"("boom")", true, "boom"},
        ToolDetailCase{"failed_with_only_a_note", R"({"data":"x"})", true, std::string(kNoteContentOmitted)},
        ToolDetailCase{"escape_sequence_counts_as_lost", "\"\\u001b[31mred\"", false,
                   note_lines({"red", kNoteTruncated})},
        ToolDetailCase{"quoted_data_url", R"("see \"data:image/png;base64,iVBOR\" and (data:image/gif;base64,R0l) end")",
                   false, R"(see "[image omitted]" and ([image omitted]) end)"},
        ToolDetailCase{"data_url_ends_at_white_space", "\"a data:image/png;base64,AAAA\\tb data:image/x\"", false,
                   "a [image omitted]\tb [image omitted]"},
        ToolDetailCase{"gif_block", "[" + result_image_block("image/gif", "R0lGODlhAQABAAAAACw=") + "]", false,
                   std::string(kNoteImageOmitted)},
        ToolDetailCase{"png_without_its_signature", "[" + result_image_block("image/png", jpeg_head()) + "]", false,
                   std::string(kNoteImageOmitted)},
        ToolDetailCase{"bad_padding", "[" + result_image_block("image/png", std::string(testing::kPngBase64) + "=") + "]", false,
                   std::string(kNoteImageOmitted)},
        ToolDetailCase{"not_base64_source",
                   R"([{"type":"image","source":{"type":"url","url":"https://example.com/a.png"}}])", false,
                   std::string(kNoteImageOmitted)},
        ToolDetailCase{"text_then_image_then_notes",
                   "[\"text\"," + result_image_block("image/png", testing::kPngBase64) + "," +
                       result_image_block("image/svg+xml", "PHN2Zz4=") + R"(,{"data":"x"}])",
                   false, note_lines({"text", kNoteImageOmitted, kNoteContentOmitted})},
        ToolDetailCase{"image_alone", "[" + result_image_block("image/webp", testing::kWebpBase64) + "]", false,
                   "Image result available."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolResultContentTest, RealImagesAreShownWithTheirDigest) {
  struct Real {
    std::string_view media_type;
    std::string_view data;
  };
  const Real images[] = {{"image/png", testing::kPngBase64},
                         {"image/jpeg", testing::kJpegBase64},
                         {"image/webp", testing::kWebpBase64}};
  for (const auto& real : images) {
    SCOPED_TRACE(real.media_type);
    // read_image_block takes neither state nor host, so this loop emits nothing; the events
    // compared at the end come from the one detail_of call.
    const auto image = read_image_block(json_of(result_image_block(real.media_type, real.data)));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->data_url, result_data_url(real.media_type, real.data));
    const auto bytes = common::text::base64_decode(real.data);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(image->decoded_bytes, bytes->size());
    common::crypto::Sha256 hasher;
    hasher.update(std::span<const std::uint8_t>(*bytes));
    EXPECT_EQ(image->digest, hasher.finish());
  }
  // Each format's signature is its own: the bytes of one under another's name are refused.
  EXPECT_FALSE(read_image_block(json_of(result_image_block("image/jpeg", testing::kPngBase64))));
  EXPECT_FALSE(read_image_block(json_of(result_image_block("image/png", testing::kWebpBase64))));
  EXPECT_FALSE(read_image_block(json_of(result_image_block("image/webp", testing::kJpegBase64))));

  EXPECT_EQ(detail_of("[" + result_image_block("image/png", testing::kPngBase64) + "," +
                      result_image_block("image/jpeg", testing::kJpegBase64) + "," +
                      result_image_block("image/webp", testing::kWebpBase64) + "]"),
            "Image result available.");
  EXPECT_EQ(shown(), (std::vector<std::string>{result_data_url("image/png", testing::kPngBase64),
                                               result_data_url("image/jpeg", testing::kJpegBase64),
                                               result_data_url("image/webp", testing::kWebpBase64)}));
}

TEST_F(ToolResultContentTest, SignatureNeedsItsWholeLength) {
  // "RIFF" and "WEBP" need twelve bytes; a PNG signature cut to seven bytes fails.
  const std::string short_png = common::text::base64_encode(std::string_view("\x89PNG\r\n\x1a", 7));
  // The length is passed explicitly because the zero bytes would otherwise end the text after
  // RIFF. Bytes 4 to 7 are not compared, so zeros serve there.
  const std::string short_webp = common::text::base64_encode(std::string_view("RIFF\0\0\0\0WEB", 11));
  const std::string webp = common::text::base64_encode(std::string_view("RIFF\0\0\0\0WEBP", 12));
  const std::string jpeg = common::text::base64_encode(std::string_view("\xFF\xD8\xFF", 3));
  EXPECT_FALSE(read_image_block(json_of(result_image_block("image/png", short_png))));
  EXPECT_FALSE(read_image_block(json_of(result_image_block("image/webp", short_webp))));
  EXPECT_TRUE(read_image_block(json_of(result_image_block("image/webp", webp))));
  EXPECT_TRUE(read_image_block(json_of(result_image_block("image/jpeg", jpeg))));
}

TEST_F(ToolResultContentTest, SeventeenImagesTrySixteen) {
  bj::array blocks;
  for (int i = 0; i < 17; ++i) blocks.push_back(json_of(result_image_block("image/png", testing::kPngBase64)));
  ToolResultContent collected;
  collect_tool_result_content(blocks, 0, collected, state, host, "t1");
  // The seventeenth block counts as found but is not read, which sets image_omitted; the other
  // sixteen set image_shown, so the detail holds both notes.
  EXPECT_EQ(collected.images_tried, 16u);
  EXPECT_EQ(tool_result_detail(collected, false), note_lines({"Image result available.", kNoteImageOmitted}));
  // One image repeated: one event, the repeats count as shown.
  EXPECT_EQ(shown().size(), 1u);
}

TEST_F(ToolResultContentTest, RepeatsAreShownOncePerTool) {
  const std::string both = "[" + result_image_block("image/png", testing::kPngBase64) + "," +
                           result_image_block("image/png", testing::kPngBase64) + "]";
  EXPECT_EQ(detail_of(both), "Image result available.");
  EXPECT_EQ(shown().size(), 1u);
  // The key joins tool id and digest: under t2 the same picture is new again and gives a second
  // event, while its repeat in the same result gives none.
  EXPECT_EQ(detail_of(json_of(both), false, "t2"), "Image result available.");
  EXPECT_EQ(detail_of(json_of("[" + result_image_block("image/png", testing::kOtherPngBase64) + "]"), false, "t2"),
            "Image result available.");
  EXPECT_EQ(shown(), (std::vector<std::string>{result_data_url("image/png", testing::kPngBase64),
                                               result_data_url("image/png", testing::kPngBase64),
                                               result_data_url("image/png", testing::kOtherPngBase64)}));
}

TEST_F(ToolResultContentTest, TurnBudgetOfTwentyMebibytes) {
  // Built by hand, since emit_tool_image_once looks only at these fields and the digest: the
  // budget counts the stated 4 MiB, whatever the length of the URL.
  ToolResultImage large;
  large.data_url = "data:image/png;base64,large";
  large.decoded_bytes = 4 * 1024 * 1024;
  // Five fill the budget exactly; a sixth of any size no longer fits.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(emit_tool_image_once(state, host, "t" + std::to_string(i), large)) << i;
  // This is 5 × 4,194,304 bytes. The same digest was accepted five times because each tool id
  // makes a key of its own.
  EXPECT_EQ(state.image_bytes, 20'971'520u);
  EXPECT_FALSE(emit_tool_image_once(state, host, "t5", large));
  ToolResultImage tiny = large;
  tiny.decoded_bytes = 1;
  // A changed digest byte makes this a new key under t0; with the old digest the call would return
  // true before it reached the budget.
  tiny.digest[0] = 1;
  EXPECT_FALSE(emit_tool_image_once(state, host, "t0", tiny));
  // One already shown still counts as shown, without a new event.
  EXPECT_TRUE(emit_tool_image_once(state, host, "t0", large));
  EXPECT_EQ(shown().size(), 5u);
}

TEST_F(ToolResultContentTest, MemoryOfShownImagesKeepsTheLast256) {
  ToolResultImage image;
  image.data_url = "data:image/png;base64,x";
  image.decoded_bytes = 10;
  for (int i = 0; i < 257; ++i) {
    // Two bytes are needed to tell 257 digests apart: i = 256 gives 0 and 1, where i = 0 gave 0
    // and 0.
    image.digest[0] = static_cast<std::uint8_t>(i & 0xFF);
    image.digest[1] = static_cast<std::uint8_t>(i >> 8);
    ASSERT_TRUE(emit_tool_image_once(state, host, "t", image));
  }
  // The 257th image pushed out the first, so set and queue stay at 256 keys, while all 257 events
  // went out.
  EXPECT_EQ(state.shown_images.size(), 256u);
  EXPECT_EQ(state.shown_queue.size(), 256u);
  EXPECT_EQ(shown().size(), 257u);
  // The first was forgotten and is shown again; the bytes are not given back.
  image.digest[0] = 0;
  image.digest[1] = 0;
  EXPECT_TRUE(emit_tool_image_once(state, host, "t", image));
  EXPECT_EQ(shown().size(), 258u);
  // 258 events of 10 bytes each: forgetting a key does not lower the count, so an image shown
  // again after that is charged again.
  EXPECT_EQ(state.image_bytes, 2580u);
  // The key is the tool id, a NUL and the digest's bytes.
  EXPECT_EQ(state.shown_queue.back(), std::string("t\0", 2) + std::string(32, '\0'));
}

// A chain of `depth` objects, each holding the next under `key`, ending in "end".
bj::value nested_content(int depth, std::string_view key) {
  bj::value value = "end";
  for (int i = 0; i < depth; ++i) value = bj::object{{key, std::move(value)}};
  return value;
}

TEST_F(ToolResultContentTest, DepthLimits) {
  // The outermost object is at depth 0, so 16 wrappers put the string at depth 16, the deepest one
  // read; one more wrapper puts it at 17.
  EXPECT_EQ(detail_of(nested_content(16, "content")), "end");
  EXPECT_EQ(detail_of(nested_content(17, "content")), kNoteContentOmitted);
  // A result chain is followed in a loop, not by recursion, and has a limit constant of its own;
  // these two lines hold both limits to the same depth.
  EXPECT_EQ(detail_of(nested_content(16, "result")), "end");
  EXPECT_EQ(detail_of(nested_content(17, "result")), kNoteContentOmitted);
  // A JSON text of an array goes two levels down: the parsed array, then its element.
  bj::value text = "end";
  // After eight rounds the outer string is at depth 0, its array at 1, the next string at 2, and
  // so on to "end" at 16. A ninth round puts the innermost array at 17, where it is refused.
  for (int i = 0; i < 8; ++i) text = common::json::to_string(bj::array{std::move(text)});
  EXPECT_EQ(detail_of(text), "end");
  text = common::json::to_string(bj::array{std::move(text)});
  EXPECT_EQ(detail_of(text), kNoteContentOmitted);
}

TEST_F(ToolResultContentTest, NodeLimit) {
  const auto walk = [this](int texts) {
    bj::array many;
    for (int i = 0; i < texts; ++i) many.emplace_back("x");
    ToolResultContent collected;
    collect_tool_result_content(many, 0, collected, state, host, "t1");
    return collected;
  };
  const ToolResultContent over = walk(3000);
  EXPECT_EQ(over.nodes, 2048u);
  EXPECT_TRUE(over.content_omitted);
  // The array took one node, so 2047 texts were read.
  EXPECT_EQ(std::count(over.text.begin(), over.text.end(), 'x'), 2047);

  // 2046 texts and the array make 2047 nodes. One text more would reach 2048, and reaching the
  // limit already sets content_omitted.
  const ToolResultContent within = walk(2046);
  EXPECT_EQ(within.nodes, 2047u);
  EXPECT_FALSE(within.content_omitted);
}

TEST_F(ToolResultContentTest, TextLimitInCharacters) {
  ToolResultContent collected;
  append_tool_result_text(collected, std::string(7599, 'a'));
  // One character is left, just enough for the line feed that must precede a second piece, so
  // neither is appended.
  append_tool_result_text(collected, "b");
  EXPECT_EQ(collected.text, std::string(7599, 'a'));
  EXPECT_TRUE(collected.text_truncated);

  ToolResultContent wide;
  std::string umlauts;
  for (int i = 0; i < 8000; ++i) umlauts += "\xc3\xa4";
  append_tool_result_text(wide, umlauts);
  // Each of these letters takes two bytes, so the 7600 characters kept are 15,200 bytes; the limit
  // counts characters, not bytes.
  EXPECT_EQ(wide.text, umlauts.substr(0, 2 * 7600));
  EXPECT_EQ(tool_result_detail(wide, true), wide.text + "\n" + std::string(kNoteTruncated));

  ToolResultContent room;
  append_tool_result_text(room, std::string(7580, 'a'));
  // The marker is counted, not the URL: 7580 + 1 + 15 = 7596 fits, where the 26 characters of the
  // URL would have made 7607.
  append_tool_result_text(room, "data:image/png;base64,AAAA");
  EXPECT_EQ(room.text, std::string(7580, 'a') + "\n[image omitted]");
  EXPECT_FALSE(room.text_truncated);

  // The marker needs its fifteen characters.
  ToolResultContent cut;
  // Ten characters are left, so ten of the marker's fifteen are kept, and the tail after the URL
  // is not reached.
  append_tool_result_text(cut, std::string(7590, 'a') + "data:image/png;base64,AAAA tail");
  EXPECT_EQ(cut.text, std::string(7590, 'a') + "[image omi");
  EXPECT_TRUE(cut.text_truncated);

  ToolResultContent full;
  append_tool_result_text(full, std::string(7600, 'a'));
  append_tool_result_text(full, "more");
  EXPECT_EQ(full.text.size(), 7600u);
  EXPECT_TRUE(full.text_truncated);
  EXPECT_EQ(full.found, 2u);
}

TEST_F(ToolResultContentTest, OversizedStrings) {
  // One byte over the 8 MiB limit. Wrapping it in bj::value makes it the content itself; a plain
  // string would be parsed as JSON text.
  const std::string big(8'388'609, 'z');
  EXPECT_EQ(detail_of(bj::value(big)), kNoteContentOmitted);
  // The bracket sends this through the JSON path, which checks the size before it parses.
  EXPECT_EQ(detail_of(bj::value("[" + big)), kNoteContentOmitted);
  const std::string limit(8'388'608, 'z');
  EXPECT_EQ(detail_of(bj::value(limit)), note_lines({std::string(7600, 'z'), kNoteTruncated}));
}

// Padding may be complete or absent, but not partial or surplus. QR== and QUJ have a fitting
// length and are refused for the bits left over in their last character: J is 001001, and its last
// two bits belong to no byte.
TEST(DecodeBase64Strict, PaddingAlphabetAndBits) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"QQ==", "A"},    {"QQ", "A"},       {"QUI=", "AB"},    {"QUI", "AB"},   {"QUJD", "ABC"},
      {"QUJDRA", "ABCD"}, {"", std::nullopt}, {"Q", std::nullopt}, {"QQ=", std::nullopt},
      {"QUI==", std::nullopt}, {"QQ===", std::nullopt}, {"=", std::nullopt}, {"====", std::nullopt},
      {"QR==", std::nullopt}, {"QUJ", std::nullopt}, {"Q Q=", std::nullopt}, {"QQ\n", std::nullopt},
      {"-_-_", std::nullopt}, {"QQ=A", std::nullopt}, {"QUJD====", std::nullopt}, {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto bytes = decode_base64_strict(c.text);
    ASSERT_EQ(bytes.has_value(), c.bytes.has_value());
    if (bytes) {
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *c.bytes);
    }
  }
  // The encoded size of 4 MiB passes; one group more does not.
  const auto largest = decode_base64_strict(std::string(5'592'408, 'A'));
  ASSERT_TRUE(largest);
  // 5,592,408 / 4 × 3 = 4,194,306, two bytes over 4 MiB: here the last group carries three bytes,
  // where the encoding of exactly 4 MiB ends in == and carries one.
  EXPECT_EQ(largest->size(), 4'194'306u);
  EXPECT_FALSE(decode_base64_strict(std::string(5'592'412, 'A')));
}

}  // namespace
}  // namespace brackmoor::providers
