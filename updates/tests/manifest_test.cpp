/*
 * Feeds JSON texts to parse_signed_manifest and checks either the Manifest read from them or the
 * message of the refusal. Two helpers assemble the input: delta wraps operations into a "deltas"
 * member, and document places members inside an otherwise valid signed manifest. Accepted input is
 * checked for defaults, order and the object and array forms of a record. Refused input is checked
 * for the fault that is reported and for a position in the text.
 */
#include "updates/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace brackmoor::updates {
namespace {

using testing::kDigest;

// A signed manifest whose Manifest members are `members` (after the
// required ones unless `replace_required` is set).
std::string document(const std::string& members, bool replace_required = false) {
  // The length of this text matters: with the 12 bytes before it and a comma after it, 203 bytes
  // precede an added member. Its opening quote is thus column 204, and the value after "deltas":
  // starts at column 213, as the refusal table expects. Any edit here shifts those columns.
  const std::string required =
      "\"schema\":2,\"kind\":\"k\",\"version\":\"1.0.0\",\"runtimeFamily\":\"f\","
      "\"hostProtocol\":1,\"dataSchema\":1,\"platform\":\"linux\",\"architecture\":\"x64\","
      "\"payload\":{\"frontend\":[],\"data\":[],\"skills\":[]},\"files\":{}";
  // The comma is added only when there are members, since a trailing one would be invalid JSON.
  std::string body = replace_required ? members : required + (members.empty() ? "" : "," + members);
  return "{\"payload\":{" + body + "},\"signature\":\"s\"}";
}

std::string delta(const std::string& operations) {
  // Leaves out the base values, which may be absent, so that the operations are the only part that
  // varies.
  return "\"deltas\":{\"data/a\":{\"target_sha256\":\"t\",\"target_bytes\":1,\"operations\":[" +
         operations + "]}}";
}

TEST(ManifestRecords, AcceptedShapesReadAsTheirDefaults) {
  auto bare = parse_signed_manifest(document(""));
  ASSERT_TRUE(bare) << update_error_message(bare.error());
  const Manifest& m = bare->payload;
  EXPECT_FALSE(m.archive);
  EXPECT_TRUE(m.deltas.empty());
  EXPECT_FALSE(m.delta_archive);
  EXPECT_FALSE(m.delta_only);
  EXPECT_FALSE(m.notes);
  EXPECT_FALSE(m.payload.agent);

  // null means the same as a missing member for these three. "deltas" has to be an empty map
  // instead; null is refused there.
  auto nulls = parse_signed_manifest(
      document("\"archive\":null,\"delta_archive\":null,\"notes\":null,\"deltas\":{}"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, *bare);

  // Repeated map keys keep the later entry; keys come out in byte order.
  auto mapped = parse_signed_manifest(
      "{\"payload\":{\"schema\":4294967295,\"kind\":\"k\",\"version\":\"v\",\"runtimeFamily\":\"f\","
      "\"hostProtocol\":0,\"dataSchema\":0,\"platform\":\"p\",\"architecture\":\"a\",\"payload\":"
      "{\"frontend\":[\"x\",\"x\"],\"data\":[],\"skills\":[],\"agent\":\"agent/e\"},\"files\":{"
      "\"ab\":{\"sha256\":\"1\",\"bytes\":18446744073709551615},\"a\":{\"sha256\":\"2\",\"bytes\":0},"
      "\"B\":{\"sha256\":\"3\",\"bytes\":0,\"executable\":true},\"a\":{\"sha256\":\"4\",\"bytes\":1}}},"
      "\"signature\":\"s\"}");
  ASSERT_TRUE(mapped) << update_error_message(mapped.error());
  // 4294967295 is the largest value a 32-bit unsigned field holds; one more is refused in the
  // table below.
  EXPECT_EQ(mapped->payload.schema, 4'294'967'295U);
  std::vector<std::string> keys;
  for (const auto& [key, record] : mapped->payload.files) keys.push_back(key);
  // 'B' (42) sorts before 'a' (61), and "a" before "ab" because a prefix comes first.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab"}));
  // The first "a" carried digest "2" and 0 bytes; nothing of it is left. A repeated field of a
  // record, by contrast, is refused.
  EXPECT_EQ(mapped->payload.files["a"], (FileRecord{"4", 1, false}));
  EXPECT_EQ(mapped->payload.files["ab"].bytes, 18'446'744'073'709'551'615ULL);
  EXPECT_TRUE(mapped->payload.files["B"].executable);
  // Lists keep repeated entries, unlike maps. Reading checks shape and not meaning: digests such
  // as "1" and a platform "p" pass as well.
  EXPECT_EQ(mapped->payload.payload.frontend, (std::vector<std::string>{"x", "x"}));
  EXPECT_EQ(mapped->payload.payload.agent, "agent/e");
}

TEST(ManifestRecords, DeltaOperationsInBothForms) {
  // In object form "kind" may come last, after the offset, length or chunk that it gives meaning
  // to. In array form it must come first, followed by offset and length for a copy, or by chunk,
  // offset and length for a literal.
  auto read = parse_signed_manifest(document(
      delta("{\"offset\":1,\"length\":2,\"kind\":\"copy\"},[\"copy\",0,16],"
            "{\"chunk\":\"c\",\"kind\":\"literal\",\"offset\":3,\"length\":4},"
            "[\"literal\",\"d\",5,6]") +
      ",\"delta_archive\":{\"base\":[\"1.0.0\",\"i\"],\"archive\":[\"d.zip\",\"s\",22],"
      "\"chunks\":{\"c\":[\"c\",9]}}"));
  ASSERT_TRUE(read) << update_error_message(read.error());
  const DeltaRecord& record = read->payload.deltas.at("data/a");
  EXPECT_EQ(record.operations,
            (std::vector<DeltaOperation>{DeltaCopy{1, 2}, DeltaCopy{0, 16},
                                         DeltaLiteral{"c", 3, 4}, DeltaLiteral{"d", 5, 6}}));
  EXPECT_EQ(read->payload.delta_archive->chunks.at("c"), (DeltaChunkRecord{"c", 9}));

  // The array form of a delta always has five places, so absent base values need an explicit null;
  // the three-place form is refused in the table below.
  auto positional = parse_signed_manifest(document(
      "\"deltas\":{\"data/a\":[null,null,\"t\",0,[]],\"data/b\":[\"b\",7,\"t\",0,[]]}"));
  ASSERT_TRUE(positional) << update_error_message(positional.error());
  EXPECT_FALSE(positional->payload.deltas.at("data/a").base_bytes);
  EXPECT_EQ(positional->payload.deltas.at("data/b").base_bytes, 7U);
}

// Every refusal names its fault and where it was found; the first fault
// in the text decides.
TEST(ManifestRecords, RefusalsNameTheFaultAndItsPosition) {
  struct Case {
    std::string text;
    std::string message;  // the whole user text
  };
  const std::string prefix = "invalid update metadata: ";
  // Several rows hold more than one fault to pin down which one wins. A second "schema" is a
  // duplicate before its too large value is looked at, and {"signature":5} fails on the type
  // before the missing payload is noticed. When several fields are missing, the first in declared
  // order is named: "schema", then "kind". "invalid length 2" counts the kind as a place. In the
  // last row the depth of 130 arrays is reported, not the unknown member "x" that holds them.
  const std::vector<Case> cases{
      {document("\"deltas\":null"), "invalid type: null, expected a map at line 1 column 213"},
      {document("\"deltaOnly\":null"), "invalid type: null, expected a boolean at line 1 column 216"},
      {document("\"Notes\":null"), "unknown field `Notes`"},
      {document("\"delta-archive\":null"), "unknown field `delta-archive`"},
      {document("\"version\":\"2.0.0\""), "duplicate field `version` at line 1 column 204"},
      {document("\"schema\":4294967296"), "duplicate field `schema`"},
      {document("\"version\":\"1\"", true), "missing field `schema`"},
      {document("\"schema\":2,\"version\":\"1\"", true), "missing field `kind`"},
      {"{\"payload\":{\"schema\":4294967296}}", "integer `4294967296`"},
      {"{\"payload\":{\"schema\":-1}}", "integer `-1`"},
      {"{\"payload\":{\"schema\":2.0}}", "invalid type: floating point `2.0`, expected u32"},
      {"{\"payload\":{\"schema\":2e0}}", "invalid type: floating point `2e0`, expected u32"},
      {"{\"payload\":{\"schema\":\"2\"}}", "invalid type: string \"2\", expected u32"},
      {"{\"payload\":\"{}\",\"signature\":\"s\"}", "invalid type: string"},
      {"{\"signature\":5}", "invalid type: integer `5`, expected a string"},
      {document(delta("{\"kind\":\"Copy\",\"offset\":0,\"length\":1}")),
       "unknown variant `Copy`, expected `copy` or `literal`"},
      {document(delta("{\"kind\":\"copy\",\"chunk\":\"c\",\"offset\":0,\"length\":1}")),
       "unknown field `chunk`, expected `offset` or `length`"},
      {document(delta("{\"offset\":0,\"length\":1}")), "missing field `kind`"},
      {document(delta("{\"kind\":\"copy\",\"kind\":\"copy\",\"offset\":0,\"length\":1}")),
       "duplicate field `kind`"},
      {document(delta("{\"kind\":\"copy\",\"offset\":0}")), "missing field `length`"},
      {document(delta("[]")), "missing field `kind`"},
      {document(delta("[\"copy\",0]")), "invalid length 2"},
      {document(delta("[\"copy\",0,1,2]")), "invalid length 4"},
      {document("\"deltas\":{\"data/a\":[\"t\",1,[]]}"), "invalid"},
      {document("\"delta_archive\":{\"base\":[\"1\",\"i\"],\"archive\":null,\"chunks\":{}}"),
       "invalid type: null"},
      {document("") + " x", "trailing characters"},
      {"\xEF\xBB\xBF" + document(""), "at line 1 column 1"},
      {"", "EOF while parsing a value"},
      {document("\"notes\":\"\\ud800\""), "at line 1"},
      {document(delta("{\"kind\":\"copy\",\"x\":" + std::string(130, '[') + std::string(130, ']') +
                      "}")),
       "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = parse_signed_manifest(c.text);
    ASSERT_FALSE(result);
    const std::string text = update_error_message(result.error());
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    // The message is searched for inside the text, so a row may give just the telling part.
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_NE(text.find(" at line "), std::string::npos) << text;
  }
}

TEST(ManifestRecords, ExecutableNullAndExtraDeltaMembersAreRefused) {
  // Stops before "files" so that each case can supply its own; adding it after the usual required
  // members would fail as a duplicate field instead.
  const std::string files_members =
      "\"schema\":2,\"kind\":\"k\",\"version\":\"1.0.0\",\"runtimeFamily\":\"f\","
      "\"hostProtocol\":1,\"dataSchema\":1,\"platform\":\"linux\",\"architecture\":\"x64\","
      "\"payload\":{\"frontend\":[],\"data\":[],\"skills\":[]},";
  // "executable" may be left out and then reads as false, but an explicit null is not taken as
  // absent.
  auto executable_null = parse_signed_manifest(document(
      files_members + "\"files\":{\"a\":{\"sha256\":\"" + kDigest + "\",\"bytes\":1,\"executable\":null}}",
      true));
  ASSERT_FALSE(executable_null);
  EXPECT_NE(update_error_message(executable_null.error()).find("invalid type: null, expected a boolean"),
            std::string::npos);
  // 2^64 is one past the largest 64-bit value. The message must quote all its digits, so the
  // number may not be rounded on the way.
  auto too_big = parse_signed_manifest(document(
      files_members + "\"files\":{\"a\":{\"sha256\":\"x\",\"bytes\":18446744073709551616}}", true));
  ASSERT_FALSE(too_big);
  EXPECT_NE(update_error_message(too_big.error()).find("integer `18446744073709551616`"),
            std::string::npos);
}

}  // namespace
}  // namespace brackmoor::updates
