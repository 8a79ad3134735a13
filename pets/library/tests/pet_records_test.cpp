// The library's records: ids, names, the manifest rules, and index.json and
// pet.json as read and as written (exact bytes).
#include "pets/library/pet_records.h"

#include "common/json/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::pets {
namespace {

TEST(PetRecords, IdsFollowTheIdRule) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Up to 80 characters pass and 81 do not. Hyphen and underscore are accepted inside an id but
  // not at its start, while a digit may come first. Spaces, dots and non-ASCII letters are refused
  // anywhere.
  const std::vector<Case> cases = {
      {"tabby", true},
      {"Tabby_cat-2", true},
      {"9lives", true},
      {std::string(80, 'a'), true},
      {std::string(81, 'a'), false},
      {"", false},
      {"-tabby", false},
      {"_tabby", false},
      {"tab by", false},
      {"tabby.cat", false},
      {"kätzchen", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_pet_id(c.id), c.valid) << c.id;
  // Ids that differ only in case are the same pet, which is what the duplicate check of an install
  // needs. A mere prefix is not a match.
  EXPECT_TRUE(same_pet_id("Penelope", "penelope"));
  EXPECT_FALSE(same_pet_id("penelope", "penelop"));
}

// Takes the description last so that it can be left out, whereas PetManifest holds it third; the
// arguments are reordered here. Version and path are in the struct's order.
PetManifest manifest(std::string id, std::string name, std::uint8_t version, std::string path,
                     std::string description = {}) {
  return PetManifest{std::move(id), std::move(name), std::move(description), version, std::move(path)};
}

TEST(PetRecords, ManifestRulesDecideInOrder) {
  struct Case {
    PetManifest manifest;
    std::string error;  // empty: passes
  };
  // Shows that the name's limit counts bytes: 27 characters are far below 80, but at 3 bytes each
  // they make 81 and are refused.
  std::string threes;
  for (int i = 0; i < 27; ++i) threes += "\xe2\x82\xac";  // 27 × "€", 81 bytes
  // The row with "-tabby", an empty name, version 3 and x.gif breaks several rules at once and
  // must report the id, so the id is checked first. Versions 0 and 3 have no text of their own and
  // share the one for the sprite path. A name of spaces counts as empty.
  const std::vector<Case> cases = {
      {manifest("tabby", "Tabby", 1, "sheet.png"), ""},
      {manifest("Tab_by-1", "Tabby", 2, "img/Sheet.PNG"), ""},
      {manifest("tabby", "Tabby", 2, "sheet.webp", std::string(1000, 'd')), ""},
      {manifest("tabby", std::string(80, 'n'), 1, "sheet.png"), ""},
      {manifest("-tabby", "Tabby", 1, "sheet.png"), std::string(kBadPetIdText)},
      {manifest(std::string(81, 'a'), "Tabby", 1, "sheet.png"), std::string(kBadPetIdText)},
      {manifest("-tabby", "", 3, "x.gif"), std::string(kBadPetIdText)},
      {manifest("tabby", std::string(81, 'n'), 1, "sheet.png"), std::string(kBadDisplayNameText)},
      {manifest("tabby", threes, 1, "sheet.png"), std::string(kBadDisplayNameText)},
      {manifest("tabby", "   ", 1, "sheet.png"), std::string(kBadDisplayNameText)},
      {manifest("tabby", "", 1, "sheet.png"), std::string(kBadDisplayNameText)},
      {manifest("tabby", "Tabby", 1, "sheet.png", std::string(1001, 'd')), std::string(kBadDescriptionText)},
      {manifest("tabby", "Tabby", 3, "sheet.png"), std::string(kBadSpritePathText)},
      {manifest("tabby", "Tabby", 0, "sheet.png"), std::string(kBadSpritePathText)},
      {manifest("tabby", "Tabby", 1, "sheet.gif"), std::string(kBadSpritePathText)},
      {manifest("tabby", "Tabby", 1, "../sheet.png"), std::string(kBadSpritePathText)},
      {manifest("tabby", "Tabby", 1, "/sheet.png"), std::string(kBadSpritePathText)},
  };
  for (const auto& c : cases) {
    auto valid = validate_pet_manifest(c.manifest);
    if (c.error.empty()) {
      EXPECT_TRUE(valid.has_value()) << c.manifest.id << ": " << valid.error().text;
    } else {
      // Fatal, because error() below may only be read when there is no value.
      ASSERT_FALSE(valid.has_value()) << c.manifest.id;
      EXPECT_EQ(valid.error().kind, PetLibraryErrorKind::Message);
      EXPECT_EQ(valid.error().text, c.error);
    }
  }
}

TEST(PetRecords, ManifestReadsDefaultsAndRefusesBadFields) {
  auto read = read_pet_manifest(R"({"id":"tabby","displayName":"Tabby","spritesheetPath":"s.png","extra":[1]})");
  ASSERT_TRUE(read.has_value()) << read.error().text;
  // The absent version reads as 1 and the absent description as empty, and the unknown field
  // "extra" is ignored.
  EXPECT_EQ(*read, manifest("tabby", "Tabby", 1, "s.png"));

  struct Case {
    std::string text;
    std::string error;
  };
  // The version has to fit an unsigned byte, so 256 is refused while reading, as is 1.5; the
  // narrower range of versions is left to validate_pet_manifest. A repeated field is an error and
  // does not let the last one win.
  const std::vector<Case> cases = {
      {R"({"displayName":"T","spritesheetPath":"s.png"})", "missing field `id`"},
      {R"({"id":"t","spritesheetPath":"s.png"})", "missing field `displayName`"},
      {R"({"id":"t","displayName":"T"})", "missing field `spritesheetPath`"},
      {R"({"id":5,"displayName":"T","spritesheetPath":"s.png"})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"t","displayName":"T","spriteVersionNumber":1.5,"spritesheetPath":"s.png"})",
       "invalid type: floating point `1.5`, expected u8"},
      {R"({"id":"t","displayName":"T","spriteVersionNumber":256,"spritesheetPath":"s.png"})",
       "invalid value: integer `256`, expected u8"},
      {R"({"id":"t","id":"u","displayName":"T","spritesheetPath":"s.png"})", "duplicate field `id`"},
      {R"([1])", "invalid type: sequence, expected struct PetManifest"},
  };
  for (const auto& c : cases) {
    auto failed = read_pet_manifest(c.text);
    ASSERT_FALSE(failed.has_value()) << c.text;
    EXPECT_EQ(failed.error().kind, PetLibraryErrorKind::Json);
    // Searched for as a part of the message, so the reader may add more around it, such as a
    // position.
    EXPECT_NE(failed.error().text.find(c.error), std::string::npos) << c.text << " gave " << failed.error().text;
  }
  // Broken JSON and a wrong field share the kind Json, so a caller cannot tell them apart by kind.
  auto not_json = read_pet_manifest("{\"id\":");
  ASSERT_FALSE(not_json.has_value());
  EXPECT_EQ(not_json.error().kind, PetLibraryErrorKind::Json);
}

TEST(PetRecords, IndexIsWrittenInTheLibraryLayout) {
  // An empty list is written on one line, without the line breaks the filled layout has.
  EXPECT_EQ(write_pet_index({}), "[]");
  const std::vector<PetEntry> one = {{"0b7c4a9e-93a5-4d41-8e5e-6f1f3b2a9c10", "tabby", "Tabby"}};
  EXPECT_EQ(write_pet_index(one),
            "[\n  {\n    \"key\": \"0b7c4a9e-93a5-4d41-8e5e-6f1f3b2a9c10\",\n    \"id\": \"tabby\",\n"
            "    \"displayName\": \"Tabby\"\n  }\n]");
  const std::vector<PetEntry> two = {{"0b7c4a9e-93a5-4d41-8e5e-6f1f3b2a9c10", "tabby", "Tab \"by\""},
                                     {"1b7c4a9e-93a5-4d41-8e5e-6f1f3b2a9c10", "mog", "Mögli"}};
  EXPECT_EQ(
      write_pet_index(two),
      "[\n  {\n    \"key\": \"0b7c4a9e-93a5-4d41-8e5e-6f1f3b2a9c10\",\n    \"id\": \"tabby\",\n"
      "    \"displayName\": \"Tab \\\"by\\\"\"\n  },\n  {\n    \"key\": \"1b7c4a9e-93a5-4d41-8e5e-6f1f3b2a9c10\",\n"
      "    \"id\": \"mog\",\n    \"displayName\": \"Mögli\"\n  }\n]");
  // Reading back what was written must give equal entries in the same order.
  auto back = read_pet_index(write_pet_index(two));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, two);
}

TEST(PetRecords, ManifestIsWrittenInTheLibraryLayout) {
  // The field order and the missing final newline are fixed. The bundled pets' pet.json files are
  // compared byte for byte with this output, so a change of layout affects them too.
  EXPECT_EQ(write_pet_manifest(manifest("tabby", "Tabby", 1, "spritesheet.png", "A cat")),
            "{\n  \"id\": \"tabby\",\n  \"displayName\": \"Tabby\",\n  \"description\": \"A cat\",\n"
            "  \"spriteVersionNumber\": 1,\n  \"spritesheetPath\": \"spritesheet.png\"\n}");
}

TEST(PetRecords, IndexKeepsOnlyTheEntriesThatRead) {
  // In capitals, to show that the reader accepts such a key and keeps it as written, without
  // lowering it.
  const std::string upper_builtin = "BA82DED0-1AD4-45F7-A9E9-C153ACED0400";
  // Each bad entry breaks one rule: a key that is no UUID, an id starting with a hyphen, an
  // 81-byte name, a numeric id, no display name, an element that is no object, a key used before,
  // and an id that repeats an earlier one in other case. The raw string is split where a value has
  // to be inserted.
  const std::string text = R"([
    {"key":")" + upper_builtin +
                           R"(","id":"first","displayName":"","more":1},
    {"key":"not-a-uuid","id":"badkey","displayName":"x"},
    {"key":"1b7c4a9e-93a5-4d41-8e5e-6f1f3b2a9c10","id":"-bad","displayName":"x"},
    {"key":"2b7c4a9e-93a5-4d41-8e5e-6f1f3b2a9c10","id":"long","displayName":")" +
                           std::string(81, 'n') + R"("},
    {"key":"3b7c4a9e-93a5-4d41-8e5e-6f1f3b2a9c10","id":5,"displayName":"x"},
    {"key":"4b7c4a9e-93a5-4d41-8e5e-6f1f3b2a9c10","id":"nodisplay"},
    "text",
    {"key":")" + upper_builtin +
                           R"(","id":"samekey","displayName":"x"},
    {"key":"5b7c4a9e-93a5-4d41-8e5e-6f1f3b2a9c10","id":"Tabby","displayName":"T"},
    {"key":"6b7c4a9e-93a5-4d41-8e5e-6f1f3b2a9c10","id":"tabby","displayName":"t"}
  ])";
  auto entries = read_pet_index(text);
  ASSERT_TRUE(entries.has_value()) << entries.error().text;
  // Bad entries are dropped one by one and do not fail the file. An empty display name is kept,
  // though a missing one is not. Of two entries that clash the first wins, so "Tabby" stays and
  // "tabby" goes.
  const std::vector<PetEntry> expected = {{upper_builtin, "first", ""},
                                          {"5b7c4a9e-93a5-4d41-8e5e-6f1f3b2a9c10", "Tabby", "T"}};
  EXPECT_EQ(*entries, expected);

  // Valid JSON that is no array reads as an empty library; only text that does not parse is an
  // error, as the next check shows.
  auto object = read_pet_index("{}");
  ASSERT_TRUE(object.has_value());
  EXPECT_TRUE(object->empty());
  auto broken = read_pet_index("[");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, PetLibraryErrorKind::Json);
}

TEST(PetRecords, ListedPetLeavesOutWhatItDoesNotHold) {
  // The four empty braces are the description, version, sheet path and preview, all without a
  // value, so their fields are left out. The final true is the unavailable flag.
  ListedPet unavailable{"k", false, "tabby", "Unavailable pet", {}, {}, {}, {}, true};
  EXPECT_EQ(common::json::to_string(listed_pet_json(unavailable)),
            R"({"key":"k","builtin":false,"id":"tabby","displayName":"Unavailable pet","unavailable":true})");
  // The description is present but empty, so it is written as "", unlike one without a value. The
  // unavailable field appears only when it is true.
  ListedPet loaded{"k", true, "tabby", "Tabby", "", 2, "spritesheet.png", "data:image/png;base64,AA==", false};
  EXPECT_EQ(common::json::to_string(listed_pet_json(loaded)),
            R"({"key":"k","builtin":true,"id":"tabby","displayName":"Tabby","description":"","spriteVersionNumber":2,)"
            R"("spritesheetPath":"spritesheet.png","preview":"data:image/png;base64,AA=="})");
}

}  // namespace
}  // namespace brackmoor::pets
