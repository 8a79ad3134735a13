/*
 * Checks the two JSON texts made from a Manifest: a canonical one with sorted keys and no spacing,
 * and an indented one in declared order. A Manifest first becomes a Boost.JSON value through the
 * build functions, and a writer then turns that value into text; only the canonical writer can
 * refuse a value here. Expected texts come from literals or from an external Python generator, so
 * the writers are not checked against themselves. Parsing is used to show that the input layout
 * leaves no trace in the canonical text.
 */
#include "updates/manifest_json.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

#include "common/json/json.h"
#include "release_tool.h"
#include "test_support.h"
#include "updates/manifest.h"

namespace brackmoor::updates {
namespace {

namespace bj = boost::json;
using testing::kDigest;
using testing::TempDir;

// Uses EXPECT because ASSERT macros return void and cannot stand in a function that returns a
// string. A refused value is therefore recorded as a failure, and the caller goes on with whatever
// text was written.
std::string canonical_of(const bj::value& value) {
  std::string out;
  auto ok = write_canonical_json(value, out);
  EXPECT_TRUE(ok) << (ok ? "" : update_error_message(ok.error()));
  return out;
}

// Sets the required members and one file, and leaves the optional ones at their defaults. Three
// tests compare against texts that spell out these values, so a change here must be repeated in
// those literals.
Manifest small_manifest() {
  Manifest manifest;
  manifest.schema = 2;
  manifest.kind = "brackmoor-native-update";
  manifest.version = "1.2.3";
  manifest.runtime_family = kDigest;
  manifest.host_protocol = 3;
  manifest.data_schema = 4;
  manifest.platform = "linux";
  manifest.architecture = "x64";
  manifest.payload.frontend = {"frontend/index.html"};
  manifest.files["frontend/index.html"] = FileRecord{kDigest, 10, false};
  return manifest;
}

// The generator writes random values (keys with U+FF01, U+1F600, "é",
// controls, U+007F, "/", the safe integer bounds) in another layout, and
// its own canonical text; ours must be byte-equal.
TEST(CanonicalJson, MatchesAnIndependentWriterOnRandomValues) {
  TempDir dir;
  constexpr int kSeeds = 40;
  // Must run before the loop: it fills the folder with an input-N.json and a canonical-N.json for
  // each seed from 1 to 40.
  testing::release_tool({"canonical", std::to_string(kSeeds), dir.path().string()});
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE(seed);
    const std::string n = std::to_string(seed);
    auto value = common::json::parse(testing::read_file(dir / ("input-" + n + ".json")));
    ASSERT_TRUE(value);
    EXPECT_EQ(canonical_of(*value), testing::read_file(dir / ("canonical-" + n + ".json")));
  }
}

TEST(CanonicalJson, IntegersWithinTheSafeRangeOnlyAndNoFloats) {
  const std::string unsafe = "invalid update metadata: canonical signed JSON integer exceeds "
                             "JavaScript safe range";
  const std::string floats = "invalid update metadata: canonical signed JSON permits only "
                             "integer numbers";
  struct Case {
    bj::value value;
    std::string expected;  // the text, or the error's user text
    bool ok;
  };
  // The bound is 2^53 - 1 on both sides, tried one step inside and one outside. Signed and
  // unsigned rows are both needed because Boost.JSON stores them as different kinds. INT64_MIN has
  // no positive counterpart in 64 bits, so a check by absolute value would overflow on it. 2.0 is
  // refused although it is whole: the stored kind decides, not the value. The last row shows that
  // a fault inside nested containers reaches the caller.
  const std::vector<Case> cases{
      {bj::value(std::int64_t{9'007'199'254'740'991}), "9007199254740991", true},
      {bj::value(std::int64_t{-9'007'199'254'740'991}), "-9007199254740991", true},
      {bj::value(std::uint64_t{9'007'199'254'740'991}), "9007199254740991", true},
      {bj::value(std::int64_t{0}), "0", true},
      {bj::value(std::int64_t{9'007'199'254'740'992}), unsafe, false},
      {bj::value(std::int64_t{-9'007'199'254'740'992}), unsafe, false},
      {bj::value(std::uint64_t{18'446'744'073'709'551'615ULL}), unsafe, false},
      {bj::value(INT64_MIN), unsafe, false},
      {bj::value(2.0), floats, false},
      {bj::array{1, bj::object{{"a", 0.5}}}, floats, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string out;
    auto ok = write_canonical_json(c.value, out);
    if (c.ok) {
      ASSERT_TRUE(ok);
      EXPECT_EQ(out, c.expected);
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(update_error_message(ok.error()), c.expected);
    }
  }
}

TEST(CanonicalJson, KeysSortByUtf16CodeUnits) {
  struct Case {
    std::string before, after;
  };
  // U+1F600 is the pair D83D DE00 in UTF-16, and D83D is below FF01, so it comes first. In UTF-8
  // it starts with F0 against EF, so plain byte comparison would give the opposite order. The
  // "deltaOnly" row turns on 'O' (4F) being below '_' (5F), and the last row is decided by the
  // second unit of the pair, DE00 against DE01.
  const std::vector<Case> cases{
      {"B", "a"},
      {"\U0001F600", "\uFF01"},  // a surrogate pair sorts before U+E000-U+FFFF
      {"x\U0001F600", "x\uE000"},
      {"z", "\u00e9"},
      {"\u00e9", "\uFF01"},
      {"deltaOnly", "delta_archive"},
      {"delta_archive", "deltas"},
      {"file", "files"},
      {"", "a"},
      {"\U0001F600", "\U0001F601"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(compare_utf16_order(c.before, c.after)) << c.before << " < " << c.after;
    EXPECT_FALSE(compare_utf16_order(c.after, c.before)) << c.after << " > " << c.before;
  }
  // Equal keys must not count as ordered, as a sort comparator requires.
  EXPECT_FALSE(compare_utf16_order("same", "same"));
  // The members go in unsorted and come out sorted. Only U+001F is escaped; U+007F, the slash and
  // non-ASCII characters are written as they are.
  EXPECT_EQ(canonical_of(bj::object{{"\uFF01", 1}, {"\U0001F600", 2}, {"a/b", "\x1f\x7f/"}}),
            "{\"a/b\":\"\\u001f\x7f/\",\"\U0001F600\":2,\"\uFF01\":1}");
}

TEST(CanonicalJson, ManifestMembersFollowThePresenceRules) {
  Manifest manifest = small_manifest();
  const std::string files = "\"files\":{\"frontend/index.html\":{\"bytes\":10,\"executable\":false,"
                            "\"sha256\":\"" + kDigest + "\"}}";
  // Empty deltas, absent notes and an absent agent still appear, as {} or null, while archive,
  // deltaOnly and delta_archive are left out altogether.
  EXPECT_EQ(canonical_of(build_manifest_value(manifest)),
            "{\"architecture\":\"x64\",\"dataSchema\":4,\"deltas\":{}," + files +
                ",\"hostProtocol\":3,\"kind\":\"brackmoor-native-update\",\"notes\":null,"
                "\"payload\":{\"agent\":null,\"data\":[],\"frontend\":[\"frontend/index.html\"],"
                "\"skills\":[]},\"platform\":\"linux\",\"runtimeFamily\":\"" + kDigest +
                "\",\"schema\":2,\"version\":\"1.2.3\"}");

  // Now sets the optional members so that the ones left out above must show up.
  manifest.delta_only = true;
  manifest.notes = "n";
  manifest.archive = ArchiveRecord{"a.zip", kDigest, 22};
  manifest.deltas["frontend/index.html"] = DeltaRecord{
      std::nullopt, std::nullopt, kDigest, 10, {DeltaLiteral{kDigest, 0, 10}, DeltaCopy{1, 2}}};
  manifest.delta_archive = DeltaArchiveMetadata{
      {"1.0.0", kDigest}, {"d.zip", kDigest, 30}, {{kDigest, DeltaChunkRecord{kDigest, 10}}}};
  const std::string text = canonical_of(build_manifest_value(manifest));
  EXPECT_NE(text.find("\"archive\":{\"bytes\":22,\"file\":\"a.zip\",\"sha256\":"), std::string::npos);
  EXPECT_NE(text.find("\"dataSchema\":4,\"deltaOnly\":true,\"delta_archive\":{\"archive\":"),
            std::string::npos);
  // "operations" follows the opening brace directly: the two unset base values are left out, not
  // written as null, since "base..." would sort before it. "kind" gets no special place and is
  // sorted among the operation's other members.
  EXPECT_NE(text.find("\"deltas\":{\"frontend/index.html\":{\"operations\":[{\"chunk\":\"" +
                      kDigest + "\",\"kind\":\"literal\",\"length\":10,\"offset\":0},"
                                "{\"kind\":\"copy\",\"length\":2,\"offset\":1}],"
                                "\"target_bytes\":10,\"target_sha256\":"),
            std::string::npos);
  EXPECT_NE(text.find("\"base\":{\"inventory_sha256\":\"" + kDigest + "\",\"version\":\"1.0.0\"}"),
            std::string::npos);
  EXPECT_NE(text.find("\"notes\":\"n\""), std::string::npos);

  // A file size past the safe range makes the whole manifest unwritable.
  manifest.files["frontend/index.html"].bytes = 9'007'199'254'740'992ULL;
  std::string out;
  EXPECT_FALSE(write_canonical_json(build_manifest_value(manifest), out));
}

TEST(CanonicalJson, DifferentLayoutsOfOneManifestGiveOneText) {
  const std::string compact =
      "{\"payload\":{\"schema\":2,\"kind\":\"brackmoor-native-update\",\"version\":\"1.2.3\","
      "\"runtimeFamily\":\"" + kDigest + "\",\"hostProtocol\":3,\"dataSchema\":4,"
      "\"platform\":\"linux\",\"architecture\":\"x64\",\"payload\":{\"frontend\":"
      "[\"frontend/index.html\"],\"data\":[],\"skills\":[]},\"files\":{\"frontend/index.html\":"
      "{\"sha256\":\"" + kDigest + "\",\"bytes\":10}}},\"signature\":\"s\"}";
  const std::string other =
      "  [ {\"files\" : {\"frontend\\/index.html\": [\"" + kDigest + "\", 10, false]},"
      "\"payload\":[[\"frontend\\u002findex.html\"],[],[],null],\n\"architecture\":\"x\\u0036\\u0034\","
      "\"platform\":\"linux\",\"dataSchema\":4,\"hostProtocol\":3,\"runtimeFamily\":\"" + kDigest +
      "\",\"version\":\"1.2.3\",\"kind\":\"brackmoor-native-update\",\"schema\":2,"
      "\"archive\":null,\"delta_archive\":null,\"notes\":null,\"deltas\":{},\"deltaOnly\":false},"
      "\"s\"]\r\n\t";
  auto a = parse_signed_manifest(compact);
  auto b = parse_signed_manifest(other);
  ASSERT_TRUE(a) << update_error_message(a.error());
  ASSERT_TRUE(b) << update_error_message(b.error());
  EXPECT_EQ(*a, *b);
  // Comparing with a manifest built in code rules out that both texts were misread in the same
  // way.
  EXPECT_EQ(*a, (SignedManifest{small_manifest(), "s"}));
  EXPECT_EQ(canonical_of(build_manifest_value(a->payload)),
            canonical_of(build_manifest_value(b->payload)));
}

TEST(CanonicalJson, InventoryDigestIsTheHashOfTheCanonicalFileList) {
  TempDir dir;
  FileRecordMap files{{"agent/engine", FileRecord{kDigest, 5, true}},
                      {"data/\u00e9", FileRecord{kDigest, 0, false}}};
  std::string list;
  ASSERT_TRUE(write_canonical_json(build_file_record_map_value(files), list));
  testing::write_file(dir / "files.json", list);
  // The generator prints its digest; compare through a file-free reading.
  const std::string script = "python3 " +
                             common::testing::source_file("updates/tests/release_tool.py").string() +
                             " digest " + (dir / "files.json").string() + " > " +
                             (dir / "digest.txt").string();
  // The exit status is checked first, so a script that failed to run is not mistaken for a wrong
  // digest.
  ASSERT_EQ(std::system(script.c_str()), 0);
  auto digest = inventory_digest(files);
  ASSERT_TRUE(digest);
  // The script's printed line ends in a newline, which the returned digest does not have.
  EXPECT_EQ(*digest + "\n", testing::read_file(dir / "digest.txt"));
  // 2^53 is one past the canonical range, so no list can be written and there is nothing to hash.
  files["agent/engine"].bytes = 9'007'199'254'740'992ULL;
  EXPECT_FALSE(inventory_digest(files));
}

TEST(PrettyJson, ManifestInDeclaredOrderWithMapsInByteOrder) {
  Manifest manifest = small_manifest();
  // Emptied to show that empty maps and lists stay on one line as {} and [].
  manifest.files.clear();
  manifest.payload.frontend.clear();
  std::string empty;
  write_pretty_json(build_signed_manifest_value(SignedManifest{manifest, "sig"}), empty);
  EXPECT_EQ(empty,
            "{\n"
            "  \"payload\": {\n"
            "    \"schema\": 2,\n"
            "    \"kind\": \"brackmoor-native-update\",\n"
            "    \"version\": \"1.2.3\",\n"
            "    \"runtimeFamily\": \"" + kDigest + "\",\n"
            "    \"hostProtocol\": 3,\n"
            "    \"dataSchema\": 4,\n"
            "    \"platform\": \"linux\",\n"
            "    \"architecture\": \"x64\",\n"
            "    \"payload\": {\n"
            "      \"frontend\": [],\n"
            "      \"data\": [],\n"
            "      \"skills\": [],\n"
            "      \"agent\": null\n"
            "    },\n"
            "    \"files\": {},\n"
            "    \"deltas\": {},\n"
            "    \"notes\": null\n"
            "  },\n"
            "  \"signature\": \"sig\"\n"
            "}");

  // Map order here is by UTF-8 bytes: U+FF01 starts with EF and U+1F600 with F0, the reverse of
  // the canonical order. The byte count is the largest 64-bit value, which this writer prints in
  // full although the canonical one refuses it.
  manifest.files["\uFF01"] = FileRecord{kDigest, 18'446'744'073'709'551'615ULL, true};
  manifest.files["\U0001F600"] = FileRecord{kDigest, 1, false};
  std::string full;
  write_pretty_json(build_manifest_value(manifest), full);
  EXPECT_NE(full.find("  \"files\": {\n"
                      "    \"\uFF01\": {\n"
                      "      \"sha256\": \"" + kDigest + "\",\n"
                      "      \"bytes\": 18446744073709551615,\n"
                      "      \"executable\": true\n"
                      "    },\n"
                      "    \"\U0001F600\": {\n"),
            std::string::npos)
      << full;
}

}  // namespace
}  // namespace brackmoor::updates
