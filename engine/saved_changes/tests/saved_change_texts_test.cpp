#include "engine/saved_changes/saved_change_texts.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "files/saved_changes/change_blob.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace brackmoor::engine::saved_changes_unit {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using common::os::testing::TempDir;

bj::value json_value(std::string_view text) {
  auto value = common::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(nullptr);
}

std::string written(const bj::value& value) { return common::json::to_string(value); }

std::string ref_of(std::string_view text) { return common::crypto::sha256_hex(text); }

class SavedChangeTextsTest : public ::testing::Test {
 protected:
  fs::path store() const { return data.path() / "saved-changes"; }
  std::string stored(const std::string& reference) const {
    auto text = files::read_change_blob(store(), reference);
    EXPECT_TRUE(text.has_value()) << reference;
    return text.value_or("");
  }
  TempDir data;
};

TEST_F(SavedChangeTextsTest, ChangeTextsBecomeReferencesInTheTextsPlacesAndOtherKindsStay) {
  struct Case {
    const char* change;
    const char* expected;  // with B, A and P standing for the references of "old", "new" and "patch"
  };
  const Case cases[] = {
      {R"({"path":"a.txt","before":"old","after":"new","patch":"patch","status":"modified"})",
       R"({"path":"a.txt","beforeRef":"B","afterRef":"A","patchRef":"P","status":"modified"})"},
      // A null text is a null reference; a newly appended reference takes the text's place.
      {R"({"before":null,"after":"new","id":1})", R"({"beforeRef":null,"afterRef":"A","id":1})"},
      // A number is left as it is and gets no reference.
      {R"({"patch":7,"after":"new"})", R"({"patch":7,"afterRef":"A"})"},
      // An existing reference member is replaced where it stands; the last member fills the hole.
      {R"({"afterRef":"x","after":"new","id":"c"})", R"({"afterRef":"A","id":"c"})"},
      {R"({"path":"b","additions":1})", R"({"path":"b","additions":1})"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.change);
    bj::value change = json_value(test.change);
    ASSERT_TRUE(store_change_texts(store(), change));
    std::string expected = test.expected;
    for (auto [mark, text] : {std::pair{"\"B\"", "old"}, std::pair{"\"A\"", "new"}, std::pair{"\"P\"", "patch"}}) {
      if (auto at = expected.find(mark); at != std::string::npos) expected.replace(at, 3, "\"" + ref_of(text) + "\"");
    }
    EXPECT_EQ(written(change), expected);
  }
  EXPECT_EQ(stored(ref_of("old")), "old");
  EXPECT_EQ(stored(ref_of("patch")), "patch");

  for (const char* not_object : {"[]", "\"text\"", "null"}) {
    bj::value change = json_value(not_object);
    auto refused = store_change_texts(store(), change);
    ASSERT_FALSE(refused) << not_object;
    EXPECT_EQ(refused.error().display(), "Invalid saved change.");
  }
}

TEST_F(SavedChangeTextsTest, AFailedSaveStopsWithTheStoresTextAndKeepsWhatWasDone) {
  // The store's folder is a file: nothing can be saved in it.
  fs::create_directories(data.path());
  std::FILE* blocker = std::fopen(store().c_str(), "w");
  ASSERT_NE(blocker, nullptr);
  std::fclose(blocker);
  bj::value change = json_value(R"({"before":null,"after":"new"})");
  auto failed = store_change_texts(store(), change);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), common::CoreErrorKind::Storage);
  EXPECT_EQ(failed.error().display(), "Saved change storage is not a private directory.");
  EXPECT_EQ(written(change), R"({"beforeRef":null,"after":"new"})");
}

TEST_F(SavedChangeTextsTest, OnlyDetailsOverTwoThousandCodeUnitsMoveAndLeaveAPreview) {
  const std::string astral = "\U0001F600";  // two UTF-16 code units
  std::string many_astral;
  for (int i = 0; i < 1'500; ++i) many_astral += astral;
  std::string preview_astral;
  for (int i = 0; i < 120; ++i) preview_astral += astral;
  const std::string long_plain = "é" + std::string(2'000, 'x');  // 2,001 units

  struct Case {
    std::string detail;
    std::string expected_preview;  // empty: the detail stays inline
  };
  const Case cases[] = {
      {std::string(2'000, 'x'), ""},
      {long_plain, "é" + std::string(239, 'x') + "\u2026"},
      {many_astral, preview_astral + "\u2026"},
      // A character that would cross 240 units ends the preview.
      {std::string(239, 'y') + many_astral, std::string(239, 'y') + "\u2026"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.detail.size());
    bj::object object;
    object["kind"] = "tool";
    object["detail"] = test.detail;
    object["detailRef"] = nullptr;  // null counts as none
    bj::value activity(std::move(object));
    ASSERT_TRUE(activity_detail_preview(store(), activity));
    if (test.expected_preview.empty()) {
      EXPECT_EQ(activity.at("detail").as_string(), test.detail);
      EXPECT_TRUE(activity.at("detailRef").is_null());
    } else {
      EXPECT_EQ(activity.at("detail").as_string(), test.expected_preview);
      EXPECT_EQ(activity.at("detailRef").as_string(), ref_of(test.detail));
      EXPECT_EQ(stored(ref_of(test.detail)), test.detail);
    }
  }

  // A detail that already has its reference, or that is no text, is left alone.
  for (const char* untouched : {R"({"detail":"D","detailRef":"kept"})", R"({"detail":5})", R"([1])"}) {
    std::string text = untouched;
    if (auto at = text.find("\"D\""); at != std::string::npos) text.replace(at, 3, "\"" + many_astral + "\"");
    bj::value activity = json_value(text);
    const bj::value before = activity;
    ASSERT_TRUE(activity_detail_preview(store(), activity));
    EXPECT_EQ(activity, before) << untouched;
  }
}

TEST_F(SavedChangeTextsTest, APreviewCarriesTheChangeWithPatchAndAfterButNeverTheBeforeText) {
  const std::string after = "line\n" + std::string(300'000, 'a');  // over the cut
  bj::object inline_change;
  inline_change["id"] = 7;
  inline_change["path"] = "src/a.txt";
  inline_change["before"] = "secret before";
  inline_change["after"] = after;
  inline_change["patch"] = "@@ -1 +1 @@\n";
  const bj::value change(std::move(inline_change));
  auto preview = build_change_preview(store(), change);
  ASSERT_TRUE(preview) << preview.error().display();
  const bj::object& object = preview->as_object();
  EXPECT_EQ(object.at("id"), 7);
  EXPECT_EQ(object.at("beforeRef").as_string(), ref_of("secret before"));
  EXPECT_EQ(object.at("patch").as_string(), "@@ -1 +1 @@\n");
  EXPECT_EQ(object.at("after").as_string(), after.substr(0, 300'000));
  EXPECT_EQ(object.at("previewTruncated"), true);
  EXPECT_EQ(written(*preview).find("secret before"), std::string::npos);
  EXPECT_EQ(change.as_object().at("before").as_string(), "secret before");  // the given record is not changed

  // No patch and no after text: an empty patch and a null after text.
  auto bare = build_change_preview(store(), json_value(R"({"id":"c","beforeRef":null})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(written(*bare), R"({"id":"c","beforeRef":null,"patch":"","after":null,"previewTruncated":false})");

  struct Refusal {
    const char* change;
    const char* text;
  };
  const Refusal refusals[] = {
      {R"({"afterRef":5})", "invalid type: integer `5`, expected a string"},
      {R"({"afterRef":"NOT-A-REF"})", "Invalid saved change reference."},
      {R"({"patchRef":"0000000000000000000000000000000000000000000000000000000000000000"})",
       "No such file or directory."},
      {R"("text")", "Invalid saved change."},
  };
  for (const auto& refusal : refusals) {
    auto refused = build_change_preview(store(), json_value(refusal.change));
    ASSERT_FALSE(refused) << refusal.change;
    EXPECT_EQ(refused.error().display(), refusal.text) << refusal.change;
  }
}

}  // namespace
}  // namespace brackmoor::engine::saved_changes_unit
