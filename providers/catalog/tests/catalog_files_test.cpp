// Loading the catalogue files and applying directory documents over them.
#include "providers/catalog/catalog_lookup.h"
#include "providers/catalog/model_catalog_store.h"
#include "providers/catalog/model_readers.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
using common::testing::parse;

// Entries "m0", "m1" and so on under one provider, with no ID repeated, so only the count varies.
// The tests use it to stand exactly on an entry limit or one past it.
std::string entries_document(std::size_t count) {
  std::string text = R"({"entries":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ',';
    text += R"({"provider":"p","id":"m)" + std::to_string(i) + R"("})";
  }
  return text + "]}";
}

// The same for directory documents. Each ID has a slash, because a directory refuses a model
// without a vendor part.
std::string directory_document(std::size_t count) {
  std::string text = R"({"data":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ',';
    text += R"({"id":"v/m)" + std::to_string(i) + R"("})";
  }
  return text + "]}";
}

// Both texts are valid documents, so the result is dereferenced without a check. With no file
// entries, whatever a test finds must come from the directory it applied.
std::shared_ptr<InstalledModelCatalog> empty_catalog() {
  return *load_model_catalog(R"({"entries":[]})", R"({"entries":[]})");
}

// Success also becomes a text, so one expected column covers refusals and loads alike.
std::string load_error(std::string_view catalog, std::string_view overrides) {
  auto loaded = load_model_catalog(catalog, overrides);
  return loaded ? "loaded" : loaded.error().text();
}

// Each row breaks one rule, or several at once to pin which is reported: an entry of {} lacks both
// provider and ID, and the provider is named.
TEST(CatalogLoadTest, RefusalsNameTheFirstFault) {
  struct Case {
    std::string catalog;
    std::string overrides;
    const char* expected;
  };
  // The overrides file follows the same rules as the catalogue, and the entry limit applies to
  // each file alone: 20,000 in both loads, though that makes 40,000 together, while 20,001 in
  // either is refused. A bare 7 as an entry counts as one without a provider.
  const Case cases[] = {
      {R"([])", R"({"entries":[]})", "Invalid model catalog entries."},
      {R"({"entries":{}})", R"({"entries":[]})", "Invalid model catalog entries."},
      {R"({"entries":[]})", R"({})", "Invalid model catalog entries."},
      {R"({"entries":[{}]})", R"({"entries":[]})", "Missing catalog provider."},
      {R"({"entries":[7]})", R"({"entries":[]})", "Missing catalog provider."},
      {R"({"entries":[{"provider":"p","id":5}]})", R"({"entries":[]})", "Missing catalog model ID."},
      {R"({"entries":[]})", R"({"entries":[{"id":"x"}]})", "Missing catalog provider."},
      {entries_document(20'001), R"({"entries":[]})", "Model catalog exceeds its entry limit."},
      {R"({"entries":[]})", entries_document(20'001), "Model catalog exceeds its entry limit."},
      {entries_document(20'000), entries_document(20'000), "loaded"},
  };
  for (const Case& c : cases) {
    // The text is cut to 60 characters because some rows hold 20,001 entries.
    EXPECT_EQ(load_error(c.catalog, c.overrides), c.expected) << c.catalog.substr(0, 60);
  }
  // For broken JSON only the refusal is pinned, as its wording is the parser's. The second call
  // shows that the overrides text is parsed as strictly as the first.
  EXPECT_NE(load_error("{", R"({"entries":[]})"), "loaded");
  EXPECT_NE(load_error(R"({"entries":[]})", "[1,]"), "loaded");
}

TEST(CatalogLoadTest, OverridesWinKeyedLookupsOnlyAndTheStatusCountsTheCatalogue) {
  // "p/a" stands twice in the catalogue and "p/b" once in each file, so the checks below can tell
  // file order, duplicates and overrides apart.
  auto catalog = load_model_catalog(
      R"({"generatedAt":"2026-01-01","source":"own","entries":[{"provider":"p","id":"a","context":1},)"
      R"({"provider":"p","id":"a","context":2},{"provider":"p","id":"b"}]})",
      R"({"entries":[{"provider":"p","id":"b","context":9}]})");
  ASSERT_TRUE(catalog);
  const auto& loaded = **catalog;
  // The list keeps both "p/a" entries and leaves the override out: 3, not 2 or 4.
  EXPECT_EQ(loaded.entries().size(), 3u);
  // Of two catalogue entries under one key, the later is found.
  EXPECT_EQ(common::json::to_string(*loaded.keyed_entry("p/a")), R"({"provider":"p","id":"a","context":2})");
  EXPECT_EQ(common::json::to_string(*loaded.keyed_entry("p/b")), R"({"provider":"p","id":"b","context":9})");
  // The list still shows the catalogue's own "p/b", without the override's context of 9.
  EXPECT_EQ(common::json::to_string(loaded.entries()[2]->as_object()), R"({"provider":"p","id":"b"})");
  EXPECT_EQ(common::json::to_string(loaded.status()), R"({"updatedAt":"2026-01-01","records":3,"source":"own"})");
  // Missing "generatedAt" and "source" members become nulls rather than being left out.
  EXPECT_EQ(common::json::to_string(empty_catalog()->status()), R"({"updatedAt":null,"records":0,"source":null})");
  // Until a directory is applied, its snapshot is the catalogue's status and the list of live
  // models is absent, not empty.
  EXPECT_EQ(common::json::to_string(loaded.model_directory_snapshot()), common::json::to_string(loaded.status()));
  EXPECT_FALSE(loaded.live_directory_models());
}

TEST(ModelDirectoryTest, RefusedDocumentsLeaveTheDirectoryAsItWas) {
  auto catalog = empty_catalog();
  // One model is put in first, so a refused document that cleared or half replaced the directory
  // would show in the count.
  ASSERT_TRUE(catalog->apply_model_directory(R"({"data":[{"id":"v/keep"}]})", kSavedDirectoryLabel));
  // "v/" and 498 more bytes make 500, exactly the ID limit; the row that adds one "x" is the
  // 501-byte case.
  const std::string id500 = "v/" + std::string(498, 'x');
  struct Case {
    std::string text;
    const char* expected;
  };
  // The first row is one byte over the size limit and nothing but spaces, so it gets the size
  // message only if the size is checked before parsing. In the "noslash" row a good model comes
  // first, yet the whole document is refused. The "\n" there is a JSON escape inside a raw string,
  // so the ID holds a real line break once parsed.
  const Case cases[] = {
      {std::string(16'777'217, ' '), "Model directory is too large."},
      {R"({"data":[]})", "Invalid model directory."},
      {directory_document(20'001), "Invalid model directory."},
      {R"({"data":{}})", "Invalid model directory."},
      {R"([])", "Invalid model directory."},
      {R"({"data":[{"id":"v/a"},{"id":"noslash"}]})", "Invalid directory model vendor."},
      {R"({"data":[{"id":"v/a\nb"}]})", "Invalid directory model ID."},
      {R"({"data":[{"id":")" + id500 + R"(x"}]})", "Invalid directory model ID."},
      {R"({"data":[{"id":7}]})", "Invalid directory model ID."},
      {R"({"data":["v/a"]})", "Invalid directory model ID."},
  };
  for (const Case& c : cases) {
    auto applied = catalog->apply_model_directory(c.text, kCurrentDirectoryLabel);
    ASSERT_FALSE(applied) << c.text.substr(0, 60);
    EXPECT_EQ(applied.error().text(), c.expected) << c.text.substr(0, 60);
    // Still the one model from the start, after each refusal.
    EXPECT_EQ(catalog->directory_model_count(), 1u);
  }
  EXPECT_FALSE(catalog->apply_model_directory("{", kCurrentDirectoryLabel));
  // Exactly at the model limit; the return value is the number of models applied.
  EXPECT_EQ(catalog->apply_model_directory(directory_document(20'000), kCurrentDirectoryLabel), 20'000u);
  // An ID of exactly 500 bytes passes. The second ID has an empty vendor and a tab in its name,
  // and both are accepted.
  EXPECT_EQ(catalog->apply_model_directory(R"({"data":[{"id":")" + id500 + R"("},{"id":"/t\tab"}]})",
                                           kCurrentDirectoryLabel),
            2u);
  // The tab splits the name into "t" and "ab", joined as "t-ab", and the empty vendor leaves the
  // key starting with the slash.
  EXPECT_EQ(catalog->directory_entry("/t-ab")->at("provider").as_string(), "");
}

TEST(ModelDirectoryTest, EntriesAreFiledUnderTheirKeysWithNumbersRead) {
  auto catalog = empty_catalog();
  // Numbers come both as numbers and as texts, together with values that cannot be real limits or
  // prices: a context of 0, one of -5 and a price of "-1".
  ASSERT_TRUE(catalog->apply_model_directory(
      R"({"data":[{"id":"x-ai/grok-4","context_length":"128000","pricing":{"prompt":0,"completion":"-1"}},)"
      R"({"id":"anthropic/Claude-3.5-Sonnet","canonical_slug":"anthropic/claude-3.5-sonnet-v2","context_length":0,)"
      R"("top_provider":{"max_completion_tokens":64000},"pricing":{"prompt":"0.000003","completion":0.000015,)"
      R"("overrides":[{}]},"architecture":{"input_modalities":["text","image"]},"reasoning":{"supported_efforts":["low"]}},)"
      R"({"id":"x-ai/Grok-4","context_length":-5}]})",
      kCurrentDirectoryLabel));
  const std::string source = directory_source_address();
  // The key "openrouter/" plus the full ID finds the model in its own spelling, apart from the
  // x-ai/Grok-4 later in the document.
  const auto grok = catalog->directory_entry("openrouter/x-ai/grok-4");
  ASSERT_TRUE(grok);
  // A context of "128000" is read as 128000.0 and also fills "input". A price of 0 stays 0.0,
  // while "-1" becomes null.
  bj::object expected = parse(R"({"id":"grok-4","provider":"x-ai","context":128000.0,"input":128000.0,"output":null,)"
                              R"("vision":false,"referencePricing":{"inputPerMillion":0.0,"outputPerMillion":null,)"
                              R"("conditional":false,"currency":"USD"}})")
                            .as_object();
  const bj::object& got = grok->as_object();
  // Pricing is compared separately below, because it also carries a source and a time that this
  // text does not hold.
  for (const auto& member : expected) {
    if (member.key() == "referencePricing") continue;
    EXPECT_EQ(common::json::to_string(got.at(member.key())), common::json::to_string(member.value())) << member.key();
  }
  EXPECT_EQ(got.at("source").as_string(), source);
  EXPECT_EQ(got.at("referencePricing").at("inputPerMillion").as_double(), 0.0);
  EXPECT_TRUE(got.at("referencePricing").at("outputPerMillion").is_null());
  EXPECT_EQ(got.at("referencePricing").at("source").as_string(), source);
  EXPECT_TRUE(got.at("liveDirectory").as_bool());
  // The later model shares the vendor key; the exact key stays the first's.
  EXPECT_TRUE(catalog->directory_entry("xai/grok-4")->at("context").is_null());

  const auto sonnet = catalog->directory_entry("anthropic/claude-3-5-sonnet");
  ASSERT_TRUE(sonnet);
  // The normalised slug and the exact ID lead to the same entry as the normalised ID.
  for (const char* key : {"anthropic/claude-3-5-sonnet-v2", "openrouter/anthropic/Claude-3.5-Sonnet"}) {
    const SharedEntry same = catalog->directory_entry(key);
    // A missing entry becomes "none", so it fails the comparison instead of dereferencing null.
    EXPECT_EQ(same ? common::json::to_string(*same) : "none", common::json::to_string(*sonnet)) << key;
  }
  // A context of 0 means unknown and is given as null.
  EXPECT_TRUE(sonnet->at("context").is_null());
  EXPECT_EQ(common::json::to_string(sonnet->at("output")), "64000.0");
  EXPECT_TRUE(sonnet->at("vision").as_bool());
  EXPECT_EQ(common::json::to_string(sonnet->at("efforts")), R"(["low"])");
  // Prices per token are turned into prices per million: 0.000003 × 1,000,000 = 3.
  EXPECT_EQ(sonnet->at("referencePricing").at("inputPerMillion").as_double(), 3.0);
  // The "overrides" list of the pricing is not empty, which makes the price conditional.
  EXPECT_TRUE(sonnet->at("referencePricing").at("conditional").as_bool());

  const bj::value status = catalog->model_directory_snapshot();
  // Counts the raw models, so the two that share a key still count as two.
  EXPECT_EQ(status.at("records").to_number<std::uint64_t>(), 3u);
  EXPECT_EQ(status.at("status").as_string(), "Current model information");
  EXPECT_EQ(status.at("source").as_string(), source);
  // The prices carry the same time as the directory's status.
  EXPECT_EQ(status.at("updatedAt"), got.at("referencePricing").at("asOf"));
  EXPECT_EQ(catalog->live_directory_models()->size(), 3u);
}

// Every key a document files, and the entry found under it, member for
// member and in order: pricing present, absent and odd, numbers as texts,
// members of the wrong type, slugs, and models whose keys coincide.
TEST(ModelDirectoryTest, EachKeyFindsTheEntryTheRulesMake) {
  auto catalog = empty_catalog();
  // Eight models, each with its own purpose: one complete, one with only an ID, one with members
  // of wrong types, one with prices as a bare text, two whose IDs differ only in case, and two
  // with the same ID, of which the second also takes the first model's normalised key through its
  // slug.
  ASSERT_TRUE(catalog->apply_model_directory(
      R"({"data":[)"
      R"({"id":"v/Full-1","name":"Full","description":"kept raw","context_length":200000,)"
      R"("top_provider":{"max_completion_tokens":"64000"},"architecture":{"input_modalities":["text","image"]},)"
      R"("reasoning":{"supported_efforts":["low","high"]},"canonical_slug":"w/full-1-2025",)"
      R"("pricing":{"prompt":"0.000003","completion":0.000015,"overrides":[{"when":"long"}]}},)"
      R"({"id":"v/bare"},)"
      R"({"id":"v/odd","context_length":true,"top_provider":[64000],"architecture":{"input_modalities":"image"},)"
      R"("reasoning":{"supported_efforts":{"x":1}},"canonical_slug":"noslash",)"
      R"("pricing":{"prompt":"-0","completion":"abc","overrides":[]}},)"
      R"({"id":"v/priced-text","context_length":"1e3","pricing":"free"},)"
      R"({"id":"x-ai/Grok-4","context_length":1},)"
      R"({"id":"x-ai/grok-4","context_length":2,"canonical_slug":"x-ai/grok-4-0709"},)"
      R"({"id":"v/dup","context_length":3},)"
      R"({"id":"v/dup","context_length":4,"canonical_slug":"v/Full.1"}]})",
      kCurrentDirectoryLabel));
  const bj::value status = catalog->model_directory_snapshot();
  EXPECT_EQ(status.at("records").to_number<std::uint64_t>(), 8u);
  // Built from the snapshot, because the time is known only once the document has been applied. It
  // closes the pricing object and goes on with the entry's own source.
  const std::string tail = R"(,"currency":"USD","source":")" + directory_source_address() + R"(","asOf":)" +
                           common::json::to_string(status.at("updatedAt")) + R"(},"source":")" +
                           directory_source_address() + R"(")";
  // Joins head, prices, tail and efforts into the full expected text. Comparing whole texts pins
  // the order of members as well as their values.
  const auto entry = [&](std::string_view head, std::string_view pricing, std::string_view efforts) {
    return std::string(head) + R"(,"referencePricing":{)" + std::string(pricing) + tail + R"(,"efforts":)" +
           std::string(efforts) + R"(,"liveDirectory":true})";
  };
  // The output limit came as the text "64000", and the prices 0.000003 and 0.000015 become 3.0 and
  // 15.0.
  const std::string full = entry(
      R"({"id":"Full-1","provider":"v","context":200000.0,"input":200000.0,"output":64000.0,"vision":true)",
      R"("inputPerMillion":3.0,"outputPerMillion":15.0,"conditional":true)", R"(["low","high"])");
  const std::string bare = entry(R"({"id":"bare","provider":"v","context":null,"input":null,"output":null,"vision":false)",
                                 R"("inputPerMillion":null,"outputPerMillion":null,"conditional":false)", "null");
  // A context of true, an array for "top_provider" and the plain text "image" are read as unknown
  // or false. The price "-0" gives 0.0 without a sign, "abc" gives null, an empty "overrides" list
  // is not conditional, and the efforts are passed on even as an object.
  const std::string odd = entry(R"({"id":"odd","provider":"v","context":null,"input":null,"output":null,"vision":false)",
                                R"("inputPerMillion":0.0,"outputPerMillion":null,"conditional":false)", R"({"x":1})");
  // "1e3" is read as 1000.0. Prices given as a bare text still produce a pricing object, with
  // nulls in it.
  const std::string priced_text =
      entry(R"({"id":"priced-text","provider":"v","context":1000.0,"input":1000.0,"output":null,"vision":false)",
            R"("inputPerMillion":null,"outputPerMillion":null,"conditional":false)", "null");
  // The context is passed as text, since it is pasted into the expected JSON.
  const auto grok = [&](std::string_view id, std::string_view context) {
    return entry(R"({"id":")" + std::string(id) + R"(","provider":"x-ai","context":)" + std::string(context) +
                     R"(,"input":)" + std::string(context) + R"(,"output":null,"vision":false)",
                 R"("inputPerMillion":null,"outputPerMillion":null,"conditional":false)", "null");
  };
  const auto dup = [&](std::string_view context) {
    return entry(R"({"id":"dup","provider":"v","context":)" + std::string(context) + R"(,"input":)" +
                     std::string(context) + R"(,"output":null,"vision":false)",
                 R"("inputPerMillion":null,"outputPerMillion":null,"conditional":false)", "null");
  };
  // Keys starting with "openrouter/" match the ID letter for letter, so "Grok-4" and "grok-4" stay
  // apart and "v/full-1" is not found there. The shorter keys are normalised and go to the last
  // model that claims them, which is why "xai/grok-4" has a context of 2.0. "x-ai/grok-4" finds
  // nothing, because that vendor is filed as "xai", and a slug without a slash files no key.
  const std::pair<std::string, std::string> cases[] = {
      {"openrouter/v/Full-1", full},
      {"v/full-1", dup("4.0")},  // the later slug v/Full.1 takes the key over
      {"v/full-1-2025", full},   // the slug's vendor is ignored
      {"w/full-1-2025", "none"},
      {"openrouter/v/bare", bare},
      {"v/bare", bare},
      {"openrouter/v/odd", odd},
      {"v/odd", odd},
      {"v/noslash", "none"},
      {"openrouter/v/priced-text", priced_text},
      {"v/priced-text", priced_text},
      {"openrouter/x-ai/Grok-4", grok("Grok-4", "1.0")},
      {"openrouter/x-ai/grok-4", grok("grok-4", "2.0")},
      {"xai/grok-4", grok("grok-4", "2.0")},
      {"xai/grok-4-0709", grok("grok-4", "2.0")},
      {"x-ai/grok-4", "none"},
      {"openrouter/v/dup", dup("4.0")},
      {"v/dup", dup("4.0")},
      {"openrouter/v/full-1", "none"},
      {"openrouter/xai/grok-4", "none"},
      {"openrouter", "none"},
      {"", "none"},
  };
  for (const auto& [key, expected] : cases) {
    const SharedEntry found = catalog->directory_entry(key);
    EXPECT_EQ(found ? common::json::to_string(*found) : "none", expected) << key;
  }
  // The raw models stay as read, duplicates and all.
  const auto raw = catalog->live_directory_models();
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 8u);
  // The wrong types and the text "-0" are still there: entries are made from the raw model without
  // changing it.
  EXPECT_EQ(common::json::to_string(raw->at(2)),
            R"({"id":"v/odd","context_length":true,"top_provider":[64000],"architecture":{"input_modalities":"image"},)"
            R"("reasoning":{"supported_efforts":{"x":1}},"canonical_slug":"noslash",)"
            R"("pricing":{"prompt":"-0","completion":"abc","overrides":[]}})");
  EXPECT_EQ(common::json::to_string(raw->at(6)), R"({"id":"v/dup","context_length":3})");
}

// Readers on other threads while refreshes replace the directory: each sees
// one whole directory, and what it found stays as it was after the
// directory it came from is gone.
TEST(ModelDirectoryTest, LookupsDuringRefreshesSeeWholeDirectories) {
  auto catalog = empty_catalog();
  // In both documents the context, the price per million and the number of models are the same
  // number, 1 here and 2 in the next. A reader that mixed two directories would see them differ.
  const std::string one = R"({"data":[{"id":"v/m","context_length":1,"pricing":{"prompt":"0.000001"}}]})";
  const std::string two = R"({"data":[{"id":"v/m","context_length":2,"pricing":{"prompt":"0.000002"}},{"id":"v/n"}]})";
  ASSERT_TRUE(catalog->apply_model_directory(one, kCurrentDirectoryLabel));
  // Held through all the refreshes and compared with its own text at the end.
  const SharedEntry first = catalog->directory_entry("v/m");
  ASSERT_TRUE(first);
  const std::string first_text = common::json::to_string(*first);
  Provider provider;
  // The catalogue file has no entries, so the details for this provider can take theirs only from
  // the directory.
  provider.kind = "v";
  provider.protocol = "chat";
  provider.mode = "cloud";
  // With just an ID the other members get their defaults, so the record brings no window of its
  // own.
  const ModelInfo model = model_of_record(*model_info_from_json(bj::object{{"id", "m"}}));

  // Atomic because three readers and the refreshing thread all add to it; it is checked once they
  // are done.
  std::atomic<int> faults{0};
  const auto read = [&] {
    for (int i = 0; i < 300; ++i) {
      const SharedEntry entry = catalog->directory_entry("openrouter/v/m");
      const double context = entry ? entry->at("context").as_double() : 0;
      const double price = entry ? entry->at("referencePricing").at("inputPerMillion").as_double() : 0;
      if (context != price) ++faults;
      const bj::object details = catalog->resolve_model_details(provider, model);
      // Both members come from one entry, so they must agree even if a refresh lands in the middle
      // of the call.
      if (details.at("catalogContext") != details.at("referencePricing").at("inputPerMillion")) ++faults;
      const auto models = catalog->live_directory_models();
      // The first model's context equals the length of the list, which ties the content of the
      // copy to its size.
      if (!models || models->at(0).at("context_length").to_number<double>() != static_cast<double>(models->size())) {
        ++faults;
      }
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(read);
  // Alternates between the documents, starting with the second and ending with the first, while
  // the readers run.
  for (int i = 0; i < 100; ++i) {
    if (!catalog->apply_model_directory(i % 2 == 0 ? two : one, kCurrentDirectoryLabel)) ++faults;
  }
  // The readers use locals by reference, so they must end before the test does, and before the
  // count is read.
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(faults.load(), 0);
  // The entry outlived the directory it was found in, unchanged.
  EXPECT_EQ(common::json::to_string(*first), first_text);
}

TEST(ModelDirectoryTest, NormalisedKeys) {
  // The two bytes C3 A9 are neither letters nor digits, so both vanish into a single "-". The
  // literal is split before "b" because the hex escape would otherwise take that letter in.
  // Separators at either end leave nothing behind, so "--" gives an empty key.
  const std::pair<const char*, const char*> cases[] = {
      {"Claude-3.5-Sonnet", "claude-3-5-sonnet"}, {"GPT-4o:free", "gpt-4o-free"}, {"--", ""},
      {"a\xc3\xa9" "b", "a-b"},                      {"__x__y__", "x-y"},          {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_model_key(text), expected) << text;
}

TEST(ModelDirectoryTest, OneRefreshAtATime) {
  auto catalog = empty_catalog();
  auto first = catalog->try_refresh_permit();
  ASSERT_TRUE(first);
  // Refused while the first permit is held, without waiting for it.
  EXPECT_FALSE(catalog->try_refresh_permit());
  // Destroying the permit is what frees the flag, so the next attempt succeeds.
  first.reset();
  EXPECT_TRUE(catalog->try_refresh_permit());
}

Provider provider_of(std::string kind, std::string mode = "cloud") {
  Provider provider;
  provider.kind = std::move(kind);
  provider.mode = std::move(mode);
  return provider;
}

TEST(CatalogLookupTest, EachProviderKindTriesItsKeysInOrder) {
  // The member "n" names each entry, so a row can tell which of several similar ones was found.
  auto catalog = *load_model_catalog(
      R"({"entries":[{"provider":"anthropic","id":"Claude-Sonnet-4.5","n":"catalog exact"},)"
      R"({"provider":"xai","id":"grok-4","n":"xai catalog"},{"provider":"devin","id":"x-ai/Grok-4","n":"devin"},)"
      R"({"provider":"ollama","id":"llama3:latest","n":"ollama key"},)"
      R"({"provider":"meta","id":"meta/Llama3","openWeights":true,"context":8192,"n":"open A"},)"
      R"({"provider":"other","id":"llama3","openWeights":true,"context":8192,"n":"open B"},)"
      R"({"provider":"q","id":"qwen","openWeights":true,"context":1,"n":"q1"},)"
      R"({"provider":"r","id":"x/QWEN","openWeights":true,"context":2,"n":"q2"},)"
      R"({"provider":"s","id":"mistral","openWeights":true,"n":"only"}]})",
      R"({"entries":[{"provider":"t","id":"mistral","openWeights":true,"n":"override"}]})");
  struct Case {
    const char* kind;
    const char* mode;
    const char* model;
    const char* expected;
  };
  // Exact keys respect case, so the lower-case Claude ID finds nothing. For a local lmstudio the
  // open-weight entries are matched with case, the vendor prefix and the ":latest" tag left aside.
  // The two llama3 entries share the context 8192 and one is returned, while the qwen entries
  // differ, 1 against 2, and give none. Mistral finds the catalogue's entry and not the override,
  // and in cloud mode nothing is matched this way.
  const Case cases[] = {
      {"claude-code", "cloud", "Claude-Sonnet-4.5", "catalog exact"},
      {"claude-code", "cloud", "claude-sonnet-4.5", "none"},
      {"grok", "cloud", "grok-4", "xai catalog"},
      {"devin", "cloud", "x-ai/Grok-4", "devin"},
      {"ollama", "local", "llama3:latest", "ollama key"},
      {"lmstudio", "local", "LLAMA3:latest", "open B"},
      {"lmstudio", "local", "Qwen", "none"},
      {"lmstudio", "local", "Mistral", "only"},
      {"lmstudio", "cloud", "Mistral", "none"},
  };
  for (const Case& c : cases) {
    const SharedEntry found = lookup_catalog_entry(*catalog, provider_of(c.kind, c.mode), c.model);
    EXPECT_EQ(found ? std::string(found->at("n").as_string()) : "none", c.expected) << c.kind << " " << c.model;
  }

  // Applied over the same catalogue, so the next rows show which of the two is asked first.
  ASSERT_TRUE(catalog->apply_model_directory(
      R"({"data":[{"id":"anthropic/claude-sonnet-4.5","description":"d"},{"id":"x-ai/grok-4"},{"id":"anthropic/claude-sonnet-4"}]})",
      kCurrentDirectoryLabel));
  // The lower-case ID in the first row shows the directory entry winning over the catalogue's
  // "Claude-Sonnet-4.5", after "[1M]" is stripped. OpenRouter models need their exact ID, so
  // writing "4-5" for "4.5" finds nothing.
  const Case directory_cases[] = {
      {"claude-code", "cloud", "Claude-Sonnet-4.5[1M]", "claude-sonnet-4.5"},
      {"openrouter", "cloud", "anthropic/claude-sonnet-4", "claude-sonnet-4"},
      {"openrouter", "cloud", "anthropic/claude-sonnet-4-5", "none"},
      {"grok", "cloud", "grok-4", "grok-4"},
      {"devin", "cloud", "x-ai/Grok-4", "grok-4"},
  };
  for (const Case& c : directory_cases) {
    const SharedEntry found = lookup_catalog_entry(*catalog, provider_of(c.kind, c.mode), c.model);
    // Directory entries carry no "n", so these rows compare the ID.
    const bj::value* id = found ? found->as_object().if_contains("id") : nullptr;
    EXPECT_EQ(id ? std::string(id->as_string()) : "none", c.expected) << c.kind << " " << c.model;
  }
  // The suffix matches in either letter case and only at the very end. A text that is nothing but
  // the suffix becomes empty.
  EXPECT_EQ(strip_long_context_suffix("claude-x[1M]"), "claude-x");
  EXPECT_EQ(strip_long_context_suffix("[1m]"), "");
  EXPECT_EQ(strip_long_context_suffix("x[1m]y"), "x[1m]y");
}

}  // namespace
}  // namespace brackmoor::providers
