/*
 * Pins how model entries submitted for a provider become stored models, by feeding JSON to
 * model_from_json and models_from_json and comparing what write_model_info_record gives back. The
 * first test holds exact texts, so a changed default, member order or number format fails a row.
 * The same entry can read differently per provider, because the provider's kind or protocol
 * decides which extra members are written. The later tests fix the limits: id length, pricing
 * size, description length and what one bad entry does to a list.
 */
#include "app-core/mutate_providers/model_records.h"

#include "common/json/json.h"
#include "common/text/text.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

namespace brackmoor::core {
namespace {

namespace json = common::json;

using common::testing::parse;

Provider provider_of(const char* kind, const char* protocol) {
  Provider provider;
  provider.kind = kind;
  provider.protocol = protocol;
  return provider;
}

// Folds success and failure into one text, so a table row needs a single expected string. The
// "error: " prefix keeps a refusal from being mistaken for a written record.
std::string read(const Provider& provider, const bj::value& entry) {
  auto model = model_from_json(provider, entry);
  if (!model) return "error: " + model.error().display();
  return json::to_string(write_model_info_record(*model));
}

// structuredOutputs is written for zeredazad even when the entry lacks it (as false), and dropped
// for chat even when true. For the native provider, resolvedModel falls back to
// nativeResolvedModel and then to the id: with "r" and "x" given it is "r", with "x" alone "x",
// with neither "opus".
TEST(ModelFromJson, ReadsEntriesForEachKindOfProvider) {
  const Provider chat = provider_of("compatible", "chat");
  const Provider zeredazad = provider_of("zeredazad", "chat");
  const Provider native = provider_of("claude-code", "claude-native");
  struct Case {
    const Provider* provider;
    const char* entry;
    const char* expected;
  };
  // A missing or non-text name becomes the id, while an empty text stays empty. Efforts keep their
  // order but lose unknown names and non-texts, so ["high","turbo","low",3] becomes
  // ["high","low"]. The windows come back as floating point (128000 gives 128000.0), whereas
  // maxOutputTokens must be an integer: 8192 stays, 8192.0 becomes null. Pricing survives with the
  // integer schema 1, not with 1.0 or 2.
  const Case cases[] = {
      {&chat, R"({"id":" m "})",
       R"({"id":"m","name":"m","efforts":[],"contextWindow":null,"tools":true,"modelContextWindow":null,)"
       R"("modelCapacitySource":"","contextOverride":null,"capacitySource":"","effortSource":"","defaultEffort":"",)"
       R"("maxOutputTokens":null,"description":""})"},
      {&chat,
       R"({"id":"m","name":"","efforts":["high","turbo","low",3],"contextWindow":128000,"tools":false,)"
       R"("modelContextWindow":200000,"modelCapacitySource":"api","contextOverride":65536,)"
       R"("pricing":{"schema":1,"input":0.5},"capacitySource":"catalogue","effortSource":"docs",)"
       R"("defaultEffort":"low","maxOutputTokens":8192,"description":"Fast.","vision":true,)"
       R"("structuredOutputs":true,"resolvedModel":"r","extra":1})",
       R"({"id":"m","name":"","efforts":["high","low"],"contextWindow":128000.0,"tools":false,)"
       R"("modelContextWindow":200000.0,"modelCapacitySource":"api","contextOverride":65536,)"
       R"("pricing":{"schema":1,"input":0.5},"capacitySource":"catalogue","effortSource":"docs",)"
       R"("defaultEffort":"low","maxOutputTokens":8192,"description":"Fast.","vision":true})"},
      // Numbers that do not count, false as no override, a null vision.
      {&chat,
       R"({"id":"m","name":5,"efforts":"high","contextWindow":0,"modelContextWindow":-5,"tools":"yes",)"
       R"("contextOverride":false,"pricing":{"schema":1.0},"maxOutputTokens":8192.0,"vision":null})",
       R"({"id":"m","name":"m","efforts":[],"contextWindow":null,"tools":true,"modelContextWindow":null,)"
       R"("modelCapacitySource":"","contextOverride":null,"capacitySource":"","effortSource":"","defaultEffort":"",)"
       R"("maxOutputTokens":null,"description":""})"},
      {&chat, R"({"id":"m","contextWindow":-5,"pricing":{"schema":2},"maxOutputTokens":-1})",
       R"({"id":"m","name":"m","efforts":[],"contextWindow":null,"tools":true,"modelContextWindow":null,)"
       R"("modelCapacitySource":"","contextOverride":null,"capacitySource":"","effortSource":"","defaultEffort":"",)"
       R"("maxOutputTokens":null,"description":""})"},
      {&zeredazad, R"({"id":"z","maxOutputTokens":0,"contextOverride":"auto"})",
       R"({"id":"z","name":"z","efforts":[],"contextWindow":null,"tools":true,"modelContextWindow":null,)"
       R"("modelCapacitySource":"","contextOverride":"auto","capacitySource":"","effortSource":"","defaultEffort":"",)"
       R"("structuredOutputs":false,"maxOutputTokens":null,"description":""})"},
      {&zeredazad, R"({"id":"z","structuredOutputs":true})",
       R"({"id":"z","name":"z","efforts":[],"contextWindow":null,"tools":true,"modelContextWindow":null,)"
       R"("modelCapacitySource":"","contextOverride":null,"capacitySource":"","effortSource":"","defaultEffort":"",)"
       R"("structuredOutputs":true,"maxOutputTokens":null,"description":""})"},
      {&native, R"({"id":"opus","nativeResolvedModel":"x"})",
       R"({"id":"opus","name":"opus","efforts":[],"contextWindow":null,"tools":true,"modelContextWindow":null,)"
       R"("modelCapacitySource":"","contextOverride":null,"capacitySource":"","effortSource":"","defaultEffort":"",)"
       R"("maxOutputTokens":null,"description":"","resolvedModel":"x","wireId":"opus","cliVersion":"",)"
       R"("nativeCapabilities":null})"},
      {&native,
       R"({"id":"opus","resolvedModel":"r","nativeResolvedModel":"x","wireId":"w","cliVersion":"2.1",)"
       R"("nativeCapabilities":{"effort":true}})",
       R"({"id":"opus","name":"opus","efforts":[],"contextWindow":null,"tools":true,"modelContextWindow":null,)"
       R"("modelCapacitySource":"","contextOverride":null,"capacitySource":"","effortSource":"","defaultEffort":"",)"
       R"("maxOutputTokens":null,"description":"","resolvedModel":"r","wireId":"w","cliVersion":"2.1",)"
       R"("nativeCapabilities":{"effort":true}})"},
      {&native, R"({"id":"opus"})",
       R"({"id":"opus","name":"opus","efforts":[],"contextWindow":null,"tools":true,"modelContextWindow":null,)"
       R"("modelCapacitySource":"","contextOverride":null,"capacitySource":"","effortSource":"","defaultEffort":"",)"
       R"("maxOutputTokens":null,"description":"","resolvedModel":"opus","wireId":"opus","cliVersion":"",)"
       R"("nativeCapabilities":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(*c.provider, parse(c.entry)), c.expected) << c.entry;
}

TEST(ModelFromJson, RefusesEntriesWithoutAUsableId) {
  const Provider chat = provider_of("compatible", "chat");
  const std::string error = "error: Model ID is required (maximum 200 characters).";
  // A bare text such as "m1" counts as an entry without an id, and three spaces are empty after
  // trimming. The 201-character id is one over the limit; 200 is accepted further down.
  const std::string cases[] = {
      R"({})", R"({"id":"   "})", R"({"id":7})", R"({"id":null})", R"("m1")",
      R"({"id":")" + std::string(201, 'x') + "\"}",
  };
  for (const auto& entry : cases) EXPECT_EQ(read(chat, parse(entry)), error) << entry;
  auto longest = model_from_json(chat, parse(R"({"id":")" + std::string(200, 'x') + "\"}"));
  EXPECT_TRUE(longest);
}

TEST(ModelFromJson, BoundsPricingAndDescription) {
  const Provider chat = provider_of("compatible", "chat");
  // {"schema":1,"note":"…"} written compactly is 22 bytes plus the note.
  const auto pricing_of = [](std::size_t bytes) {
    // Pads the note so the record hits the wanted size exactly: 3999 bytes needs 3977 letters. A
    // size under 22 would wrap around in the unsigned subtraction.
    bj::object pricing{{"schema", 1}, {"note", std::string(bytes - 22, 'p')}};
    EXPECT_EQ(json::to_string(pricing).size(), bytes);
    return bj::value{{"id", "m"}, {"pricing", pricing}};
  };
  // The size limit drops the pricing, not the model: 3999 bytes is kept, 4000 is too much, and the
  // entry reads successfully in both cases.
  auto kept = model_from_json(chat, pricing_of(3999));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->extra.contains("pricing"));
  auto dropped = model_from_json(chat, pricing_of(4000));
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped->extra.contains("pricing"));

  std::string description;
  // This character takes two bytes in UTF-8, so 1600 of them make 3200 bytes. The cut counts
  // characters, leaving 1500 of them in 3000 bytes; cutting at 1500 bytes would leave 750.
  for (int i = 0; i < 1600; ++i) description += "\u00e9";
  auto model = model_from_json(chat, bj::value{{"id", "m"}, {"description", description}});
  ASSERT_TRUE(model);
  const std::string stored(model->extra.at("description").get_string());
  EXPECT_EQ(common::text::count_scalars(stored), 1500u);
  EXPECT_EQ(stored, description.substr(0, 3000));
}

TEST(ModelFromJson, ListStopsAtTheFirstFaultyEntry) {
  const Provider chat = provider_of("compatible", "chat");
  // Duplicate ids are neither merged nor refused here: both "a" entries come through, and "b"
  // keeps its third place.
  auto models = models_from_json(chat, parse(R"([{"id":"a"},{"id":"a"},{"id":"b"}])").get_array());
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 3u);
  EXPECT_EQ((*models)[2].id, "b");
  // The good first entry does not rescue the list: an entry without a usable id turns the whole
  // result into an error, with the same text a single entry gives.
  auto failed = models_from_json(chat, parse(R"([{"id":"a"},{"name":"x"},{"id":""}])").get_array());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Model ID is required (maximum 200 characters).");
  EXPECT_TRUE(models_from_json(chat, bj::array())->empty());
}

}  // namespace
}  // namespace brackmoor::core
