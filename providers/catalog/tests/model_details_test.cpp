// Model details over the catalogue, token costs and the capability
// inference of discovered models.
#include "providers/catalog/model_capabilities.h"
#include "providers/catalog/model_details.h"
#include "providers/catalog/model_readers.h"
#include "providers/catalog/token_costs.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"
#include "common/url/openrouter_base.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
using common::json::to_string;
using common::testing::parse;

// Every provider in these tests gets the same id and name, so a case differs by kind, protocol,
// mode, url and whatever it later sets on the returned value. The defaults give a cloud connection
// with an empty url.
Provider connection(std::string kind, std::string protocol, std::string mode = "cloud", std::string url = "") {
  Provider provider;
  provider.id = "p1";
  provider.name = "P";
  provider.kind = std::move(kind);
  provider.protocol = std::move(protocol);
  provider.mode = std::move(mode);
  provider.url = std::move(url);
  return provider;
}

// The url ends in two extra slashes on purpose. Price snapshots are still made for this
// connection, and their source reads base plus "/models", so the comparison with the official base
// must tolerate trailing slashes.
Provider official() {
  return connection("openrouter", "chat", "cloud", std::string(common::url::openrouter_api_base()) + "//");
}

// The parse result is dereferenced unchecked, so the text has to be a record that
// model_info_from_json accepts.
ModelInfo model_from(std::string_view text) { return model_of_record(*model_info_from_json(parse(text))); }

// Expects the entries as a complete JSON array, brackets included, because the text is pasted
// straight into the bundled document. The second document has no entries, so what a test finds
// comes from its own list. The load result is dereferenced unchecked.
std::shared_ptr<InstalledModelCatalog> catalog_with(std::string_view entries) {
  return *load_model_catalog(std::string(R"({"source":"bundled","entries":)") + std::string(entries) + "}",
                             R"({"entries":[]})");
}

// Copies members in the order of the requested keys, not the order in the details, so the expected
// text follows the key list. An absent key is skipped while a null one is printed, which lets a
// case tell the two apart.
std::string members(const bj::object& details, std::initializer_list<std::string_view> keys) {
  bj::object picked;
  for (std::string_view key : keys) {
    if (const bj::value* found = details.if_contains(key)) picked.emplace(key, *found);
  }
  return to_string(picked);
}

// Checks which source supplies the window when several could, and which text names that source. In
// these cases a manual override beats the catalogue (50000 against 400000 for gpt-x), and the
// catalogue beats a Claude Code model's own contextWindow (200000 against 1000).
TEST(ModelDetailsTest, TheWinnerAndItsSourceTexts) {
  auto catalog = catalog_with(
      R"([{"provider":"anthropic","id":"claude-x-1","context":200000,"output":64000,"vision":true,"source":"docs",)"
      R"("referencePricing":{"inputPerMillion":3}},{"provider":"openai","id":"gpt-x","context":400000},)"
      R"({"provider":"ollama","id":"qwen3:8b","context":131072}])");
  struct Case {
    const char* name;
    Provider provider;
    const char* model;
    const char* expected;
  };
  // The comparison is on serialized text, so the number kind counts too: 50000 stays an integer,
  // while a window reported by the provider comes out as 4096.0. For Ollama the model window
  // remains 131072 but the runtime window is 131072.0. With nothing known both windows are null
  // and capacityKnown is false, yet a capacitySource already on the record survives, even the
  // number 7.
  const Case cases[] = {
      {"manual override", connection("openai", "responses"), R"({"id":"gpt-x","contextOverride":50000})",
       R"({"modelContextWindow":50000,"modelCapacitySource":"Manual override","contextWindow":50000,)"
       R"("capacitySource":"Manual override","capacityKnown":true})"},
      {"own maximum", connection("openai", "responses"), R"({"id":"gpt-y","modelContextWindow":8192})",
       R"({"modelContextWindow":8192,"modelCapacitySource":"Reported model maximum","contextWindow":8192,)"
       R"("capacitySource":"Reported model maximum","capacityKnown":true})"},
      {"own maximum with its own text", connection("openai", "responses"),
       R"({"id":"gpt-y","modelContextWindow":8192,"modelCapacitySource":"Ollama model metadata"})",
       R"({"modelContextWindow":8192,"modelCapacitySource":"Ollama model metadata","contextWindow":8192,)"
       R"("capacitySource":"Ollama model metadata","capacityKnown":true})"},
      {"catalogue for a Claude Code model", connection("claude-code", "claude-native"),
       R"({"id":"sonnet","resolvedModel":"claude-x-1","contextWindow":1000})",
       R"({"modelContextWindow":200000,"modelCapacitySource":"Model information catalog","contextWindow":200000,)"
       R"("capacitySource":"Catalog for CLI-resolved model; runtime may differ","capacityKnown":true})"},
      {"nothing known", connection("openai", "responses"), R"({"id":"gpt-z"})",
       R"({"modelContextWindow":null,"modelCapacitySource":"Unknown model maximum","contextWindow":null,)"
       R"("capacitySource":"Reported by provider","capacityKnown":false})"},
      {"nothing known, own source kept", connection("openai", "responses"), R"({"id":"gpt-z","capacitySource":7})",
       R"({"modelContextWindow":null,"modelCapacitySource":"Unknown model maximum","contextWindow":null,)"
       R"("capacitySource":7,"capacityKnown":false})"},
      {"reported by provider", connection("openai", "responses"), R"({"id":"gpt-z","contextWindow":4096})",
       R"({"modelContextWindow":4096.0,"modelCapacitySource":"Reported by provider","contextWindow":4096.0,)"
       R"("capacitySource":"Reported by provider","capacityKnown":true})"},
      {"ollama from the catalogue", connection("ollama", "ollama", "local"), R"({"id":"qwen3:8b"})",
       R"({"modelContextWindow":131072,"modelCapacitySource":"Model information catalog","contextWindow":131072.0,)"
       R"("capacitySource":"Configured Ollama runtime","runtimeContextMode":"model","runtimeContextWindow":131072.0,)"
       R"("capacityKnown":true})"},
  };
  for (const Case& c : cases) {
    const bj::object details = resolve_catalog_details(*catalog, c.provider, model_from(c.model));
    // Keys a case doesn't produce drop out here, so the runtime members appear in the Ollama
    // expectation and in none of the others.
    EXPECT_EQ(members(details, {"modelContextWindow", "modelCapacitySource", "contextWindow", "capacitySource",
                                "runtimeContextMode", "runtimeContextWindow", "capacityKnown"}),
              c.expected)
        << c.name;
  }
  // The resolved name carries a "[1m]" suffix and still has to find the claude-x-1 entry. The
  // reference price keeps the entry's own members and gains the provider-qualified id and its
  // kind.
  const bj::object claude = resolve_catalog_details(*catalog, connection("claude-code", "claude-native"),
                                                    model_from(R"({"id":"sonnet","resolvedModel":"claude-x-1[1m]"})"));
  EXPECT_EQ(members(claude, {"referencePricing", "catalogContext", "catalogOutput", "capacityReference",
                             "maxOutputTokens", "vision"}),
            R"({"referencePricing":{"inputPerMillion":3,"catalogModelId":"anthropic/claude-x-1","kind":"reference-api"},)"
            R"("catalogContext":200000,"catalogOutput":64000,"capacityReference":"docs","maxOutputTokens":64000,)"
            R"("vision":true})");
}

// Checks how the connection's runtime settings and the model maximum of 131072 combine into the
// window that is reported.
TEST(ModelDetailsTest, TheOllamaRuntimeWindow) {
  auto catalog = catalog_with(R"([{"provider":"ollama","id":"m","context":131072}])");
  struct Case {
    const char* extra;
    const char* mode;
    double window;
  };
  // A runtimeContext of 8192 switches to manual without a mode being given, but 32768 alone leaves
  // the mode at "model". That same 32768 is the window when manual mode is set without a number. A
  // manual 500000 is cut to the model's 131072.
  const Case cases[] = {
      {R"({})", "model", 131072},
      {R"({"runtimeContext":8192})", "manual", 8192},
      {R"({"runtimeContext":32768})", "model", 131072},
      {R"({"runtimeContextMode":"manual"})", "manual", 32768},
      {R"({"runtimeContextMode":"manual","runtimeContext":500000})", "manual", 131072},
  };
  for (const Case& c : cases) {
    Provider provider = connection("ollama", "ollama", "local");
    // The settings travel in the provider's extra object, not in the model record, which is the
    // same for each case.
    provider.extra = parse(c.extra).as_object();
    const bj::object details = resolve_catalog_details(*catalog, provider, model_from(R"({"id":"m"})"));
    EXPECT_EQ(details.at("runtimeContextMode").as_string(), c.mode) << c.extra;
    // as_double throws on an integer value, so this also requires the window to be stored as a
    // double.
    EXPECT_EQ(details.at("contextWindow").as_double(), c.window) << c.extra;
  }
}

// A snapshot is made when prompt and completion prices are usable and no other charge could alter
// the bill. One doubtful member refuses the whole snapshot instead of being dropped from it.
TEST(TokenCostsTest, SnapshotsOnlyForPlainListedPricesOfTheOfficialConnection) {
  struct Case {
    const char* pricing;
    bool made;
  };
  // Further charges are accepted when they are zero, as text or as number, and overrides when the
  // list is empty. A charge of "0.01", a null, a word such as "free", an unreadable cache price, a
  // negative prompt price or an absent completion price each lead to no snapshot.
  const Case cases[] = {
      {R"({"prompt":"0.000003","completion":"0.000015"})", true},
      {R"({"prompt":"0.000003","completion":"0.000015","web_search":"0","request":0,"overrides":[]})", true},
      {R"({"prompt":"0.000003","completion":"0.000015","web_search":"0.01"})", false},
      {R"({"prompt":"0.000003","completion":"0.000015","image":null})", false},
      {R"({"prompt":"0.000003","completion":"0.000015","request":"free"})", false},
      {R"({"prompt":"0.000003","completion":"0.000015","overrides":[{}]})", false},
      {R"({"prompt":"0.000003","completion":"0.000015","input_cache_read":"x"})", false},
      {R"({"prompt":"-1","completion":"0.000015"})", false},
      {R"({"prompt":"0.000003"})", false},
  };
  for (const Case& c : cases) {
    const bj::value entry = parse(std::string(R"({"id":"v/m1","pricing":)") + c.pricing + "}");
    EXPECT_EQ(openrouter_model_pricing(entry, official()).has_value(), c.made) << c.pricing;
  }
  const bj::value entry = parse(R"({"id":"v/m1","pricing":{"prompt":"0.000003","completion":"0.000015"}})");
  const auto snapshot = openrouter_model_pricing(entry, official());
  ASSERT_TRUE(snapshot);
  const bj::object& rates = snapshot->at("rates").as_object();
  // Exact equality is intended: the price text has to convert to the same double as the literal,
  // with no scaling to a per-million rate on the way.
  EXPECT_EQ(rates.at("input").as_double(), 0.000003);
  EXPECT_EQ(rates.at("output").as_double(), 0.000015);
  // Unlisted cache prices are present as null, not left out and not zero. The estimate depends on
  // that difference, since cached tokens without a rate can't be priced.
  EXPECT_TRUE(rates.at("cacheRead").is_null());
  EXPECT_TRUE(rates.at("cacheWrite").is_null());
  EXPECT_EQ(snapshot->at("source").as_string(), std::string(common::url::openrouter_api_base()) + "/models");
  // Each of these two calls spoils one condition of the official connection: first the mode with
  // the url kept, then the url with the mode kept. Either is enough to refuse the snapshot.
  EXPECT_FALSE(openrouter_model_pricing(entry, connection("openrouter", "chat", "local", official().url)));
  EXPECT_FALSE(openrouter_model_pricing(entry, connection("openrouter", "chat", "cloud", "https://example.com/api/v1")));
}

// Covers the order of the two price sources: a usable cost in the usage is taken as it is,
// otherwise tokens are multiplied by the model's snapshot rates, and where the counts leave the
// amount uncertain the answer is null.
TEST(TokenCostsTest, ReportedCostsWinAndEstimatesFollowTheFormula) {
  const bj::value entry = parse(
      R"({"id":"v/m1","pricing":{"prompt":0.000003,"completion":0.000015,"input_cache_read":0.0000003}})");
  const bj::value plain = parse(R"({"id":"v/m1","pricing":{"prompt":0.000003,"completion":0.000015}})");
  // Stores the snapshot in the model's record, which is where pricing looks for the rates. The
  // listed entry must be one that yields a snapshot, as the result is dereferenced unchecked.
  auto model_with = [](const bj::value& listed) {
    ModelInfo model = model_from(R"({"id":"v/m1"})");
    model.record["pricing"] = *openrouter_model_pricing(listed, official());
    return model;
  };
  const ModelInfo cached = model_with(entry);
  const ModelInfo uncached = model_with(plain);
  // Maps a null answer to -1, an amount no priced usage here has, so a missing price fails the
  // comparison instead of throwing.
  auto amount = [](const bj::value& priced) { return priced.is_null() ? -1.0 : priced.at("amountUsd").as_double(); };

  // Zero is a valid reported cost. It must not be mistaken for an absent one and sent on to the
  // estimate.
  const bj::value reported = price_token_usage(official(), cached, parse(R"({"cost":0})"), false);
  EXPECT_EQ(reported.at("kind").as_string(), "provider-reported");
  EXPECT_EQ(amount(reported), 0.0);
  EXPECT_EQ(reported.at("source").as_string(), std::string(common::url::openrouter_api_base()) + "/chat/completions");

  // The negative cost is rejected, so the rates apply. Cached tokens are part of the prompt count
  // and are charged at their own rate: 700 x 0.000003 + 300 x 0.0000003 + 200 x 0.000015 = 0.0021
  // + 0.00009 + 0.003 = 0.00519.
  const bj::value estimate = price_token_usage(
      official(), cached,
      parse(R"({"cost":-0.01,"prompt_tokens":1000,"completion_tokens":200,"prompt_tokens_details":{"cached_tokens":300}})"),
      false);
  EXPECT_NEAR(amount(estimate), 0.00519, 1e-12);
  EXPECT_EQ(estimate.at("kind").as_string(), "token-rate-estimate");
  EXPECT_TRUE(estimate.at("estimated").as_bool());
  // A cost given as text isn't taken as reported, even though "0.5" would read as a number. The
  // estimate is 1000 x 0.000003 + 200 x 0.000015 = 0.006.
  EXPECT_NEAR(amount(price_token_usage(official(), uncached,
                                       parse(R"({"cost":"0.5","prompt_tokens":1000,"completion_tokens":200})"), false)),
              0.006, 1e-12);
  struct Case {
    const char* name;
    const ModelInfo* model;
    const char* usage;
  };
  // In the first case 300 read plus 800 written makes 1100 tokens, more than the 1000 of the
  // prompt. The second has a cache rate but no count saying how many tokens it applies to, and the
  // third has the count but no rate. In the last, 10.5 is not a whole number of tokens.
  const Case nulls[] = {
      {"cached plus written above the prompt", &cached,
       R"({"prompt_tokens":1000,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":300},"cache_creation_input_tokens":800})"},
      {"a cache rate without a cached count", &cached, R"({"prompt_tokens":1000,"completion_tokens":200})"},
      {"cached tokens without a cache rate", &uncached,
       R"({"prompt_tokens":1000,"completion_tokens":200,"cache_read_input_tokens":300})"},
      {"no prompt count", &uncached, R"({"prompt_tokens":10.5,"completion_tokens":200})"},
  };
  for (const Case& c : nulls) EXPECT_TRUE(price_token_usage(official(), *c.model, parse(c.usage), false).is_null()) << c.name;
  // The fractional prompt_tokens is passed over and input_tokens supplies the count of 10, so an
  // unusable first name doesn't end the search. A null answer would give -1 and fail the
  // comparison.
  EXPECT_GT(amount(price_token_usage(official(), uncached,
                                     parse(R"({"prompt_tokens":10.5,"input_tokens":10,"completion_tokens":2})"), false)),
            0);
  // With the last argument true, even a reported cost of 1 gives no price.
  EXPECT_TRUE(price_token_usage(official(), cached, parse(R"({"cost":1})"), true).is_null());
  // The protocol alone rules out pricing: the connection is otherwise the official one and the
  // usage reports a cost.
  Provider codex = official();
  codex.protocol = "codex";
  EXPECT_TRUE(price_token_usage(codex, cached, parse(R"({"cost":1})"), false).is_null());
  ModelInfo other = cached;
  other.id = "v/m2";
  EXPECT_TRUE(price_token_usage(official(), other, parse(R"({"prompt_tokens":1,"completion_tokens":1})"), false).is_null());
}

// Joins the list and its source with one space, so an empty source leaves a trailing space and "[]
// " means no efforts and no source. Both members must exist, because at throws when one is absent.
std::string effort_text(const bj::object& details) {
  return to_string(details.at("efforts")) + " " + std::string(details.at("effortSource").as_string());
}

// Checks where the efforts come from: the catalogue, the provider's own lists, or a rule on the
// model id, together with the source text for each.
TEST(ModelCapabilitiesTest, EffortsAndTheirSources) {
  // The entry has an empty efforts list, which is a statement and not a gap: the answer is still
  // empty, but it names the documentation as its source.
  auto catalog = catalog_with(R"([{"provider":"anthropic","id":"claude-plain","efforts":[]}])");
  struct Case {
    Provider provider;
    const char* entry;
    const char* expected;
  };
  // The id rules are strict about case and about where the family name ends: gpt-5.1 matches,
  // gpt-50, o3mini and GPT-5 don't. A provider prefix is accepted for Claude but not for OpenAI.
  // Reported lists keep known lowercase names once, so High, low, low, auto becomes low.
  // supportedReasoningEfforts wins over supported_efforts, and its bare string is skipped while
  // the object counts. On the official connection both lists merge in order of appearance, high
  // then low, in place of the four defaults. The last kind ignores reported efforts.
  const Case cases[] = {
      {connection("openai", "responses"), R"({"id":"gpt-5.1"})", R"(["low","medium","high"] OpenAI model family)"},
      {connection("openai", "responses"), R"({"id":"o3-mini"})", R"(["low","medium","high"] OpenAI model family)"},
      {connection("openai", "responses"), R"({"id":"o3mini"})", "[] "},
      {connection("openai", "responses"), R"({"id":"gpt-50"})", "[] "},
      {connection("openai", "responses"), R"({"id":"GPT-5"})", "[] "},
      {connection("openai", "responses"), R"({"id":"openai/gpt-5"})", "[] "},
      {connection("anthropic", "anthropic"), R"({"id":"anthropic/claude-sonnet-4-6"})",
       R"(["low","medium","high"] Claude adaptive thinking)"},
      {connection("anthropic", "anthropic"), R"({"id":"claude-haiku-4-6"})", "[] "},
      {connection("anthropic", "anthropic"), R"({"id":"claude-plain"})", "[] Official model documentation"},
      {connection("x", "chat"), R"({"id":"m","supported_efforts":["High","low","low","auto"]})",
       R"(["low"] Reported by provider)"},
      {connection("x", "chat"),
       R"({"id":"m","supportedReasoningEfforts":["low",{"reasoningEffort":"high"}],"supported_efforts":["max"]})",
       R"(["high"] Reported by provider)"},
      {official(), R"({"id":"m","supported_parameters":["reasoning","tools"]})",
       R"(["none","low","medium","high"] OpenRouter reasoning capability)"},
      {official(), R"({"id":"m","supported_efforts":["high"],"supported_parameters":["reasoning"],)"
                   R"("reasoning":{"supported_efforts":["low","high"]}})",
       R"(["high","low"] OpenRouter reasoning capability)"},
      {connection("zeredazad", "chat"), R"({"id":"m","supported_efforts":["low"]})", "[] "},
  };
  for (const Case& c : cases) {
    auto details = describe_discovered_model(*catalog, c.provider, parse(c.entry));
    ASSERT_TRUE(details) << c.entry;
    EXPECT_EQ(effort_text(*details), c.expected) << c.entry;
  }
}

// Each case looks at one member of the description, mostly at which of several fields supplies it
// and what makes a field be passed over.
TEST(ModelCapabilitiesTest, IdsNamesLimitsToolsAndVision) {
  auto catalog = catalog_with("[]");
  // Longer than the 500 characters a name may keep, so the cut is visible in the expected text.
  const std::string long_name(600, 'n');
  // The entry and the expected text are std::string because some are assembled at run time; a
  // const char* into such a temporary would dangle once the array is built.
  struct Case {
    Provider provider;
    std::string entry;
    const char* keys;
    std::string expected;
  };
  // A context_length of 0 falls through to contextWindow, and one given as text is not converted,
  // leaving null. An empty displayName gives way to name, and an id with a line break gives way to
  // model. An empty default_effort, by contrast, counts as an answer and hides the "high" beside
  // it. A parameter list without tools means false, not unknown. Top-level inputModalities
  // outranks the list under architecture, so vision is false there.
  const Case cases[] = {
      {connection("x", "chat"), R"({"id":"m","context_length":0,"contextWindow":8192})", "contextWindow",
       R"({"contextWindow":8192})"},
      {connection("x", "chat"), R"({"id":"m","context_length":"8192"})", "contextWindow", R"({"contextWindow":null})"},
      {connection("x", "chat"), R"({"id":"m","max_input_tokens":1.5e5})", "modelContextWindow",
       R"({"modelContextWindow":150000.0})"},
      {connection("x", "chat"), R"({"id":"m","displayName":")" + long_name + R"("})", "name",
       R"({"name":")" + std::string(500, 'n') + R"("})"},
      {connection("x", "chat"), R"({"id":"m","displayName":"","name":"Model"})", "name", R"({"name":"Model"})"},
      {connection("x", "chat"), R"({"id":"a\nb","model":"good"})", "id", R"({"id":"good"})"},
      {connection("x", "chat"), R"({"id":"m","supported_parameters":["temperature"]})", "tools", R"({"tools":false})"},
      {connection("x", "chat"),
       R"({"id":"m","inputModalities":["text"],"architecture":{"input_modalities":["text","image"]}})", "vision",
       R"({"vision":false})"},
      {connection("zeredazad", "chat"), R"({"id":"m","supported_parameters":["response_format"]})", "structuredOutputs",
       R"({"structuredOutputs":true})"},
      {connection("x", "chat"), R"({"id":"m","reasoning":{"default_effort":""},"defaultReasoningEffort":"high"})",
       "defaultEffort", R"({"defaultEffort":""})"},
  };
  for (const Case& c : cases) {
    auto details = describe_discovered_model(*catalog, c.provider, parse(c.entry));
    ASSERT_TRUE(details) << c.entry;
    // The entry is shortened in the failure message because one of them holds the 600-character
    // name.
    EXPECT_EQ(members(*details, {c.keys}), c.expected) << c.entry.substr(0, 80);
  }
  // A bare JSON string is refused even though it could pass for an id; the entry has to be an
  // object.
  auto bare = describe_discovered_model(*catalog, connection("x", "chat"), parse(R"("m")"));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text(), "Provider returned an invalid model ID.");
  auto plain = describe_discovered_model(*catalog, connection("openai", "responses"), parse(R"({"id":"gpt-5.1"})"));
  // With no modalities reported and no catalogue entry, vision is left out altogether, so a reader
  // can tell unknown from false.
  EXPECT_FALSE(plain->contains("vision"));
  // The details decide the source: with no window anywhere it is unknown.
  EXPECT_EQ(plain->at("modelCapacitySource").as_string(), "Unknown model maximum");
  // Knowing a model's efforts from its family doesn't select a default; the member is present but
  // empty.
  EXPECT_EQ(plain->at("defaultEffort").as_string(), "");
}

// The catalogue has no entry called sonnet, so the context can be found only through the resolved
// model name.
TEST(ModelCapabilitiesTest, ClaudeRecordsAreDescribedUnderTheirResolvedModel) {
  auto catalog = catalog_with(R"([{"provider":"anthropic","id":"claude-x-1","context":200000}])");
  // The context window and the CLI version are left empty to show that they are written as null
  // instead of being dropped.
  ClaudeModel record{.id = "sonnet", .wire_id = "sonnet", .resolved_model = "claude-x-1", .name = "Sonnet 4",
                     .description = "", .efforts = {"high"}, .tools = true, .vision = true, .context_window = {},
                     .cli_version = {}, .native_capabilities = parse(R"({"supportsEffort":true})")};
  EXPECT_EQ(to_string(claude_model_json(record)),
            R"({"id":"sonnet","wireId":"sonnet","resolvedModel":"claude-x-1","name":"Sonnet 4","description":"",)"
            R"("efforts":["high"],"tools":true,"vision":true,"contextWindow":null,"cliVersion":null,)"
            R"("nativeCapabilities":{"supportsEffort":true}})");
  auto described = describe_claude_models({record}, *catalog, connection("claude-code", "claude-native"));
  ASSERT_TRUE(described);
  const bj::object& details = described->at(0);
  // The member order is part of the result, so the keys are collected in sequence. Checking just
  // the start leaves room for further details after catalogContext.
  std::string order;
  for (const auto& member : details) order += std::string(member.key()) + ",";
  EXPECT_TRUE(order.starts_with("id,name,efforts,contextWindow,tools,wireId,resolvedModel,description,vision,cliVersion,"
                                "nativeCapabilities,catalogContext"))
      << order;
  // to_number accepts integer and floating values alike, so this line checks the amount and leaves
  // the number kind open.
  EXPECT_EQ(details.at("catalogContext").to_number<double>(), 200000);
}

// The whole answers a directory model gives: its details on the official
// connection, for Claude Code under the model it resolves to, and as
// discovery lists it, each asked twice with the same answer.
TEST(ModelDetailsTest, DirectoryModelsAreDescribedWholeAndAlike) {
  // The bundled context of 100 and source "docs" are set to differ from the directory's values, so
  // the expected texts show that the directory's 300000 and its address replace them.
  auto catalog = catalog_with(R"([{"provider":"anthropic","id":"claude-x-1","context":100,"source":"docs"}])");
  // The same text serves twice: as an entry in the directory and, further down, as the record that
  // discovery describes.
  const std::string model =
      R"({"id":"v/m1","name":"Model One","context_length":200000,"top_provider":{"max_completion_tokens":64000},)"
      R"("architecture":{"input_modalities":["text","image"]},"supported_parameters":["tools","reasoning"],)"
      R"("pricing":{"prompt":"0.000003","completion":"0.000015"}})";
  // The second entry gives its context as text and still yields 300000.0, unlike a context_length
  // given as text in a discovered record. Its price lists a zero prompt and no completion, which
  // must become 0.0 and null per million.
  ASSERT_TRUE(catalog->apply_model_directory(
      R"({"data":[)" + model + R"(,{"id":"anthropic/claude-x-1","context_length":"300000","pricing":{"prompt":0}}]})",
      kCurrentDirectoryLabel));
  const std::string source = std::string(common::url::openrouter_api_base()) + "/models";
  // Serialized as JSON, the value brings its own quotes if it is a string, which is why {asOf}
  // stands unquoted in the expected texts while {source} has quotes around it.
  const std::string as_of = to_string(catalog->model_directory_snapshot().at("updatedAt"));
  const auto expand = [&](std::string text) {
    for (const auto& [token, value] : {std::pair<std::string, std::string>{"{source}", source}, {"{asOf}", as_of}}) {
      // The search resumes behind the inserted value, so replaced text is not scanned again for
      // the same token and the loop ends even if a value contained it.
      for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
        text.replace(at, token.size(), value);
      }
    }
    return text;
  };
  // The per-million prices come from the per-token ones: 0.000003 x 1000000 = 3.0 and 0.000015 x
  // 1000000 = 15.0. The name is the record's own "M", not the directory's "Model One".
  const std::string details = expand(
      R"({"id":"v/m1","name":"M","efforts":[],"contextWindow":200000.0,"tools":true,)"
      R"("referencePricing":{"inputPerMillion":3.0,"outputPerMillion":15.0,)"
      R"("conditional":false,"currency":"USD","source":"{source}","asOf":{asOf},"catalogModelId":"v/m1",)"
      R"("kind":"catalog-api"},"catalogContext":200000.0,"catalogInput":200000.0,"catalogOutput":64000.0,)"
      R"("capacityReference":"{source}","maxOutputTokens":64000.0,"vision":true,"modelContextWindow":200000.0,)"
      R"("modelCapacitySource":"Model information catalog","capacitySource":"Bundled catalog","capacityKnown":true})");
  // The price kind is reference-api here, as the model was reached by its resolved name on a
  // Claude Code connection, where the official connection gives catalog-api.
  const std::string claude = expand(
      R"({"id":"sonnet","name":"","efforts":[],"contextWindow":300000.0,"tools":true,"resolvedModel":"claude-x-1",)"
      R"("referencePricing":{"inputPerMillion":0.0,)"
      R"("outputPerMillion":null,"conditional":false,"currency":"USD","source":"{source}","asOf":{asOf},)"
      R"("catalogModelId":"anthropic/claude-x-1","kind":"reference-api"},"catalogContext":300000.0,)"
      R"("catalogInput":300000.0,"catalogOutput":null,"capacityReference":"{source}","maxOutputTokens":null,)"
      R"("vision":false,"modelContextWindow":300000.0,"modelCapacitySource":"Model information catalog",)"
      R"("capacitySource":"Catalog for CLI-resolved model; runtime may differ","capacityKnown":true})");
  // maxOutputTokens is the integer 64000 taken from the entry itself, while catalogOutput from the
  // directory is 64000.0. The {retrievedAt} token isn't known to expand and stays in place for the
  // loop below.
  const std::string listed_model = expand(
      R"({"id":"v/m1","name":"Model One","efforts":["none","low","medium","high"],"contextWindow":200000.0,)"
      R"("tools":true,"modelContextWindow":200000.0,"modelCapacitySource":"Model information catalog",)"
      R"("effortSource":"OpenRouter reasoning capability","defaultEffort":"","maxOutputTokens":64000,"vision":true,)"
      R"("pricing":{"schema":1,"providerKind":"openrouter","modelId":"v/m1","currency":"USD","unit":"token",)"
      R"("source":"{source}","documentation":"https://openrouter.ai/docs/guides/overview/models",)"
      R"("retrievedAt":{retrievedAt},"rates":{"input":3e-6,"output":0.000015,"cacheRead":null,"cacheWrite":null},)"
      R"("basis":"default-model-rate"},"referencePricing":{"inputPerMillion":3.0,"outputPerMillion":15.0,)"
      R"("conditional":false,"currency":"USD","source":"{source}","asOf":{asOf},"catalogModelId":"v/m1",)"
      R"("kind":"catalog-api"},"catalogContext":200000.0,"catalogInput":200000.0,"catalogOutput":64000.0,)"
      R"("capacityReference":"{source}","capacitySource":"Bundled catalog","capacityKnown":true})");
  // The second round would expose a description that alters the catalogue or depends on an earlier
  // call.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(to_string(resolve_catalog_details(*catalog, official(), model_from(R"({"id":"v/m1","name":"M"})"))),
              details);
    EXPECT_EQ(to_string(resolve_catalog_details(*catalog, connection("claude-code", "claude-native"),
                                                model_from(R"({"id":"sonnet","resolvedModel":"claude-x-1"})"))),
              claude);
    auto listed = describe_discovered_model(*catalog, official(), parse(model));
    ASSERT_TRUE(listed);
    // A fresh copy per round keeps the placeholder in listed_model, since each answer may carry
    // its own time.
    std::string expected = listed_model;
    // The time is taken from the answer under test, so its value isn't checked, just its place in
    // the text. 13 is the length of "{retrievedAt}" and has to change with the token.
    expected.replace(expected.find("{retrievedAt}"), 13, to_string(listed->at("pricing").at("retrievedAt")));
    EXPECT_EQ(to_string(*listed), expected) << round;
  }
}

}  // namespace
}  // namespace brackmoor::providers
