// The prompt blocks of a Devin turn: the instructions first, each message's
// text block, then only the images that are base64 data URLs.
#include "providers/devin/devin_prompt.h"

#include "common/json/json.h"

#include <gtest/gtest.h>

namespace brackmoor::providers {
namespace {

// Compares the whole list from build_devin_prompt as JSON text, so block order, key order and
// left-out images are checked at once. Each message is given as role, text and images, and its
// blocks must follow in that order after the instructions.
std::string prompt_text(std::string_view system_text, const std::vector<NativeMessage>& messages) {
  return common::json::to_string(boost::json::value(build_devin_prompt(system_text, messages)));
}

TEST(DevinPromptTest, InstructionsComeFirstAlsoWhenEmpty) {
  // The heading block is there even with no instructions and no messages, so the list is not
  // empty.
  EXPECT_EQ(prompt_text("", {}), R"([{"type":"text","text":"Wrenhollow application instructions:\n"}])");
  EXPECT_EQ(prompt_text("Be brief.", {{"user", "Hi", {}}}),
            R"([{"type":"text","text":"Wrenhollow application instructions:\nBe brief."},)"
            R"({"type":"text","text":"user:\nHi"}])");
}

TEST(DevinPromptTest, ImagesFollowTheirMessageWhenTheyAreBase64DataUrls) {
  struct Case {
    std::string image;
    std::string block;  // empty: left out
  };
  // The MIME type is what stands between "data:" and the first ";base64,", and both it and the
  // payload may be empty. The prefix must open the text in lower case with its colon, so "DATA:",
  // "xdata:" and "data;" are left out.
  const Case cases[] = {
      {"data:image/png;base64,AAAA", R"({"type":"image","mimeType":"image/png","data":"AAAA"})"},
      {"data:;base64,AAAA", R"({"type":"image","mimeType":"","data":"AAAA"})"},
      {"data:image/png;base64,", R"({"type":"image","mimeType":"image/png","data":""})"},
      // Split at the first marker: the rest is payload.
      {"data:a;base64,b;base64,c", R"({"type":"image","mimeType":"a","data":"b;base64,c"})"},
      {"https://example.com/cat.png", ""},
      {"data:image/png,AAAA", ""},
      {"data;base64,AAAA", ""},
      {"DATA:image/png;base64,AAAA", ""},
      {"xdata:image/png;base64,AAAA", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const std::string head = R"([{"type":"text","text":"Wrenhollow application instructions:\n"},)"
                             R"({"type":"text","text":"user:\nLook"})";
    // A left-out image adds neither a block nor a comma: the list closes right after the message's
    // text.
    const std::string expected = c.block.empty() ? head + "]" : head + "," + c.block + "]";
    EXPECT_EQ(prompt_text("", {{"user", "Look", {c.image}}}), expected);
  }
}

// "plain" is dropped without disturbing the order of AA and BB around it. The last message has no
// text but keeps its "user:" block, so its image still follows a role.
TEST(DevinPromptTest, EachMessageKeepsItsImagesBeforeTheNextMessage) {
  const std::vector<NativeMessage> messages = {
      {"user", "Two pictures", {"data:image/png;base64,AA", "plain", "data:image/jpeg;base64,BB"}},
      {"assistant", "Seen", {}},
      {"user", "", {"data:image/gif;base64,CC"}},
  };
  EXPECT_EQ(prompt_text("S", messages),
            R"([{"type":"text","text":"Wrenhollow application instructions:\nS"},)"
            R"({"type":"text","text":"user:\nTwo pictures"},)"
            R"({"type":"image","mimeType":"image/png","data":"AA"},)"
            R"({"type":"image","mimeType":"image/jpeg","data":"BB"},)"
            R"({"type":"text","text":"assistant:\nSeen"},)"
            R"({"type":"text","text":"user:\n"},)"
            R"({"type":"image","mimeType":"image/gif","data":"CC"}])");
}

}  // namespace
}  // namespace brackmoor::providers
