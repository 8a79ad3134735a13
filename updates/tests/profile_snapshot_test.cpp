/*
 * Pins the JSON text of a profile snapshot in both directions. One test compares the written file
 * as a whole and reads it back, the next feeds the parser looser shapes that it must accept, and
 * the last lists refusals with their wording. The parser works on text, so only the writing test
 * needs a folder. It judges shape alone: a digest that is no digest still parses, and such faults
 * are left to the verification of a backup.
 */
#include "updates/profile_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "release_tool.h"
#include "test_support.h"

namespace brackmoor::updates {
namespace {

using testing::kDigest;
using testing::TempDir;

TEST(ProfileSnapshot, WrittenInThePrettyLayoutAndReadBack) {
  TempDir dir;
  ProfileSnapshot snapshot;
  // The names are added out of order on purpose. The file lists them by byte value, so Local State
  // comes before the lower-case names.
  snapshot.entries["workspace.json"] = SnapshotFileEntry{kDigest, 12};
  snapshot.entries["local-history"] = SnapshotIndexedDirectory{};
  snapshot.entries["Local State"] = std::nullopt;
  snapshot.entries["pets"] = std::nullopt;
  snapshot.catalog = Catalog{kDigest, 8192, 0};
  ASSERT_TRUE(write_profile_snapshot(dir / "snapshot.json", snapshot));
  const std::string text = testing::read_file(dir / "snapshot.json");
  // The whole text is compared, so key order, indentation and the final newline are all part of
  // the format.
  EXPECT_EQ(text,
            "{\n"
            "  \"entries\": {\n"
            "    \"Local State\": null,\n"
            "    \"local-history\": {\n"
            "      \"kind\": \"indexeddirectory\"\n"
            "    },\n"
            "    \"pets\": null,\n"
            "    \"workspace.json\": {\n"
            "      \"kind\": \"file\",\n"
            "      \"sha256\": \"" + kDigest + "\",\n"
            "      \"bytes\": 12\n"
            "    }\n"
            "  },\n"
            "  \"catalog\": {\n"
            "    \"sha256\": \"" + kDigest + "\",\n"
            "    \"bytes\": 8192,\n"
            "    \"records\": 0\n"
            "  }\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "snapshot.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  auto back = read_profile_snapshot(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, snapshot);

  snapshot.catalog.reset();
  ASSERT_TRUE(write_profile_snapshot(dir / "snapshot.json", snapshot));
  // A missing catalog leaves out its key altogether, unlike an absent entry, which is written as
  // null.
  EXPECT_EQ(testing::read_file(dir / "snapshot.json").find("catalog"), std::string::npos);
}

TEST(ProfileSnapshot, AcceptedShapesIncludingTheLegacyFormat) {
  // Repeated names inside a map are allowed and the last one wins: a/x ends as t with 2 bytes, and
  // workspace.json takes the array form that follows it. A folder listed twice is kept once. The
  // kind may come after the other fields, or first in an array.
  const std::string legacy =
      "{\"entries\":{\"pets\":{\"directories\":[\"a\",\"a/b\",\"a\"],\"kind\":\"directory\","
      "\"files\":{\"a/x\":{\"sha256\":\"s\",\"bytes\":1},\"a/x\":[\"t\",2]}},"
      "\"workspace.json\":{\"sha256\":\"not a digest\",\"bytes\":0,\"kind\":\"file\"},"
      "\"workspace.json\":[\"file\",\"second\",18446744073709551615],"
      "\"images\":[\"indexeddirectory\"]},\"catalog\":null}\n";
  auto read = read_profile_snapshot(legacy);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_FALSE(read->catalog);
  const auto& pets = std::get<SnapshotDirectory>(*read->entries.at("pets"));
  EXPECT_EQ(pets.directories, (std::set<std::string>{"a", "a/b"}));
  EXPECT_EQ(pets.files.at("a/x"), (SnapshotFile{"t", 2}));
  EXPECT_EQ(std::get<SnapshotFileEntry>(*read->entries.at("workspace.json")),
            (SnapshotFileEntry{"second", 18'446'744'073'709'551'615ULL}));
  EXPECT_TRUE(std::holds_alternative<SnapshotIndexedDirectory>(*read->entries.at("images")));

  // The array form may stop after the entries; the catalog then counts as absent.
  auto positional = read_profile_snapshot("[{\"a\":null}]");
  ASSERT_TRUE(positional);
  EXPECT_FALSE(positional->catalog);
}

TEST(ProfileSnapshot, RefusalsNameTheFaultAndItsPosition) {
  // Columns count from 1 and point at the opening quote of the faulty word: in the first row
  // "files" starts at character 44, in the second "File" at 25. Numbers must be written as plain
  // unsigned integers, so 1.0, 1e3 and -0 are refused despite their whole values. A repeated field
  // is refused, unlike a repeated name in a map.
  const std::vector<std::pair<std::string, std::string>> rows{
      {"{\"entries\":{\"x\":{\"kind\":\"indexeddirectory\",\"files\":{}}}}",
       "unknown field `files`, there are no fields at line 1 column 44"},
      {"{\"entries\":{\"x\":{\"kind\":\"File\"}}}",
       "unknown variant `File`, expected one of `file`, `directory`, `indexeddirectory` at line 1 "
       "column 25"},
      {"{\"entries\":{\"x\":{\"sha256\":\"s\",\"bytes\":1}}}", "missing field `kind`"},
      {"{\"entries\":{\"x\":{\"kind\":\"file\",\"kind\":\"file\"}}}", "duplicate field `kind`"},
      {"{\"entries\":{\"x\":{\"kind\":\"file\",\"sha256\":\"s\",\"bytes\":1.0}}}",
       "invalid type: floating point `1.0`, expected u64"},
      {"{\"entries\":{\"x\":{\"kind\":\"file\",\"sha256\":\"s\",\"bytes\":-1}}}", "integer `-1`"},
      {"{\"entries\":{\"x\":{\"kind\":\"file\",\"sha256\":\"s\",\"bytes\":1e3}}}",
       "floating point `1e3`"},
      {"{\"entries\":{},\"catalog\":{\"sha256\":\"s\",\"bytes\":1,\"records\":-0}}", "integer `-0`"},
      {"{\"entries\":{},\"extra\":1}", "unknown field `extra`"},
      {"{\"entries\":{}} {}", "trailing characters"},
      {"{\"entries\":{}},", "trailing characters"},
      {"", "EOF while parsing a value"},
      {"[{},null,1]", "invalid length 3"},
      {"{\"entries\":{\"x\":[\"file\",\"s\"]}}", "invalid length 2"},
  };
  for (const auto& [text, fault] : rows) {
    SCOPED_TRACE(text);
    auto read = read_profile_snapshot(text);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().display().find(fault), std::string::npos) << read.error().display();
    // Lines count from 1, so even the empty text must be given a position.
    EXPECT_GT(read.error().line, 0U);
  }
  // The good counterpart of the catalog row above: with 0 in place of -0, the same text is
  // accepted.
  auto accepted = read_profile_snapshot(
      "{\"entries\":{},\"catalog\":{\"sha256\":\"s\",\"bytes\":1,\"records\":0}}\n");
  EXPECT_TRUE(accepted);
}

}  // namespace
}  // namespace brackmoor::updates
