/*
 * Runs the provider mutations (save, delete, model capacity) against a core opened on a prepared
 * workspace, with a fake host standing in for credential storage. A test opens the fixture's
 * providers, applies an operation through apply, then checks two places: the workspace, read back
 * as copies, and the calls the host recorded. Those two can differ after a failure, since the host
 * is called before the workspace is changed. The fixture's flags steer the host's answers and can
 * be switched between steps of one test. repair_selection is also tested alone, as saving shows
 * the same rules.
 */
#include "app-core/mutate_providers/operations.h"
#include "app-core/mutate_providers/provider_operations.h"

#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"
#include "app-core/core/tests/support/recording_subagents.h"
#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <map>

namespace brackmoor::core {
namespace {

using testing::CoreTest;
namespace json = common::json;

using common::testing::parse;

/// Three providers: "pa" (local, models m1 with efforts low/medium and m2,
/// a protected key), "or" (the official OpenRouter connection without
/// models, a protected management key) and "pb" (model n1). The default is
/// pa/m1/low; "c1" uses pa/m2, "c3" pb/n1, and "c2" waits on pa's allowance.
class ProviderOperationsTest : public CoreTest {
 protected:
  // The handlers capture this and read the flags when called, so a test can change the host's
  // behaviour after the core is open. subagents shares its object with fake_subagents, through
  // which tests later add jobs.
  void SetUp() override {
    subagents = fake_subagents;
    // The order of the checks matters: a set failure wins over the rest, a missing secret means
    // forget, and a session-only host reports success without sealed text. The caller sees an
    // empty optional for the last two, so neither leaves a stored key.
    host->credentials.on_store_credential =
        [this](const std::string& owner,
               const std::optional<std::string>& secret) -> Result<std::optional<std::string>> {
          if (store_failure) return std::unexpected(*store_failure);
          if (!secret) return std::optional<std::string>();
          if (session_only) return std::optional<std::string>();
          return std::optional<std::string>("sealed(" + owner + ")");
        };
    host->credentials.on_provider_key_available = [this](const bj::object& provider) {
      EXPECT_TRUE(provider.contains("id"));
      return management_key_held;
    };
    host->credentials.on_forget_credential = [](std::string_view) {};
  }

  // The workspace has to be written before open, which reads it. Calls recorded while opening are
  // cleared, so a test's call list starts with its own first operation.
  std::shared_ptr<AppCore> open_providers() {
    bj::value workspace = sample_workspace();
    bj::object& root = workspace.get_object();
    root["providers"] = parse(
        R"([{"id":"pa","kind":"ollama","protocol":"ollama","mode":"local","name":"Home","url":"http://localhost:11434",)"
        R"("command":"","models":[{"id":"m1","name":"M1","efforts":["low","medium"],"tools":true},)"
        R"({"id":"m2","name":"M2","efforts":[],"tools":true}],"runtimeContext":32768,"encryptedKey":"OLD"},)"
        R"({"id":"or","kind":"openrouter","protocol":"chat","mode":"cloud","name":"OR","url":"https://openrouter.ai/api/v1",)"
        R"("command":"","models":[],"encryptedManagementKey":"OLD-M"},)"
        R"({"id":"pb","kind":"compatible","protocol":"chat","mode":"local","name":"Lab","url":"http://localhost:8000/v1",)"
        R"("command":"","models":[{"id":"n1","name":"N1","efforts":[],"tools":true}]}])");
    root["selection"] = parse(R"({"providerId":"pa","modelId":"m1","effort":"low"})");
    // Chats are addressed by position, so this relies on the sample holding at least three, in the
    // order c1, c2, c3. c2 is given a pause but no selection, so it counts as using the default
    // provider.
    bj::array& chats = root["chats"].get_array();
    chats[0].get_object()["selection"] = parse(R"({"providerId":"pa","modelId":"m2","effort":""})");
    chats[1].get_object()["quotaPause"] = parse(R"({"contextKey":"k","windows":[],"pausedAt":5,"providerId":"pa"})");
    chats[2].get_object()["selection"] = parse(R"({"providerId":"pb","modelId":"n1","effort":""})");
    write_workspace(workspace);
    auto core = open();
    host->clear_calls();
    return core;
  }

  // Waits for the operation to finish and hands back its status. The context is a local that lives
  // until run returns, so the operation may refer to it while it works.
  Status apply(const std::shared_ptr<AppCore>& core, MutationOperation operation, const bj::value& value) {
    MutationContext context{.core = core, .host = core->host, .activate = true, .created_chat_id = std::nullopt};
    return run(operation(context, value));
  }

  /// The written providers, default selection and chat selections and pauses.
  static std::string snapshot(AppCore& core) {
    return read_workspace(core, [](const WorkspaceState& workspace) { return snapshot_of(workspace); });
  }
  // Flattens the parts a provider change can touch into one text, so that equal texts before and
  // after a refusal show those parts did not move. A pause counts as present or absent; its
  // contents are not compared.
  static std::string snapshot_of(const WorkspaceState& workspace) {
    bj::array providers;
    for (const auto& provider : workspace.providers) providers.push_back(provider_to_value(provider));
    bj::object chats;
    for (const auto& chat : workspace.chats) {
      chats[chat.id] = bj::object{
          {"selection", chat.selection ? bj::value(selection_to_value(*chat.selection)) : bj::value(nullptr)},
          {"paused", chat.quota_pause.has_value()}};
    }
    bj::object all{{"providers", std::move(providers)},
                   {"selection", workspace.selection ? bj::value(selection_to_value(*workspace.selection))
                                                     : bj::value(nullptr)},
                   {"chats", std::move(chats)}};
    return json::to_string(all);
  }

  /// A copy of a provider of the core's workspace.
  static Provider provider(AppCore& core, std::string_view id) {
    // The loop runs over a temporary copy of the list, so the match is returned by value; a
    // reference would dangle.
    for (const auto& candidate : providers_of(core)) {
      if (candidate.id == id) return candidate;
    }
    // Marks the test failed without stopping it; the caller goes on with an empty provider.
    ADD_FAILURE() << "no provider " << id;
    return Provider{};
  }

  static std::vector<Provider> providers_of(AppCore& core) {
    return read_workspace(core, [](const WorkspaceState& workspace) { return workspace.providers; });
  }

  static std::optional<Selection> default_selection(AppCore& core) {
    return read_workspace(core, [](const WorkspaceState& workspace) { return workspace.selection; });
  }

  std::shared_ptr<testing::RecordingSubagents> fake_subagents = std::make_shared<testing::RecordingSubagents>();
  // While set, storing or forgetting a key through the store handler fails with this error, until
  // the test resets it.
  std::optional<CoreError> store_failure;
  // Mimics a host that cannot seal keys: storing succeeds but yields nothing to write into the
  // workspace.
  bool session_only = false;
  bool management_key_held = false;
};

Selection selection(const char* provider, const char* model, const char* effort) {
  return Selection{provider, model, effort};
}

// repair_selection adjusts a selection in place after a provider was saved; the flag says whether
// a vanished model may be replaced by the first one.
TEST(RepairSelection, FollowsTheSavedProvider) {
  Provider saved;
  saved.id = "p";
  ModelInfo first;
  first.id = "a";
  first.efforts = {"low", "medium"};
  ModelInfo second;
  second.id = "b";
  saved.models = {first, second};
  struct Case {
    std::optional<Selection> before;
    bool fallback;
    std::optional<Selection> after;
  };
  // A selection naming another provider is left alone, even if its model is gone. An effort the
  // model does not offer is blanked while the model stays: a/high becomes a with no effort. For a
  // vanished model the flag decides: with it the selection moves to "a", and "low" is blanked
  // although "a" offers it; without it the selection is cleared.
  const Case cases[] = {
      {std::nullopt, true, std::nullopt},
      {selection("q", "gone", "x"), true, selection("q", "gone", "x")},
      {selection("p", "a", "medium"), false, selection("p", "a", "medium")},
      {selection("p", "a", "high"), true, selection("p", "a", "")},
      {selection("p", "b", "low"), false, selection("p", "b", "")},
      {selection("p", "gone", "low"), true, selection("p", "a", "")},
      {selection("p", "gone", "low"), false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<Selection> repaired = c.before;
    repair_selection(saved, repaired, c.fallback);
    EXPECT_EQ(repaired, c.after);
  }
  // With no models there is nothing to fall back to, so even with the flag set the selection is
  // cleared.
  Provider empty;
  empty.id = "p";
  std::optional<Selection> gone = selection("p", "a", "");
  repair_selection(empty, gone, true);
  EXPECT_FALSE(gone);
}

// An empty apiKey text asks for no change, unlike null, which tells the host to forget the key.
TEST_F(ProviderOperationsTest, SavesANewProviderWithoutTouchingKeys) {
  auto core = open_providers();
  ASSERT_TRUE(apply(core, mutations::provider_save,
                    parse(R"({"kind":"openai","apiKey":"","models":[{"id":"gpt","efforts":["high"]}]})")));
  const std::vector<Provider> providers = providers_of(*core);
  ASSERT_EQ(providers.size(), 4u);
  const Provider& added = providers.back();
  EXPECT_EQ(added.name, "OpenAI API");
  ASSERT_EQ(added.models.size(), 1u);
  EXPECT_EQ(added.models[0].efforts, std::vector<std::string>{"high"});
  EXPECT_FALSE(added.extra.contains("encryptedKey"));
  // Only the management-key question: no key is stored or forgotten.
  EXPECT_EQ(host->calls(), std::vector<std::string>{"provider_key_available"});
  EXPECT_EQ(default_selection(*core), selection("pa", "m1", "low"));
}

TEST_F(ProviderOperationsTest, StoresAndForgetsTheApiKey) {
  auto core = open_providers();
  const std::string base = R"({"id":"pa","kind":"ollama","name":"Home",)";
  struct Case {
    std::string api_key;  ///< the member's JSON text, or empty for none
    bool session_only;
    std::optional<std::string> stored;  ///< "encryptedKey" afterwards
    std::vector<std::string> calls;
  };
  // The rows share one core and their order carries the key along: sealed, lost to a session-only
  // key, sealed again, forgotten through null. The last row then finds no stored key, and the
  // empty text neither calls the host nor brings one back.
  const std::vector<Case> cases = {
      {R"("sk-1")", false, "sealed(pa)", {"store_credential:pa:key"}},
      // Without a protection key the host keeps the key for the session only.
      {R"("sk-2")", true, std::nullopt, {"store_credential:pa:key"}},
      {R"("sk-3")", false, "sealed(pa)", {"store_credential:pa:key"}},
      {"null", false, std::nullopt, {"store_credential:pa:none"}},
      {R"("")", false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api_key);
    session_only = c.session_only;
    management_key_held = false;
    host->clear_calls();
    ASSERT_TRUE(apply(core, mutations::provider_save, parse(base + R"("apiKey":)" + c.api_key + "}")));
    std::vector<std::string> calls = host->calls();
    // The question about a held management key is checked in other tests; dropping it here leaves
    // the calls about the API key.
    std::erase(calls, "provider_key_available");
    EXPECT_EQ(calls, c.calls);
    const Provider saved = provider(*core, "pa");
    const bj::value* key = saved.extra.if_contains("encryptedKey");
    EXPECT_EQ(key ? std::optional<std::string>(key->get_string()) : std::nullopt, c.stored);
  }
}

TEST_F(ProviderOperationsTest, KeyLimitsAndHostFailures) {
  auto core = open_providers();
  const std::string before = snapshot(*core);
  const auto save = [&](const std::string& members) {
    return apply(core, mutations::provider_save, parse(R"({"id":"pa","kind":"ollama",)" + members + "}"));
  };
  // One character over the limit is refused before the host hears of it. The next attempt, with
  // exactly 10,000, gets past the length check and fails at the host, which the recorded call
  // shows.
  auto too_long = save(R"("apiKey":")" + std::string(10'001, 'k') + "\"");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().display(), "Invalid API key.");
  EXPECT_TRUE(host->calls().empty());

  store_failure = CoreError::locked();
  auto locked = save(R"("apiKey":")" + std::string(10'000, 'k') + "\"");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().display(), "Wrenhollow is locked.");
  EXPECT_EQ(host->calls(), std::vector<std::string>{"store_credential:pa:key"});
  EXPECT_EQ(snapshot(*core), before);
  // Without the reset the next save would already fail on the API key and not reach the management
  // key.
  store_failure.reset();

  // The API key was protected before the management key was refused: the
  // host's state changed, the workspace did not.
  host->clear_calls();
  auto refused = save(R"("apiKey":"sk","managementKey":"mk")");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "A Management Key can be saved only for the official OpenRouter API connection.");
  EXPECT_EQ(host->calls(), std::vector<std::string>{"store_credential:pa:key"});
  EXPECT_EQ(snapshot(*core), before);
}

TEST_F(ProviderOperationsTest, ManagementKeyOnlyForTheOfficialConnection) {
  auto core = open_providers();
  const std::string official = R"({"id":"or","kind":"openrouter",)";
  // The management key is stored under its own owner name, so it cannot replace an API key stored
  // under the plain id "or".
  const std::string owner = "openrouter-management:or";

  auto too_long = apply(core, mutations::provider_save,
                        parse(official + R"("managementKey":")" + std::string(10'001, 'm') + "\"}"));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().display(), "Invalid Management Key.");

  ASSERT_TRUE(apply(core, mutations::provider_save, parse(official + R"("managementKey":"mk"})")));
  EXPECT_EQ(provider(*core, "or").extra.at("encryptedManagementKey"), bj::value("sealed(" + owner + ")"));
  EXPECT_EQ(host->calls(), std::vector<std::string>{"store_credential:" + owner + ":key"});

  // Saved again without a management key, the official connection keeps it.
  host->clear_calls();
  ASSERT_TRUE(apply(core, mutations::provider_save, parse(official + R"("name":"Router"})")));
  // Not even the availability question is asked: on the official address there is no key to drop.
  EXPECT_TRUE(host->calls().empty());
  EXPECT_TRUE(provider(*core, "or").extra.contains("encryptedManagementKey"));

  // Moved off the official address, it loses the key.
  ASSERT_TRUE(apply(core, mutations::provider_save,
                    parse(official + R"("url":"https://openrouter.ai/api/v2","managementKey":7})")));
  // The number 7 is not text and does not count as a new key; the change of address alone makes
  // the host forget the old one. The record still held the sealed text, so the host did not have
  // to be asked first.
  EXPECT_EQ(host->calls(), std::vector<std::string>{"store_credential:" + owner + ":none"});
  EXPECT_FALSE(provider(*core, "or").extra.contains("encryptedManagementKey"));

  // A key held only for the session is forgotten as well.
  host->clear_calls();
  // The record no longer holds sealed text after the previous step, so only the host can tell that
  // a key exists. It says yes, and the forget call follows the question.
  management_key_held = true;
  ASSERT_TRUE(apply(core, mutations::provider_save, parse(official + R"("url":"https://openrouter.ai/api/v2"})")));
  EXPECT_EQ(host->calls(),
            (std::vector<std::string>{"provider_key_available", "store_credential:" + owner + ":none"}));

  host->clear_calls();
  // A real key for an unofficial address is refused outright, before the host is called, whereas
  // the 7 above was passed over.
  auto refused = apply(core, mutations::provider_save,
                       parse(official + R"("url":"https://openrouter.ai/api/v2","managementKey":"mk"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "A Management Key can be saved only for the official OpenRouter API connection.");
  EXPECT_TRUE(host->calls().empty());

  // Without a url the connection goes back to the kind's default address, which is the official
  // one. null then forgets the key explicitly, even though the record holds none.
  ASSERT_TRUE(apply(core, mutations::provider_save, parse(official + R"("managementKey":null})")));
  EXPECT_EQ(host->calls(), std::vector<std::string>{"store_credential:" + owner + ":none"});
}

// The default is repaired with the fallback to the first model and chats without it: a vanished
// model empties a chat's selection but moves the default.
TEST_F(ProviderOperationsTest, SavingRepairsSelections) {
  auto core = open_providers();
  // m1 stays without "low"; m2 goes.
  ASSERT_TRUE(apply(core, mutations::provider_save,
                    parse(R"({"id":"pa","kind":"ollama","models":[{"id":"m3"},{"id":"m1","efforts":["medium"]}]})")));
  // m3 now comes first in the list, so staying on m1 shows that the fallback is used for a
  // vanished model, not for a lost effort.
  EXPECT_EQ(default_selection(*core), selection("pa", "m1", ""));
  EXPECT_FALSE(chat_of(*core, "c1").selection);
  EXPECT_EQ(chat_of(*core, "c3").selection, selection("pb", "n1", ""));

  // m1 goes too: the default moves to the provider's first model.
  ASSERT_TRUE(apply(core, mutations::provider_save, parse(R"({"id":"pa","kind":"ollama","models":[{"id":"m3"}]})")));
  EXPECT_EQ(default_selection(*core), selection("pa", "m3", ""));

  // Models missing: the list is kept.
  ASSERT_TRUE(apply(core, mutations::provider_save, parse(R"({"id":"pa","kind":"ollama","models":"none"})")));
  // Still m3: a models member that is not a list is ignored, whereas an empty list is taken at its
  // word.
  ASSERT_EQ(provider(*core, "pa").models.size(), 1u);
  // An empty list empties it, and the default can no longer fall back.
  ASSERT_TRUE(apply(core, mutations::provider_save, parse(R"({"id":"pa","kind":"ollama","models":[]})")));
  EXPECT_TRUE(provider(*core, "pa").models.empty());
  EXPECT_FALSE(default_selection(*core));
}

TEST_F(ProviderOperationsTest, FirstProviderBecomesTheDefault) {
  write_workspace(sample_workspace());
  auto core = open();
  host->clear_calls();
  ASSERT_TRUE(apply(core, mutations::provider_save,
                    parse(R"({"kind":"ollama","models":[{"id":"llama","efforts":["low"]},{"id":"qwen"}]})")));
  // The id is generated during the save, so it is read back from the workspace. The new default
  // takes the first model and no effort, although llama offers "low".
  const std::string id = providers_of(*core).at(0).id;
  EXPECT_EQ(default_selection(*core), selection(id.c_str(), "llama", ""));
}

TEST_F(ProviderOperationsTest, SaveRefusals) {
  auto core = open_providers();
  const std::string before = snapshot(*core);
  struct Case {
    const char* value;
    const char* error;
  };
  // One bad model refuses the whole save, including the good "ok" entry before it. A null value is
  // read as a submission without a kind and gets the same message as a wrong one; "Ollama" fails
  // because kinds are case-sensitive.
  const Case cases[] = {
      {R"({"id":"pa","kind":"Ollama"})", "Unknown provider type."},
      {R"({"id":"pa","kind":"ollama","runtimeContext":100})", "Local context must be 2048\u20131048576 tokens."},
      {R"({"id":"pa","kind":"ollama","models":[{"id":"ok"},{"id":""}]})",
       "Model ID is required (maximum 200 characters)."},
      {"null", "Unknown provider type."},
  };
  for (const auto& c : cases) {
    auto result = apply(core, mutations::provider_save, parse(c.value));
    ASSERT_FALSE(result) << c.value;
    EXPECT_EQ(result.error().display(), c.error);
  }
  EXPECT_EQ(snapshot(*core), before);
  EXPECT_TRUE(host->calls().empty());
}

TEST_F(ProviderOperationsTest, RefusesWhileDependentWorkRuns) {
  auto core = open_providers();
  const std::string before = snapshot(*core);
  // The submission carries an API key so that the empty call list further down proves the refusal
  // comes before anything is stored with the host.
  const bj::value save = parse(R"({"id":"pa","kind":"ollama","apiKey":"sk"})");
  const bj::value remove = bj::value("pa");
  const auto refusal = [&](MutationOperation operation, const bj::value& value) {
    auto result = apply(core, operation, value);
    return result ? std::string("ok") : result.error().display();
  };

  // A subagent of any chat, on any provider, blocks both.
  fake_subagents->jobs["c3"] = {{.id = "j1", .status = "done", .mode = ""},
                                {.id = "j2", .status = "stopping", .mode = ""}};
  // The finished job j1 does not block; j2, which is still stopping, does, although c3 uses
  // another provider.
  EXPECT_EQ(refusal(mutations::provider_save, save), "Stop subagents before editing a provider.");
  EXPECT_EQ(refusal(mutations::provider_delete, remove), "Stop subagents before removing a provider.");
  fake_subagents->jobs["c3"] = {{.id = "j1", .status = "done", .mode = ""}};

  // A running turn of a chat on the provider (its own selection, or the
  // default when it has none) blocks both.
  for (const char* chat : {"c1", "c2"}) {
    add_running_turn(*core, chat);
    EXPECT_EQ(refusal(mutations::provider_save, save), "Stop chats using this provider before editing it.") << chat;
    EXPECT_EQ(refusal(mutations::provider_delete, remove), "Stop chats using this provider first.") << chat;
    // Cleared so that the next chat's refusal is due to its own turn alone.
    with_run_state(*core, [&](RunState& run) { run.running.clear(); });
  }
  EXPECT_EQ(snapshot(*core), before);
  EXPECT_TRUE(host->calls().empty());

  // A turn on another provider does not.
  add_running_turn(*core, "c3");
  // c3's finished job is still in place here, so this also shows that finished jobs do not hold up
  // a save.
  EXPECT_EQ(refusal(mutations::provider_save, save), "ok");
}

TEST_F(ProviderOperationsTest, DeleteClearsEverythingThatPointsAtTheProvider) {
  auto core = open_providers();
  ASSERT_TRUE(apply(core, mutations::provider_delete, bj::value("pa")));
  // Both credential names are forgotten, the management one too, although the fixture gives pa no
  // such key.
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"forget_credential:pa", "forget_credential:openrouter-management:pa"}));
  {
    const std::vector<Provider> providers = providers_of(*core);
    ASSERT_EQ(providers.size(), 2u);
    EXPECT_EQ(providers[0].id, "or");
  }
  // "or" has no models, so the default moves to "pb".
  EXPECT_EQ(default_selection(*core), selection("pb", "n1", ""));
  // c1 had pa/m2 and is left without a selection instead of moving to pb as the default does. c2's
  // pause waited on pa, which no longer exists.
  EXPECT_FALSE(chat_of(*core, "c1").selection);
  EXPECT_FALSE(chat_of(*core, "c2").quota_pause);
  EXPECT_EQ(chat_of(*core, "c3").selection, selection("pb", "n1", ""));

  ASSERT_TRUE(apply(core, mutations::provider_delete, bj::value("pb")));
  EXPECT_FALSE(default_selection(*core));
  EXPECT_FALSE(chat_of(*core, "c3").selection);
}

TEST_F(ProviderOperationsTest, DeleteOfAnUnknownIdChangesNothing) {
  auto core = open_providers();
  const std::string before = snapshot(*core);
  ASSERT_TRUE(apply(core, mutations::provider_delete, bj::value("zz")));
  // A value that is not text acts as an empty id, so the object does not delete pa even though it
  // names it.
  ASSERT_TRUE(apply(core, mutations::provider_delete, parse(R"({"id":"pa"})")));
  EXPECT_EQ(snapshot(*core), before);
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"forget_credential:zz", "forget_credential:openrouter-management:zz",
                                                     "forget_credential:", "forget_credential:openrouter-management:"}));
}

TEST_F(ProviderOperationsTest, ModelCapacity) {
  auto core = open_providers();
  const char* range = "Use a context capacity from 2048 to 10000000 tokens.";
  struct Case {
    const char* tokens;  ///< the member's JSON text, or null for none
    const char* result;  ///< the stored override, or the error
  };
  // Numbers and texts are both read, and whole values are stored as integers: 1e4 gives 10000,
  // 4096.0 gives 4096. The range ends 2048 and 10000000 are included. Text may carry a plus sign
  // or an exponent but no leading space, and empty text is an error, not a reset; a reset is null
  // or a missing member.
  const Case cases[] = {
      {R"("4096")", "4096"},   {"8192", "8192"},      {"2048", "2048"},        {"10000000", "10000000"},
      {"1e4", "10000"},        {"4096.0", "4096"},    {R"("+5000")", "5000"},  {R"("5e3")", "5000"},
      {"null", "null"},        {nullptr, "null"},     {"2047", range},         {"10000001", range},
      {"4096.5", range},       {R"("4096.5")", range}, {R"("abc")", range},    {R"(" 4096")", range},
      {R"("")", range},        {"true", range},       {"-4096", range},        {R"("NaN")", range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tokens ? c.tokens : "missing");
    bj::object value{{"providerId", "pa"}, {"modelId", "m2"}};
    if (c.tokens) value["tokens"] = parse(c.tokens);
    // Each row starts from a marker value, so a stored null can be told from an untouched member,
    // and a refusal must leave "before" in place. The indexes pick m2 of pa, the model named in
    // value.
    with_workspace(
        *core, [](WorkspaceState& workspace) { workspace.providers[0].models[1].extra["contextOverride"] = "before"; });
    auto result = apply(core, mutations::model_capacity, value);
    const bj::value stored = provider(*core, "pa").models[1].extra.at("contextOverride");
    if (result) {
      EXPECT_EQ(json::to_string(stored), c.result);
    } else {
      EXPECT_EQ(result.error().display(), c.result);
      EXPECT_EQ(stored, bj::value("before"));
    }
  }
  // The member is appended to a model that has none and leaves the others alone.
  ASSERT_TRUE(apply(core, mutations::model_capacity, parse(R"({"providerId":"pa","modelId":"m1","tokens":3000})")));
  EXPECT_EQ(json::to_string(write_model_info_record(provider(*core, "pa").models[0])),
            R"({"id":"m1","name":"M1","efforts":["low","medium"],"contextWindow":null,"tools":true,"contextOverride":3000})");
}

TEST_F(ProviderOperationsTest, ModelCapacityNeedsTheModel) {
  auto core = open_providers();
  const std::string before = snapshot(*core);
  struct Case {
    const char* value;
    const char* error;
  };
  // An unknown provider, an unknown model, a model id that is not text and a value that is not an
  // object share one message. Missing or null tokens are valid in themselves, so those rows fail
  // for the model alone.
  const Case cases[] = {
      {R"({"providerId":"pa","modelId":"m9","tokens":4096})", "Model not found"},
      {R"({"providerId":"zz","modelId":"m1","tokens":4096})", "Model not found"},
      {R"({"providerId":"pb","modelId":"m1"})", "Model not found"},
      {R"({"providerId":"pa","modelId":5,"tokens":null})", "Model not found"},
      {R"("pa")", "Model not found"},
      // The number is checked before the model is looked up.
      {R"({"providerId":"zz","modelId":"m9","tokens":1})", "Use a context capacity from 2048 to 10000000 tokens."},
  };
  for (const auto& c : cases) {
    auto result = apply(core, mutations::model_capacity, parse(c.value));
    ASSERT_FALSE(result) << c.value;
    EXPECT_EQ(result.error().display(), c.error) << c.value;
  }
  EXPECT_EQ(snapshot(*core), before);
}

}  // namespace
}  // namespace brackmoor::core
