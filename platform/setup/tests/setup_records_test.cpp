// The setup records as JSON and the drafts made from recommendations.
#include "platform/setup/setup_records.h"

#include "common/json/json.h"
#include "platform/setup/setup_detection.h"

#include <gtest/gtest.h>

namespace brackmoor::platform {
namespace {

namespace json = boost::json;

// Every field a running Ollama would fill is set here. One model entry carries `name` and the
// other `model`, so both shapes pass through the serializer unchanged. The draft test copies this
// value and changes one or two things per case.
Recommendation ollama_ready() {
  Recommendation ollama;
  ollama.id = "ollama";
  ollama.name = "Ollama";
  ollama.status = RecommendationStatus::Ready;
  ollama.available = true;
  ollama.url = kOllamaBaseUrl;
  ollama.models = json::array{json::object{{"name", "llama3:8b"}, {"size", 5}}, json::object{{"model", "qwen:7b"}}};
  // Points at the entry that is keyed by `model`, not the first one in the list.
  ollama.preferred_model_id = "qwen:7b";
  ollama.description = "Found 2 installed models. Connect to confirm chat capabilities.";
  return ollama;
}

// Leaves the url, models and model count unset, which is why the expected JSON for a program has
// no such keys. `available` is true whatever status is passed, so a case for a missing program has
// to clear it itself.
Recommendation program(std::string id, std::string name, std::optional<std::string> executable,
                       RecommendationStatus status = RecommendationStatus::Ready) {
  Recommendation found;
  found.id = std::move(id);
  found.name = std::move(name);
  found.status = status;
  found.available = true;
  found.executable = std::move(executable);
  found.version = "1.0.0";
  found.description = "found";
  return found;
}

// The url and model count are filled only when the service answered. The silent case therefore
// carries nothing but its status and the description, which becomes the error text.
Recommendation zeredazad(RecommendationStatus status, bool available, std::string description) {
  Recommendation found;
  found.id = "zeredazad";
  found.name = "Zeredazad";
  found.status = status;
  found.available = available;
  if (available) {
    found.url = kZeredazadBaseUrl;
    found.model_count = 3;
  }
  found.description = std::move(description);
  return found;
}

// Compares whole strings, so key order is checked as well as values. The expected text also fixes
// how unset fields are written: `preferredModelId` and `loadedModelId` appear as null, while an
// unset url, model count, executable or version is left out.
TEST(SetupRecordsTest, WrittenForms) {
  SetupDiscovery discovery;
  discovery.recommendations = {ollama_ready(), zeredazad(RecommendationStatus::Ready, true, "ready"),
                               program("claude-code", "Claude Code", "/home/u/.local/bin/claude")};
  // The half second must come back exactly as given, so the time is not parsed and formatted
  // again.
  discovery.checked_at = "2026-12-30T10:00:00.5Z";
  // Only the recommendations and the time are set above, so the `scope` sentence in the expected
  // text comes from the serializer.
  EXPECT_EQ(
      common::json::to_string(serialize_setup_discovery(discovery)),
      R"({"recommendations":[)"
      R"({"id":"ollama","name":"Ollama","status":"ready","available":true,"url":"http://127.0.0.1:11434",)"
      R"("models":[{"name":"llama3:8b","size":5},{"model":"qwen:7b"}],"preferredModelId":"qwen:7b",)"
      R"("loadedModelId":null,"description":"Found 2 installed models. Connect to confirm chat capabilities."},)"
      R"({"id":"zeredazad","name":"Zeredazad","status":"ready","available":true,)"
      R"("url":"http://127.0.0.1:10100/inference/v1","preferredModelId":null,"loadedModelId":null,)"
      R"("modelCount":3,"description":"ready"},)"
      R"({"id":"claude-code","name":"Claude Code","status":"ready","available":true,"preferredModelId":null,)"
      R"("loadedModelId":null,"executable":"/home/u/.local/bin/claude","version":"1.0.0","description":"found"}],)"
      R"("checkedAt":"2026-12-30T10:00:00.5Z",)"
      R"("scope":"Read-only local discovery; account authentication and inference are not tested."})");
  // The initializer order is kind, name, url, command, preferred model. The unset command leaves
  // no key behind, and the draft is wrapped in `providerDraft`.
  EXPECT_EQ(common::json::to_string(serialize_setup_connect_response(
                {"ollama", "Ollama", std::string(kOllamaBaseUrl), std::nullopt, std::string("qwen:7b")})),
            R"({"providerDraft":{"kind":"ollama","name":"Ollama","url":"http://127.0.0.1:11434",)"
            R"("preferredModelId":"qwen:7b"}})");
  // The opposite mix: a command but no url or preferred model, written without the wrapper.
  EXPECT_EQ(common::json::to_string(serialize_setup_provider_draft(
                {"codex", "Codex App Server", std::nullopt, std::string("/usr/bin/codex"), std::nullopt})),
            R"({"kind":"codex","name":"Codex App Server","command":"/usr/bin/codex"})");
  // An unset icon is written as null, unlike the unset fields of a draft, which disappear.
  EXPECT_EQ(common::json::to_string(serialize_listed_application({"0a1b", "Zed", std::nullopt})),
            R"({"id":"0a1b","name":"Zed","icon":null})");
}

// `id` is what the caller asks for and is kept apart from the id inside `recommendation`, so a
// case can ask for one that does not match. `expected` holds either the draft or the error.
struct DraftCase {
  std::string name;
  Recommendation recommendation;
  std::string id;
  OperationResult<SetupProviderDraft> expected;
};

// Compares field by field. A field added to the draft has to be added here too, or a wrong value
// in it would go unnoticed.
bool operator==(const SetupProviderDraft& a, const SetupProviderDraft& b) {
  return a.kind == b.kind && a.name == b.name && a.url == b.url && a.command == b.command &&
         a.preferred_model_id == b.preferred_model_id;
}

// These two return the bare `std::unexpected`, which converts to the table's result type, so
// errors and drafts can stand in the same column.
std::unexpected<OperationError> invalid(const char* text) { return std::unexpected(OperationError::invalid(text)); }
std::unexpected<OperationError> unavailable(std::string text) {
  return std::unexpected(OperationError::unavailable(std::move(text)));
}

TEST(SetupDraftTest, DraftsByRecommendation) {
  // A running service without models is still refused, and the refusal repeats the description set
  // here word for word.
  auto needs_model = ollama_ready();
  needs_model.status = RecommendationStatus::NeedsModel;
  needs_model.models = json::array();
  needs_model.preferred_model_id.reset();
  needs_model.description = "Ollama is running, but no models were found. Install a model in Ollama, then scan again.";
  // An already configured service gives the same draft as a ready one.
  auto configured = ollama_ready();
  configured.status = RecommendationStatus::Configured;
  auto moved = ollama_ready();
  moved.url = "http://localhost:11434";
  auto control = ollama_ready();
  // A control character in the model id does not fail the draft. The case expects success with the
  // preferred model left out.
  control.preferred_model_id = "qwen:\x01";
  const std::string codex_missing = "No installed Codex CLI was found. Install it or choose its executable path.";
  auto codex_not_found = program("codex", "Codex App Server", std::nullopt, RecommendationStatus::NotFound);
  // Undoes the helper's default, so that status and availability agree.
  codex_not_found.available = false;
  codex_not_found.description = codex_missing;

  // For executables the cases set these rules: the file name may differ in case (`CODEX`,
  // `CODEX.EXE`) but not in substance (`codex-wrapper`), the path must be absolute, and a tab
  // anywhere in it is refused. An absent executable has a message of its own. Ids are stricter
  // than file names: `Codex` is not accepted for `codex`.
  const std::vector<DraftCase> cases = {
      {"ollama", ollama_ready(), "ollama",
       SetupProviderDraft{"ollama", "Ollama", std::string(kOllamaBaseUrl), std::nullopt, std::string("qwen:7b")}},
      {"ollama configured", configured, "ollama",
       SetupProviderDraft{"ollama", "Ollama", std::string(kOllamaBaseUrl), std::nullopt, std::string("qwen:7b")}},
      {"ollama needing a model", needs_model, "ollama", unavailable(needs_model.description)},
      {"ollama elsewhere", moved, "ollama", invalid("Ollama must use its fixed local endpoint.")},
      {"a preferred model with a control character", control, "ollama",
       SetupProviderDraft{"ollama", "Ollama", std::string(kOllamaBaseUrl), std::nullopt, std::nullopt}},
      {"zeredazad", zeredazad(RecommendationStatus::Ready, true, "ready"), "zeredazad",
       SetupProviderDraft{"zeredazad", "Zeredazad", std::string(kZeredazadBaseUrl), std::nullopt, std::nullopt}},
      {"zeredazad configured but silent",
       zeredazad(RecommendationStatus::Configured, false, "Zeredazad did not respond at its fixed local endpoint."),
       "zeredazad", unavailable("Zeredazad did not respond at its fixed local endpoint.")},
      {"codex", program("codex", "Codex App Server", "/opt/Tools/CODEX"), "codex",
       SetupProviderDraft{"codex", "Codex App Server", std::nullopt, std::string("/opt/Tools/CODEX"), std::nullopt}},
      {"codex.exe in capitals", program("codex", "Codex App Server", "/opt/CODEX.EXE"), "codex",
       SetupProviderDraft{"codex", "Codex App Server", std::nullopt, std::string("/opt/CODEX.EXE"), std::nullopt}},
      {"codex not found", codex_not_found, "codex", unavailable(codex_missing)},
      {"codex without an executable", program("codex", "Codex App Server", std::nullopt), "codex",
       invalid("A detected executable is required for this setup draft.")},
      {"codex under another name", program("codex", "Codex App Server", "/usr/bin/codex-wrapper"), "codex",
       invalid("Choose the detected native CLI executable.")},
      {"codex relative", program("codex", "Codex App Server", "bin/codex"), "codex",
       invalid("Choose the detected native CLI executable.")},
      {"codex with a control character", program("codex", "Codex App Server", "/usr/b\tin/codex"), "codex",
       invalid("Choose the detected native CLI executable.")},
      {"claude", program("claude-code", "Claude Code", "/home/u/.local/bin/claude"), "claude-code",
       SetupProviderDraft{"claude-code", "Claude Code", std::nullopt, std::string("/home/u/.local/bin/claude"),
                          std::nullopt}},
      {"an id in capitals", program("codex", "Codex App Server", "/usr/bin/codex"), "Codex",
       invalid("Choose a recognized setup recommendation.")},
      {"no id", program("codex", "Codex App Server", "/usr/bin/codex"), "",
       invalid("Choose a recognized setup recommendation.")},
  };
  for (const auto& draft : cases) {
    SCOPED_TRACE(draft.name);
    SetupDiscovery discovery;
    discovery.recommendations = {draft.recommendation};
    // A snapshot to compare with afterwards, showing that building a draft leaves the discovery as
    // it was, on success and on refusal.
    const auto before = serialize_setup_discovery(discovery);
    auto result = build_setup_draft(discovery, draft.id);
    // Reports a draft where an error was expected, or the reverse. Neither branch below runs in
    // that situation, so without this line the case would pass.
    EXPECT_EQ(result.has_value(), draft.expected.has_value());
    if (result && draft.expected) {
      // The operator is applied here, inside the test, because it lives in an unnamed namespace.
      // EXPECT_EQ compares within gtest's own templates, where argument-dependent lookup would not
      // find it.
      EXPECT_TRUE(*result == *draft.expected);
    } else if (!result && !draft.expected) {
      EXPECT_EQ(result.error(), draft.expected.error());
    }
    EXPECT_EQ(serialize_setup_discovery(discovery), before);
  }
}

}  // namespace
}  // namespace brackmoor::platform
