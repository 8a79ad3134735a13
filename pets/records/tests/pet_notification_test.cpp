// A notification's JSON form and the excerpt a chat message gives.
#include "pets/records/pet_notification.h"

#include "common/json/json.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace brackmoor::pets {
namespace {

namespace cj = common::json;

// Compares whole texts, so the order of the members is checked along with their values.
TEST(PetNotification, WrittenInKeyOrderWithSeenOnlyWhenHeld) {
  PetNotification notification{"chat-1", "msg-9",     PetNotificationPhase::Done, "All set.", "Assistant", "Project",
                               "Chat",   std::nullopt};
  EXPECT_EQ(cj::to_string(pet_notification_json(notification)),
            R"({"chatId":"chat-1","messageId":"msg-9","phase":"done","excerpt":"All set.","name":"Assistant",)"
            R"("projectName":"Project","chatName":"Chat"})");
  // A held false must still appear; only an empty optional leaves the member out.
  notification.seen = false;
  EXPECT_EQ(cj::to_string(pet_notification_json(notification)),
            R"({"chatId":"chat-1","messageId":"msg-9","phase":"done","excerpt":"All set.","name":"Assistant",)"
            R"("projectName":"Project","chatName":"Chat","seen":false})");
}

// A phase added to the enum needs a row here, since the loop covers only the listed ones.
TEST(PetNotification, EachPhaseIsWrittenAsThePetWindowReadsIt) {
  const std::pair<PetNotificationPhase, const char*> phases[] = {{PetNotificationPhase::Running, "running"},
                                                                 {PetNotificationPhase::Waiting, "waiting"},
                                                                 {PetNotificationPhase::Done, "done"},
                                                                 {PetNotificationPhase::Failed, "failed"}};
  for (const auto& [phase, text] : phases) {
    PetNotification notification;
    notification.phase = phase;
    EXPECT_EQ(pet_notification_json(notification).at("phase"), text);
  }
}

// Each case compares the finished excerpt, after marks are dropped, white space collapsed and the
// length applied.
TEST(PetNotification, ExcerptOfMarkdown) {
  struct Case {
    std::string text;
    std::string excerpt;
  };
  std::string accented;
  // Each character takes two bytes, so 150 of them are 300 bytes; a cut that counted bytes would
  // keep only 75.
  for (int i = 0; i < 200; ++i) accented += "\xc3\xa9";  // 200 × "é"
  std::string accented_150;
  for (int i = 0; i < 150; ++i) accented_150 += "\xc3\xa9";
  // Text taken as a label is copied as it stands, so marks inside it stay; with no "]" that covers
  // the rest of the message, which is why "*more*" keeps its stars. In "````x````" the first three
  // backticks open the fence, the search for its end starts at index 3 and matches at 5, and the
  // ninth backtick is left over as plain text.
  const std::vector<Case> cases = {
      // Heading signs go; a link keeps its label as written and loses its target, nested pairs and all.
      {"## See [**the** guide](https://x.test/a_(b(c))d) and `run`", "See **the** guide and `run`"},
      // A fence, with its language word, becomes " [code] "; an underscore joins a word.
      {"First line\n```cpp\nint x = 1;\n```\nsnake_case after", "First line [code] snakecase after"},
      {"![cat](cat.png) ![dog]", "cat ![dog]"},
      {std::string(300, 'w'), std::string(150, 'w')},
      {accented, accented_150},
      {"> quoted *emphasis* and __strong__", "quoted emphasis and strong"},
      {"[label] stays", "[label] stays"},
      {"[label]x", "[label]x"},
      {"open [bracket and *more*", "open [bracket and *more*"},
      {"![no end", "![no end"},
      {"Wow! [a](b) done", "Wow! a done"},
      {"trailing [link](never closed (and more", "trailing link"},
      {"`one` ``two`` end", "`one` ``two`` end"},
      {"before ```never closed\ncode", "before [code]"},
      {"````x````", "[code] `"},
      {"  spaced\t\tout\n\n\xe3\x80\x80wide\xc2\xa0space  ", "spaced out wide space"},
      {"", ""},
      {"### ** __ >", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(excerpt_text(c.text), c.excerpt) << c.text;
  // An explicit length of 7 ends right after "two", before the space that follows.
  EXPECT_EQ(excerpt_text("one two three", 7), "one two");
}

}  // namespace
}  // namespace brackmoor::pets
