/*
 * Checks how a submitted provider is turned into a stored record and how stored records are read
 * later. provider_from_json gets the data directory, a workspace to look the id up in, and the
 * submission; a known id edits a copy of that record, anything else builds a new one from the
 * kind's defaults. Successful results are compared mainly as written JSON, refusals by their
 * message. The last tests cover helpers for finished records: the context mode implied by older
 * ones and the recognition of the official OpenRouter connection.
 */
#include "app-core/mutate_providers/provider_records.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <regex>

namespace brackmoor::core {
namespace {

namespace json = common::json;

// Shows up in the expected texts just for the codex row, as its codexHome /data/brackmoor/codex.
const std::filesystem::path kDataDir = "/data/brackmoor";

using common::testing::parse;

/// A workspace with one stored provider "s1" saved before the context mode
/// existed (a custom limit only), a protected key and a member of its own.
WorkspaceState stored_workspace() {
  WorkspaceState workspace;
  auto provider = provider_from_value(parse(
      R"({"id":"s1","kind":"ollama","protocol":"ollama","mode":"local","name":"Home","url":"http://localhost:11434",)"
      R"("command":"","models":[{"id":"m1","name":"M1","efforts":[],"tools":true}],)"
      R"("runtimeContext":4096,"encryptedKey":"ENC","custom":1})"));
  // A throw, because the ASSERT macros need a function returning void. A broken fixture then fails
  // the test instead of letting it run on an empty workspace.
  if (!provider) throw std::runtime_error("stored provider does not read");
  workspace.providers.push_back(std::move(*provider));
  return workspace;
}

/// The provider's written form; a new provider's random id is checked and
/// written as "new".
std::string written(const Provider& provider, bool is_new) {
  bj::object object = provider_to_value(provider);
  if (is_new) {
    // Requires a version 4 UUID in lower case: the 4 and one of 8, 9, a or b stand at fixed
    // places.
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(provider.id, uuid)) << provider.id;
    // Replaces the value in place, so "id" stays the first member and the texts remain comparable.
    object["id"] = "new";
  }
  return json::to_string(object);
}

TEST(ProviderFromJson, BuildsCheckedProviders) {
  struct Case {
    const char* submission;
    const char* expected;  ///< written form after "id"
  };
  const Case cases[] = {
      {R"({"kind":"ollama"})",
       R"({"kind":"ollama","protocol":"ollama","mode":"local","name":"Ollama","url":"http://localhost:11434",)"
       R"("command":"","models":[],"runtimeContextMode":"model","runtimeContext":32768})"},
      {R"({"kind":"ollama","runtimeContext":4096})",
       R"({"kind":"ollama","protocol":"ollama","mode":"local","name":"Ollama","url":"http://localhost:11434",)"
       R"("command":"","models":[],"runtimeContextMode":"manual","runtimeContext":4096})"},
      {R"({"kind":"ollama","runtimeContext":32768})",
       R"({"kind":"ollama","protocol":"ollama","mode":"local","name":"Ollama","url":"http://localhost:11434",)"
       R"("command":"","models":[],"runtimeContextMode":"model","runtimeContext":32768})"},
      {R"({"kind":"lmstudio","runtimeContextMode":"manual","runtimeContext":2048.0,"name":"  Box  ","command":" lms "})",
       R"({"kind":"lmstudio","protocol":"chat","mode":"local","name":"Box","url":"http://localhost:1234/v1",)"
       R"("command":"lms","models":[],"runtimeContextMode":"manual","runtimeContext":2048})"},
      {R"({"kind":"compatible","runtimeContext":1048576,"url":"  HTTP://LocalHost:8000/V1/ ","name":""})",
       R"({"kind":"compatible","protocol":"chat","mode":"local","name":"OpenAI compatible","url":"http://localhost:8000/V1",)"
       R"("command":"","models":[],"runtimeContextMode":"manual","runtimeContext":1048576})"},
      {R"({"kind":"openai","url":"   ","models":[{"id":"ignored"}],"runtimeContextMode":"manual"})",
       R"({"kind":"openai","protocol":"responses","mode":"cloud","name":"OpenAI API","url":"https://api.openai.com/v1",)"
       R"("command":"","models":[],"runtimeContextMode":"manual","runtimeContext":32768})"},
      {R"({"kind":"codex","url":"not a url at all"})",
       R"({"kind":"codex","protocol":"codex","mode":"cloud","name":"Codex App Server","url":"not a url at all",)"
       R"("command":"","models":[],"runtimeContextMode":"model","runtimeContext":32768,"codexHome":"/data/brackmoor/codex"})"},
      {R"({"kind":"claude-code"})",
       R"({"kind":"claude-code","protocol":"claude-native","mode":"cloud","name":"Claude Code","url":"",)"
       R"("command":"","models":[],"runtimeContextMode":"model","runtimeContext":32768})"},
      {R"({"kind":"devin","url":"ftp://anything?x"})",
       R"({"kind":"devin","protocol":"devin-acp","mode":"cloud","name":"Devin CLI","url":"ftp://anything?x",)"
       R"("command":"","models":[],"runtimeContextMode":"model","runtimeContext":32768})"},
      // An id that names no stored provider starts a new one.
      {R"({"kind":"zeredazad","id":"nope"})",
       R"({"kind":"zeredazad","protocol":"chat","mode":"local","name":"Zeredazad","url":"http://127.0.0.1:10100/inference/v1",)"
       R"("command":"","models":[],"runtimeContextMode":"model","runtimeContext":32768})"},
  };
  const WorkspaceState workspace = stored_workspace();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.submission);
    auto provider = provider_from_json(kDataDir, workspace, parse(c.submission));
    ASSERT_TRUE(provider) << provider.error().display();
    // Skips the opening brace of the expected text so that the id can be put in front.
    EXPECT_EQ(written(*provider, true), std::string(R"({"id":"new",)") + (c.expected + 1));
  }
}

TEST(ProviderFromJson, EditingKeepsTheStoredRecord) {
  const WorkspaceState workspace = stored_workspace();
  // A limit of 0 counts as not given, so the stored 4096 stays instead of the 0 being refused as
  // too small. Because 4096 differs from the default 32768, the mode derived from the old record
  // is "manual".
  auto edited = provider_from_json(kDataDir, workspace, parse(R"({"id":"s1","kind":"openai","runtimeContext":0})"));
  ASSERT_TRUE(edited) << edited.error().display();
  // The kind changes, the stored limit, models, key and own members stay,
  // and the mode the old record implied is written after them.
  EXPECT_EQ(written(*edited, false),
            R"({"id":"s1","kind":"openai","protocol":"responses","mode":"cloud","name":"OpenAI API",)"
            R"("url":"https://api.openai.com/v1","command":"","models":[{"id":"m1","name":"M1","efforts":[],)"
            R"("contextWindow":null,"tools":true}],"runtimeContext":4096,"encryptedKey":"ENC","custom":1,)"
            R"("runtimeContextMode":"manual"})");

  auto renamed = provider_from_json(
      kDataDir, workspace, parse(R"({"id":"s1","kind":"ollama","name":"Den","runtimeContextMode":"model"})"));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "Den");
  EXPECT_EQ(renamed->extra.at("runtimeContextMode"), bj::value("model"));
  // Choosing the mode "model" does not discard the custom limit; it stays in the record at 4096.
  EXPECT_EQ(renamed->extra.at("runtimeContext"), bj::value(4096));
}

TEST(ProviderFromJson, RefusesFaultySubmissions) {
  const std::string base_url = "Use an HTTP(S) API base URL without credentials or query parameters.";
  const std::string limit = "Local context must be 2048\u20131048576 tokens.";
  const std::string mode = "Choose full model context or a custom working limit.";
  const std::string name = "Provider name is required (maximum 80 characters).";
  struct Case {
    std::string submission;
    std::string error;
  };
  // A name of blanks is refused, while an empty one took the default above. The mode is checked
  // before the limit, as the row with both faults shows, and the limit is checked for a cloud kind
  // too. Both range ends are tested one step outside, at 2047 and 1048577.
  const std::vector<Case> cases = {
      {R"({"kind":"OpenAI"})", "Unknown provider type."},
      {R"({"name":"x"})", "Unknown provider type."},
      {R"({"kind":5})", "Unknown provider type."},
      {R"({"kind":"ollama","name":"   "})", name},
      {R"({"kind":"ollama","name":")" + std::string(81, 'n') + "\"}", name},
      {R"({"kind":"ollama","runtimeContextMode":"Model"})", mode},
      {R"({"kind":"ollama","runtimeContextMode":"Model","runtimeContext":1})", mode},
      {R"({"kind":"ollama","runtimeContext":2047})", limit},
      {R"({"kind":"ollama","runtimeContext":1048577})", limit},
      {R"({"kind":"ollama","runtimeContext":4096.5})", limit},
      {R"({"kind":"openai","runtimeContext":-4096})", limit},
      {R"({"kind":"openai","url":"http://api.example.test/v1"})", "Cloud API connections require HTTPS."},
      {R"({"kind":"compatible","url":"http://user:pw@host/v1"})", base_url},
      {R"({"kind":"compatible","url":"http://host/v1?x=1"})", base_url},
      {R"({"kind":"compatible","url":"http://host/v1#top"})", base_url},
      {R"({"kind":"compatible","url":"http://host/v 1"})", base_url},
      {R"({"kind":"compatible","url":"ftp://host/v1"})", base_url},
  };
  const WorkspaceState workspace = stored_workspace();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.submission);
    auto provider = provider_from_json(kDataDir, workspace, parse(c.submission));
    ASSERT_FALSE(provider);
    EXPECT_EQ(provider.error().display(), c.error);
  }
  // A compatible connection may use plain HTTP to any host.
  auto plain = provider_from_json(kDataDir, workspace, parse(R"({"kind":"compatible","url":"http://gpu.lan:9000/v1"})"));
  // The openai row above is refused for the same scheme, because that kind is a cloud connection
  // and this one is local.
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->url, "http://gpu.lan:9000/v1");
}

TEST(ProviderRecords, RuntimeContextModeOfOlderRecords) {
  // An explicit mode wins and is passed on as it stands, even "odd", which a submission could not
  // carry. Without one, the number 4096 means "manual", while 0 and 32768 mean "model"; the text
  // "4096" is not a number and gives "model" too.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "model"},
      {R"({"runtimeContext":0})", "model"},
      {R"({"runtimeContext":32768.0})", "model"},
      {R"({"runtimeContext":"4096"})", "model"},
      {R"({"runtimeContext":4096})", "manual"},
      {R"({"runtimeContextMode":"odd","runtimeContext":4096})", "odd"},
  };
  for (const auto& [object, mode] : cases) EXPECT_EQ(effective_runtime_context_mode(parse(object)), mode) << object;
}

TEST(ProviderRecords, OfficialOpenRouterConnection) {
  const auto row = provider_kind_info("openrouter");
  ASSERT_TRUE(row);
  // Ties the kind table to the constant: an openrouter connection saved without a url gets this
  // address and so counts as official.
  EXPECT_EQ(row->default_url, kOfficialOpenRouterBase);
  EXPECT_FALSE(provider_kind_info("OpenRouter"));

  struct Case {
    const char* kind;
    const char* mode;
    std::string url;
    bool official;
  };
  const std::string base(kOfficialOpenRouterBase);
  // Kind, mode and address must match together. Trailing slashes are ignored, three of them here,
  // but a capital in the host or an extra path segment makes the connection unofficial.
  const Case cases[] = {
      {"openrouter", "cloud", base, true},
      {"openrouter", "cloud", base + "///", true},
      {"openrouter", "cloud", "https://OpenRouter.ai/api/v1", false},
      {"openrouter", "cloud", base + "/x", false},
      {"openrouter", "local", base, false},
      {"compatible", "cloud", base, false},
  };
  for (const auto& c : cases) {
    Provider provider;
    provider.kind = c.kind;
    provider.mode = c.mode;
    provider.url = c.url;
    EXPECT_EQ(is_official_openrouter(provider), c.official) << c.kind << " " << c.mode << " " << c.url;
  }
  // The prefix keeps this name apart from the plain provider id, under which the API key is
  // stored.
  EXPECT_EQ(management_key_credential_name("p-1"), "openrouter-management:p-1");
}

}  // namespace
}  // namespace brackmoor::core
