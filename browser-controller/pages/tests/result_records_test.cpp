// The page-script records read strictly from JSON: both forms, every field
// type, repeated keys, and the texts of every refusal; the controller's own
// bounds on an observation; and cut_text_to_bytes.
#include "browser-controller/pages/result_records.h"

#include "common/json/json.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::browser {
namespace {

namespace bj = boost::json;
namespace cj = common::json;

// A document parsed as the reader meets it, with the keys it repeats.
struct Parsed {
  bj::value value;
  cj::RecordPath path;
};

Parsed parse_reporting(const std::string& text) {
  std::vector<cj::DuplicateKey> repeats;
  auto value = cj::parse(text, cj::ParseOptions{.max_depth = 128,
                                                .duplicates = cj::DuplicateKeys::Report,
                                                .found_duplicates = &repeats,
                                                .storage = {}});
  if (!value) throw std::runtime_error("test JSON does not parse: " + text);
  return Parsed{std::move(*value), cj::RecordPath(repeats)};
}

template <class Record>
using Reader = cj::RecordResult<Record> (*)(const bj::value&, const cj::RecordPath&);

// The reader's message for `text`, or "read" when it read.
template <class Record>
std::string outcome(Reader<Record> read, const std::string& text) {
  Parsed parsed = parse_reporting(text);
  cj::RecordResult<Record> record = read(parsed.value, parsed.path);
  return record ? std::string("read") : record.error().message;
}

constexpr const char* kElement = R"({"reference":"r1","role":"button","name":"Go","value":"","disabled":false})";

std::string observation_with(const std::string& elements) {
  return R"({"title":"T","url":"https://example.test/","text":"body","mutation_revision":7,"elements":)" + elements +
         "}";
}

// ---- What reads ----

TEST(ResultRecords, ObservationReadsFromEitherFormSkippingForeignKeys) {
  const ObservationData expected{
      .title = "T",
      .url = "https://example.test/",
      .text = "body",
      .mutation_revision = 7,
      .elements = {ActionableElement{
          .reference = "r1", .role = "button", .name = "Go", .value = "", .disabled = false}},
  };
  const std::vector<std::string> forms = {
      observation_with(std::string("[") + kElement + "]"),
      // Keys in any order, with foreign keys of every kind skipped, objects included.
      R"({"extra":{"title":5,"elements":null},"elements":[{"disabled":false,"value":"","name":"Go","role":"button",)"
      R"("reference":"r1","more":[1,2]}],"mutation_revision":7,"text":"body","url":"https://example.test/",)"
      R"("title":"T","zzz":null})",
      // The array form, with an element in its array form too.
      R"(["T","https://example.test/","body",7,[["r1","button","Go","",false]]])",
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    Parsed parsed = parse_reporting(form);
    auto read = read_observation_data(parsed.value, parsed.path);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, expected);
  }
  Parsed empty = parse_reporting(observation_with("[]"));
  auto none = read_observation_data(empty.value, empty.path);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->elements.empty());
  Parsed zero = parse_reporting(R"({"title":"","url":"","text":"","mutation_revision":0,"elements":[]})");
  auto at_zero = read_observation_data(zero.value, zero.path);
  ASSERT_TRUE(at_zero) << at_zero.error().message;
  EXPECT_EQ(at_zero->mutation_revision, 0u);
  Parsed largest = parse_reporting(
      R"({"title":"","url":"","text":"","mutation_revision":18446744073709551615,"elements":[]})");
  auto at_largest = read_observation_data(largest.value, largest.path);
  ASSERT_TRUE(at_largest) << at_largest.error().message;
  EXPECT_EQ(at_largest->mutation_revision, 18446744073709551615u);
}

TEST(ResultRecords, ActionDataReadsItsOptionalFieldsAsNoneOrDoubles) {
  struct Case {
    std::string json;
    ActionData expected;
  };
  const std::vector<Case> cases = {
      {R"({"status":"stale"})", {.status = "stale", .x = std::nullopt, .y = std::nullopt, .key_text = std::nullopt}},
      {R"({"status":"stale","x":null})",
       {.status = "stale", .x = std::nullopt, .y = std::nullopt, .key_text = std::nullopt}},
      {R"({"status":"click-ready","x":10,"y":20.5})",
       {.status = "click-ready", .x = 10.0, .y = 20.5, .key_text = std::nullopt}},
      {R"({"y":-1.25e2,"status":"click-ready","x":18446744073709551615})",
       {.status = "click-ready", .x = 18446744073709551615.0, .y = -125.0, .key_text = std::nullopt}},
      {R"({"status":"fill-ready","key_text":"héllo","x":null,"y":null,"other":{}})",
       {.status = "fill-ready", .x = std::nullopt, .y = std::nullopt, .key_text = "héllo"}},
      {R"({"status":"fill-ready","key_text":null})",
       {.status = "fill-ready", .x = std::nullopt, .y = std::nullopt, .key_text = std::nullopt}},
      {R"(["click-ready",1,2,null])", {.status = "click-ready", .x = 1.0, .y = 2.0, .key_text = std::nullopt}},
      {R"(["fill-ready",null,null,""])",
       {.status = "fill-ready", .x = std::nullopt, .y = std::nullopt, .key_text = ""}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.json);
    Parsed parsed = parse_reporting(each.json);
    auto read = read_action_data(parsed.value, parsed.path);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, each.expected);
  }
}

TEST(ResultRecords, MetadataReadsFromEitherForm) {
  for (const std::string form : {R"({"url":"about:blank","title":"A","x":1})", R"(["A","about:blank"])"}) {
    SCOPED_TRACE(form);
    Parsed parsed = parse_reporting(form);
    auto read = read_metadata_data(parsed.value, parsed.path);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, (MetadataData{.title = "A", .url = "about:blank"}));
  }
}

// ---- What is refused, and the words for it ----

struct Refusal {
  std::string name;
  std::string message;  // what the reader says; "read" when it read
  std::string actual;
};

std::vector<Refusal> refusals() {
  const auto observation = [](const std::string& json) { return outcome<ObservationData>(read_observation_data, json); };
  const auto element = [](const std::string& json) { return outcome<ActionableElement>(read_actionable_element, json); };
  const auto action = [](const std::string& json) { return outcome<ActionData>(read_action_data, json); };
  const auto metadata = [](const std::string& json) { return outcome<MetadataData>(read_metadata_data, json); };
  const std::string no_elements = R"({"title":"T","url":"u","text":"t","mutation_revision":1})";
  return {
      {"observation without elements", "missing field `elements`", observation(no_elements)},
      {"first missing field in field order", "missing field `title`", observation(R"({"elements":[]})")},
      {"fractional mutation revision", "invalid type: floating point `3.5`, expected u64",
       observation(R"({"title":"","url":"","text":"","mutation_revision":3.5,"elements":[]})")},
      {"whole mutation revision written as a double", "invalid type: floating point `3.0`, expected u64",
       observation(R"({"title":"","url":"","text":"","mutation_revision":3.0,"elements":[]})")},
      {"negative mutation revision", "invalid value: integer `-1`, expected u64",
       observation(R"({"title":"","url":"","text":"","mutation_revision":-1,"elements":[]})")},
      {"mutation revision as text", "invalid type: string \"1\", expected u64",
       observation(R"({"title":"","url":"","text":"","mutation_revision":"1","elements":[]})")},
      {"title as a number", "invalid type: integer `5`, expected a string",
       observation(R"({"title":5,"url":"","text":"","mutation_revision":1,"elements":[]})")},
      {"elements as an object", "invalid type: map, expected a sequence", observation(observation_with("{}"))},
      {"elements as null", "invalid type: null, expected a sequence", observation(observation_with("null"))},
      {"an element as text", "invalid type: string \"x\", expected struct ActionableElement",
       observation(observation_with(R"(["x"])"))},
      {"an element's fault comes through", "missing field `disabled`",
       observation(observation_with(R"([{"reference":"r","role":"link","name":"","value":""}])"))},
      {"observation as a number", "invalid type: integer `1`, expected struct ObservationData", observation("1")},
      {"observation as null", "invalid type: null, expected struct ObservationData", observation("null")},
      {"observation array too short", "invalid length 4, expected struct ObservationData with 5 elements",
       observation(R"(["","","",0])")},
      {"observation array empty", "invalid length 0, expected struct ObservationData with 5 elements",
       observation("[]")},
      {"observation array too long", "invalid length 6, expected fewer elements in array",
       observation(R"(["","","",0,[],1])")},
      {"a wrong value before a short array's end", "invalid type: integer `1`, expected a string",
       observation("[1]")},
      {"repeated observation key", "duplicate field `title`",
       observation(R"({"title":"a","url":"","text":"","mutation_revision":0,"elements":[],"title":"b"})")},
      {"a key repeated inside an element", "duplicate field `name`",
       observation(observation_with(
           R"([{"reference":"r","role":"link","name":"a","name":"b","value":"","disabled":false}])"))},
      {"a key repeated inside an element in array form", "duplicate field `role`",
       observation(R"(["","","",0,[{"reference":"r","role":"a","role":"b","name":"","value":"","disabled":true}]])")},
      {"a foreign key repeated is no fault", "read",
       observation(R"({"x":1,"x":2,"title":"","url":"","text":"","mutation_revision":0,"elements":[]})")},
      {"disabled as the text false", "invalid type: string \"false\", expected a boolean",
       element(R"({"reference":"r","role":"link","name":"","value":"","disabled":"false"})")},
      {"disabled as a number", "invalid type: integer `0`, expected a boolean",
       element(R"({"reference":"r","role":"link","name":"","value":"","disabled":0})")},
      {"element array too short", "invalid length 3, expected struct ActionableElement with 5 elements",
       element(R"(["r","link",""])")},
      {"element array too long", "invalid length 6, expected fewer elements in array",
       element(R"(["r","link","","",false,null])")},
      {"element value as null", "invalid type: null, expected a string",
       element(R"({"reference":"r","role":"link","name":"","value":null,"disabled":false})")},
      {"action without status", "missing field `status`", action(R"({"x":1,"y":2})")},
      {"status as null", "invalid type: null, expected a string", action(R"({"status":null})")},
      {"x as text", "invalid type: string \"1\", expected f64", action(R"({"status":"click-ready","x":"1"})")},
      {"y as a boolean", "invalid type: boolean `true`, expected f64", action(R"({"status":"s","y":true})")},
      {"key text as a number", "invalid type: integer `4`, expected a string",
       action(R"({"status":"fill-ready","key_text":4})")},
      {"action array needs every position", "invalid length 3, expected struct ActionData with 4 elements",
       action(R"(["click-ready",1,2])")},
      {"action array too long", "invalid length 5, expected fewer elements in array",
       action(R"(["ok",null,null,null,null])")},
      {"action as text", "invalid type: string \"ok\", expected struct ActionData", action(R"("ok")")},
      {"repeated status", "duplicate field `status`", action(R"({"status":"ok","status":"stale"})")},
      {"repeated optional field", "duplicate field `x`", action(R"({"status":"ok","x":null,"x":1})")},
      {"metadata without url", "missing field `url`", metadata(R"({"title":"A"})")},
      {"metadata url as an array", "invalid type: sequence, expected a string",
       metadata(R"({"title":"A","url":[]})")},
      {"metadata array too short", "invalid length 1, expected struct MetadataData with 2 elements",
       metadata(R"(["A"])")},
      {"metadata array too long", "invalid length 3, expected fewer elements in array",
       metadata(R"(["A","u","v"])")},
      {"metadata as a boolean", "invalid type: boolean `false`, expected struct MetadataData", metadata("false")},
      {"repeated url", "duplicate field `url`", metadata(R"({"url":"a","title":"A","url":"b"})")},
  };
}

TEST(ResultRecords, ShapesOutsideTheRecordsAreRefusedInTheReadersWords) {
  for (const Refusal& each : refusals()) {
    EXPECT_EQ(each.actual, each.message) << each.name;
  }
}

// ---- From the evaluation's result ----

TEST(ResultRecords, AnEvaluationWithoutAValueOrThatThrewGivesAnOperationError) {
  struct Case {
    std::string name;
    std::string result;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"undefined", R"({"result":{"type":"undefined"}})", "browser operation failed: No value found"},
      {"no remote object", R"({})", "browser operation failed: No value found"},
      {"remote object not an object", R"({"result":5})", "browser operation failed: No value found"},
      {"the result not an object", R"([])", "browser operation failed: No value found"},
      {"thrown error", R"({"result":{"type":"object"},"exceptionDetails":{"text":"Uncaught","exception":)"
                       R"({"type":"object","description":"TypeError: x is not a function\n    at <anonymous>:1:1"}}})",
       "browser operation failed: TypeError: x is not a function"},
      {"thrown without description", R"({"result":{"type":"string","value":"s"},"exceptionDetails":{"text":"Uncaught"}})",
       "browser operation failed: Uncaught"},
      {"wrong shape", R"({"result":{"type":"object","value":{"status":1}}})",
       "browser operation failed: invalid type: integer `1`, expected a string"},
      {"null value", R"({"result":{"type":"object","subtype":"null","value":null}})",
       "browser operation failed: invalid type: null, expected struct ActionData"},
  };
  for (const Case& each : cases) {
    Parsed parsed = parse_reporting(each.result);
    auto read = read_action_result(parsed.value, parsed.path);
    ASSERT_FALSE(read) << each.name;
    EXPECT_EQ(read.error().kind(), BrowserControllerErrorKind::Operation) << each.name;
    EXPECT_EQ(read.error().text(), each.text) << each.name;
  }
  Parsed repeated = parse_reporting(R"({"result":{"type":"object","value":{"title":"a","url":"b","url":"c"}}})");
  auto metadata = read_metadata_result(repeated.value, repeated.path);
  ASSERT_FALSE(metadata);
  EXPECT_EQ(metadata.error().text(), "browser operation failed: duplicate field `url`");

  Parsed good = parse_reporting(
      R"({"result":{"type":"object","value":{"title":"T","url":"u","text":"","mutation_revision":2,"elements":[]}}})");
  auto observation = read_observation_result(good.value, good.path);
  ASSERT_TRUE(observation) << observation.error().text();
  EXPECT_EQ(observation->mutation_revision, 2u);
}

// ---- The controller's bounds ----

ActionableElement element_named(std::string name, std::string value = {}) {
  return ActionableElement{.reference = "r", .role = "textbox", .name = std::move(name), .value = std::move(value),
                           .disabled = false};
}

TEST(ResultRecords, AnObservationOverItsElementLimitIsRefused) {
  ObservationData at_limit;
  at_limit.elements.assign(kObservationReferenceCount, element_named("n"));
  EXPECT_TRUE(apply_observation_limits(at_limit));
  EXPECT_EQ(at_limit.elements.size(), 100u);

  ObservationData over = at_limit;
  over.elements.push_back(element_named("n"));
  over.title = std::string(300, 't');
  auto refused = apply_observation_limits(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), BrowserControllerErrorKind::Operation);
  EXPECT_EQ(refused.error().text(), "browser operation failed: observation exceeded its element limit");
  EXPECT_EQ(over.title.size(), 300u);  // nothing was cut

  ObservationData few;
  few.elements.assign(5, element_named("n"));
  EXPECT_FALSE(apply_observation_limits(few, 4));  // more than were offered
  EXPECT_TRUE(apply_observation_limits(few, 5));
  EXPECT_FALSE(apply_observation_limits(over, 1'000));  // never more than the controller's own limit
}

TEST(ResultRecords, AnObservationsTextsAreCutToTheControllersBounds) {
  ObservationData observation;
  std::string three_byte_title;
  for (int i = 0; i < 200; ++i) three_byte_title += "€";  // 600 bytes, 200 UTF-16 units
  observation.title = three_byte_title;
  observation.url = "https://example.test/" + std::string(3'000, 'p');
  observation.text = std::string(16'384, 'x') + "y";
  std::string emoji_name;
  for (int i = 0; i < 200; ++i) emoji_name += "😀";  // two UTF-16 units each
  observation.elements = {element_named(emoji_name, std::string(300, 'v')), element_named("short", "v")};
  ASSERT_TRUE(apply_observation_limits(observation));

  EXPECT_EQ(observation.title.size(), 255u);  // 85 whole characters
  EXPECT_EQ(observation.title, three_byte_title.substr(0, 255));
  EXPECT_EQ(observation.url.size(), 2'048u);
  EXPECT_EQ(observation.text, std::string(16'384, 'x'));
  EXPECT_EQ(observation.elements[0].name.size(), 128u * 4u);  // 128 emoji in 256 units
  EXPECT_EQ(observation.elements[0].value, std::string(256, 'v'));
  EXPECT_EQ(observation.elements[1].name, "short");
  EXPECT_EQ(observation.elements[1].value, "v");
}

// ---- cut_text_to_bytes ----

TEST(ResultRecords, CutTextToBytesKeepsWholeCharactersWithoutMarker) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"héllo", 2, "h"},  // the two-byte é does not fit after h
      {"héllo", 3, "hé"},
      {"héllo", 6, "héllo"},
      {"héllo", 100, "héllo"},
      {"héllo", 0, ""},
      {"", 5, ""},
      {"€uro", 2, ""},  // a first character longer than the limit
      {"€uro", 3, "€"},
      {"a😀b", 4, "a"},
      {"a😀b", 5, "a😀"},
      {"plain", 5, "plain"},
      {"plain", 4, "plai"},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(cut_text_to_bytes(each.text, each.limit), each.expected) << each.text << " at " << each.limit;
  }
}

}  // namespace
}  // namespace brackmoor::browser
