/*
 * Checks how loose JSON arguments become a queued prompt: validate_queued_prompt either stores a
 * checked record in the chat's queue and returns it, or refuses and leaves the chat alone. Most of
 * the rules sit in the table from validation_cases, which pairs arguments with a refusal text or
 * with the expected record as JSON; one test runs the whole table. The new id and time differ on
 * each run, so that test checks their form and then removes them before comparing. The remaining
 * tests cover the place in the queue, a chat without a queue, and the more lenient reading of id
 * lists.
 */
#include "app-core/core/readers.h"
#include "app-core/prompt_queue/queued_prompt_validation.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"
#include "common/text/time.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace brackmoor::core {
namespace {

using common::testing::parse;

/// `count` copies of a two-byte character: as many characters, twice the bytes.
std::string wide_text(std::size_t count) {
  std::string text;
  // The two bytes are one character in UTF-8, so wide_text(3) holds 3 characters in 6 bytes. A
  // limit that counted bytes would refuse the longest allowed prompt built from it.
  for (std::size_t i = 0; i < count; ++i) text += "\xc3\xa9";
  return text;
}

// Numbering starts at zero: id_array(3, "f") gives "f0", "f1", "f2". The attachment names in the
// cases rely on this to match their files.
bj::array id_array(std::size_t count, std::string_view prefix) {
  bj::array ids;
  for (std::size_t i = 0; i < count; ++i) ids.emplace_back(std::string(prefix) + std::to_string(i));
  return ids;
}

/// A chat with `queued` prompts "q0", "q1", ….
Chat chat_with_queue(std::size_t queued) {
  Chat chat = new_chat_record();
  chat.id = "c1";
  chat.prompt_queue.emplace();
  for (std::size_t i = 0; i < queued; ++i) {
    QueuedPrompt entry;
    entry.id = "q" + std::to_string(i);
    entry.prompt = "queued " + std::to_string(i);
    chat.prompt_queue->push_back(std::move(entry));
  }
  return chat;
}

// Either refusal or stored is filled in. The test looks at refusal first and parses stored when
// there is none, so a case without a refusal must set stored. It is a bare pointer, so its text
// has to outlive the vector of cases.
struct ValidationCase {
  const char* name;
  bj::object args;
  /// Prompts already queued.
  std::size_t queued = 0;
  /// The refusal, or none for a stored prompt.
  std::optional<std::string> refusal;
  /// The stored record without "id" and "at".
  const char* stored = nullptr;
};

std::vector<ValidationCase> validation_cases() {
  const std::string full(kMaxQueuedPromptChars, 'x');
  // The fifteen names share the eight ids "f0" to "f7": number 8 is {"id":"f0","name":"n8"}. Each
  // id therefore belongs to a file of the prompt, and only the limit on the number of names can
  // drop one.
  bj::array fifteen_names;
  for (int i = 0; i < 15; ++i) {
    fifteen_names.push_back(bj::object{{"id", "f" + std::to_string(i % 8)}, {"name", "n" + std::to_string(i)}});
  }
  // The expected rest is "n0" to "n11", ending with {"id":"f3","name":"n11"}. Several names for
  // one id are kept, since the limit counts names and not ids.
  bj::array twelve_kept;
  for (int i = 0; i < 12; ++i) {
    twelve_kept.push_back(bj::object{{"id", "f" + std::to_string(i % 8)}, {"name", "n" + std::to_string(i)}});
  }
  const bj::object twelve_stored{{"prompt", "p"},
                                 {"imageIds", bj::array()},
                                 {"fileIds", id_array(8, "f")},
                                 {"attachmentNames", twelve_kept},
                                 {"steering", false}};
  // Static because the case stores only the c_str() pointer, and the cases are used after this
  // function has returned. The same holds for the other two texts built here.
  static const std::string twelve_text = common::json::to_string(twelve_stored);
  // The name has 100 one-byte and 200 two-byte characters, 300 characters in 500 bytes. Its first
  // 200 characters are the 100 letters and 100 wide ones, which take 100 + 200 = 300 bytes, hence
  // the substr below. A cut after 200 bytes would keep only 150 characters.
  const std::string long_name = std::string(100, 'a') + wide_text(200);
  static const std::string cut_text = common::json::to_string(
      bj::object{{"prompt", "p"},
                 {"imageIds", bj::array{"i1"}},
                 {"fileIds", bj::array()},
                 {"attachmentNames", bj::array{bj::object{{"id", "i1"}, {"name", long_name.substr(0, 100 + 200)}}}},
                 {"steering", false}});
  static const std::string wide_stored =
      common::json::to_string(bj::object{{"prompt", wide_text(kMaxQueuedPromptChars)},
                                         {"imageIds", bj::array()},
                                         {"fileIds", bj::array()},
                                         {"attachmentNames", bj::array()},
                                         {"steering", false}});
  const auto length = std::optional<std::string>(kQueuedPromptLengthText);
  const auto invalid = std::optional<std::string>(kInvalidAttachmentsText);
  const auto count = std::optional<std::string>(kAttachmentCountText);
  const auto full_queue = std::optional<std::string>(kQueueFullText);

  // Cases that break two rules at once fix the order of the checks: first the prompt, then the
  // form of both id lists, then the attachment counts, and last the room in the queue. A blank
  // prompt with five images reports the prompt, a bad file list beside five images reports the
  // list, and nine files on a full queue report the count. A new check must be placed so that
  // these answers stay the same.
  std::vector<ValidationCase> cases = {
      {"no prompt", {}, 0, length},
      {"a number", {{"prompt", 5}}, 0, length},
      {"blanks, tabs and line breaks", {{"prompt", " \t\r\n\u3000"}}, 0, length},
      {"one character over, counted in characters", {{"prompt", wide_text(kMaxQueuedPromptChars + 1)}}, 0, length},
      {"white space counts before trimming", {{"prompt", full + " "}}, 0, length},
      {"a blank prompt with five images names the prompt",
       {{"prompt", "  "}, {"imageIds", id_array(5, "i")}},
       0,
       length},
      {"image ids as a text", {{"prompt", "p"}, {"imageIds", "abc"}}, 0, invalid},
      {"image ids with a number", {{"prompt", "p"}, {"imageIds", bj::array{"a", 1}}}, 0, invalid},
      {"file ids as an object", {{"prompt", "p"}, {"fileIds", bj::object()}}, 0, invalid},
      {"a bad file list comes before too many images",
       {{"prompt", "p"}, {"imageIds", id_array(5, "i")}, {"fileIds", bj::array{"f", false}}},
       0,
       invalid},
      {"five images", {{"prompt", "p"}, {"imageIds", id_array(5, "i")}}, 0, count},
      {"nine files", {{"prompt", "p"}, {"fileIds", id_array(9, "f")}}, 0, count},
      {"too many files on a full queue names the files",
       {{"prompt", "p"}, {"fileIds", id_array(9, "f")}},
       kMaxQueuedPrompts,
       count},
      {"a twenty-first prompt", {{"prompt", "p"}}, kMaxQueuedPrompts, full_queue},
      {"a twentieth prompt",
       {{"prompt", "p"}},
       kMaxQueuedPrompts - 1,
       std::nullopt,
       R"({"prompt":"p","imageIds":[],"fileIds":[],"attachmentNames":[],"steering":false})"},
      {"exactly the longest prompt, in two-byte characters",
       {{"prompt", wide_text(kMaxQueuedPromptChars)}},
       0,
       std::nullopt,
       wide_stored.c_str()},
      {"trimmed, null ids, repeats kept, steering only for true",
       {{"prompt", "\n  fix the build \t"},
        {"imageIds", nullptr},
        {"fileIds", bj::array{"f1", "f1"}},
        {"steering", "true"}},
       0,
       std::nullopt,
       R"({"prompt":"fix the build","imageIds":[],"fileIds":["f1","f1"],"attachmentNames":[],"steering":false})"},
      {"four images, eight files and steering",
       {{"prompt", "p"}, {"imageIds", id_array(4, "i")}, {"fileIds", id_array(8, "f")}, {"steering", true}},
       0,
       std::nullopt,
       R"({"prompt":"p","imageIds":["i0","i1","i2","i3"],"fileIds":["f0","f1","f2","f3","f4","f5","f6","f7"],)"
       R"("attachmentNames":[],"steering":true})"},
      {"names only for the prompt's own ids, with a text name, members rebuilt",
       {{"prompt", "p"},
        {"imageIds", bj::array{"i1"}},
        {"fileIds", bj::array{"f1"}},
        {"attachmentNames", parse(R"([{"id":"f1","name":"b.txt","size":3},{"id":"other","name":"x"},
            {"id":"i1"},{"id":"i1","name":7},"i1",{"name":"a.png","id":"i1"}])")}},
       0,
       std::nullopt,
       R"({"prompt":"p","imageIds":["i1"],"fileIds":["f1"],)"
       R"("attachmentNames":[{"id":"f1","name":"b.txt"},{"id":"i1","name":"a.png"}],"steering":false})"},
      {"names without attachments are dropped",
       {{"prompt", "p"}, {"attachmentNames", parse(R"([{"id":"","name":"x"}])")}},
       0,
       std::nullopt,
       R"({"prompt":"p","imageIds":[],"fileIds":[],"attachmentNames":[],"steering":false})"},
      {"names that are no list are dropped",
       {{"prompt", "p"}, {"imageIds", bj::array{"i1"}}, {"attachmentNames", parse(R"({"id":"i1","name":"x"})")}},
       0,
       std::nullopt,
       R"({"prompt":"p","imageIds":["i1"],"fileIds":[],"attachmentNames":[],"steering":false})"},
      {"of fifteen names the first twelve",
       {{"prompt", "p"}, {"fileIds", id_array(8, "f")}, {"attachmentNames", fifteen_names}},
       0,
       std::nullopt,
       twelve_text.c_str()},
      {"a long name keeps its first 200 characters",
       {{"prompt", "p"},
        {"imageIds", bj::array{"i1"}},
        {"attachmentNames", bj::array{bj::object{{"id", "i1"}, {"name", long_name}}}}},
       0,
       std::nullopt,
       cut_text.c_str()},
  };
  return cases;
}

TEST(QueuedPromptValidation, StoresTheCheckedRecordOrRefusesWithoutChange) {
  // The form of a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (auto& test : validation_cases()) {
    SCOPED_TRACE(test.name);
    Chat chat = chat_with_queue(test.queued);
    const Chat before = chat;
    // Read before the call, so the stored time can be held between this moment and one read after
    // it.
    const auto earliest = common::text::now_unix_ms();
    auto result = validate_queued_prompt(chat, test.args, false);
    if (test.refusal) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), CoreError::invalid(*test.refusal));
      // A refusal must leave the whole chat equal to its copy, not just the length of its queue.
      EXPECT_EQ(chat, before);
      continue;
    }
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_EQ(chat.prompt_queue->size(), test.queued + 1);
    // The last argument is false, so the record belongs at the end of the queue, and the returned
    // record must equal the one stored there.
    EXPECT_EQ(chat.prompt_queue->back(), *result);
    bj::object stored = queued_prompt_to_value(*result);
    EXPECT_TRUE(std::regex_match(std::string(stored.at("id").get_string()), uuid)) << stored.at("id");
    const std::string at(stored.at("at").get_string());
    auto at_ms = common::text::parse_rfc3339_ms(at);
    ASSERT_TRUE(at_ms) << at;
    // Writing the parsed time again must give the same text, which fixes the exact notation and
    // not only the moment it names.
    EXPECT_EQ(common::text::format_rfc3339_ms(*at_ms), at);
    EXPECT_GE(*at_ms, earliest - 1);
    EXPECT_LE(*at_ms, common::text::now_unix_ms());
    // Exactly these members, in this order.
    std::vector<std::string> keys;
    for (const auto& member : stored) keys.emplace_back(member.key());
    // Boost.JSON compares objects without regard to member order, so the comparison of values
    // further down would miss a changed order; this list of keys catches it.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "prompt", "imageIds", "fileIds", "attachmentNames", "steering", "at"}));
    // The id and the time are new on each run and have been checked above, so they go before the
    // comparison with the fixed text.
    stored.stable_erase("id");
    stored.stable_erase("at");
    EXPECT_EQ(bj::value(stored), parse(test.stored));
  }
}

// The last argument chooses the place: true puts the prompt before those already queued, false
// after them. Both calls act on the same chat, so the two new prompts end up around the three old
// ones.
TEST(QueuedPromptValidation, TheFrontPlaceKeepsTheOthersInOrderAndIdsDiffer) {
  Chat chat = chat_with_queue(3);
  auto first = validate_queued_prompt(chat, bj::object{{"prompt", "first"}}, true);
  auto last = validate_queued_prompt(chat, bj::object{{"prompt", "last"}}, false);
  ASSERT_TRUE(first && last);
  std::vector<std::string> order;
  for (const auto& entry : *chat.prompt_queue) order.push_back(entry.prompt);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "queued 0", "queued 1", "queued 2", "last"}));
  EXPECT_NE(first->id, last->id);
}

TEST(QueuedPromptValidation, AChatWithoutAQueueGetsOne) {
  Chat chat = new_chat_record();
  // A refused prompt must not leave an empty queue behind; the queue appears only with the first
  // accepted prompt.
  ASSERT_FALSE(validate_queued_prompt(chat, bj::object{{"prompt", " "}}, false));
  EXPECT_FALSE(chat.prompt_queue.has_value());
  ASSERT_TRUE(validate_queued_prompt(chat, bj::object{{"prompt", "p"}}, false));
  ASSERT_TRUE(chat.prompt_queue.has_value());
  EXPECT_EQ(chat.prompt_queue->size(), 1u);
}

TEST(QueuedPromptValidation, IdListsKeepTheirTexts) {
  // Members that are no text are dropped without a refusal, an object with an id is not unwrapped,
  // and repeats stay: the six members give a, b, a. validate_queued_prompt is stricter and refuses
  // an id list that contains a number.
  const bj::value mixed = parse(R"(["a",1,null,"b",{"id":"c"},"a"])");
  EXPECT_EQ(read_id_list(&mixed), (std::vector<std::string>{"a", "b", "a"}));
  // A value that is no list reads as no ids. That includes a lone text, which is not taken as a
  // list of one.
  for (const char* other : {"null", R"("a")", R"({"a":1})", "3"}) {
    const bj::value value = parse(other);
    EXPECT_TRUE(read_id_list(&value).empty()) << other;
  }
  EXPECT_TRUE(read_id_list(nullptr).empty());
  EXPECT_EQ(collect_json_strings(bj::array{"x", "y"}), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace brackmoor::core
